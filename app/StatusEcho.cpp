#include "app/StatusEcho.h"

namespace app {

void echoStatus(const std::string& text, std::FILE* log)
{
    std::string lines = text;
    for (std::size_t at = lines.find("\r\n"); at != std::string::npos; at = lines.find("\r\n", at))
        lines.erase(at, 1);
    lines += '\n';
    std::fwrite(lines.data(), 1, lines.size(), log);
    std::fflush(log);  // a pipeline sees each text when the window would show it
}

}  // namespace app
