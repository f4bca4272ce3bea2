// The status texts of a window that nobody sees, for a pipeline's log.
#pragma once

#include <cstdio>
#include <string>

namespace app {

// Writes `text` to `log`, each of its CR LF line breaks as a plain line end and a line end after it, at once.
void echoStatus(const std::string& text, std::FILE* log = stderr);

}  // namespace app
