#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// Text after the last "/" of a path (the whole path when it has no "/").
std::string fileNamePart(const std::string& path);

// A path up to and including its last "/" (empty when it has no "/").
std::string programFolder(const std::string& programPath);

// A file name belonging to the program (control file, log file), derived from the program's path.
// The extension is the program's file name from its last "." on (dot included). Without an extension,
// newExtension is appended to the whole path; otherwise the first occurrence of the extension text in the
// whole path (case-sensitive) is replaced by newExtension. So "/opt/alt.bin/dorvexer.bin" with ".xml" gives
// "/opt/alt.xml/dorvexer.bin".
std::string derivedFileName(const std::string& programPath, const std::string& newExtension);

// The target file named by a command-line argument. ".xml" is appended when the argument contains no "."
// at all (folder parts included). An argument starting with "/" is used as it is; any other one is taken
// relative to the program's folder, never to the current folder, and is not normalised.
std::string targetFileNameFromArgument(const std::string& programPath, const std::string& argument);

// The arguments after the program's own path, with empty ones dropped.
std::vector<std::string> commandArguments(const std::vector<std::string>& argvWithoutProgram);

// True when some argument starts with "/" or "-" and the whole rest of it equals `name`, ignoring ASCII
// letter case. Every argument counts, the file name included; "/log", "/l:" and "//l" are not the switch "l".
bool HasSwitch(const std::vector<std::string>& arguments, std::string_view name);

// The usage hint shown when the program is called without a file name: four lines joined by "\r\n".
std::string usageText(const std::string& programFileName);

// Called first, before any window exists: with "--help" or "--version" as the only argument, prints the
// help (usage text, the further switches, exit statuses, where the control and log files lie) or the
// version to standard output and returns true, and the program ends with status 0. Any other argument,
// also one that starts with "-", is left to the window as a file name.
bool answerInformationRequest(const std::string& programPath, const std::vector<std::string>& arguments);

}  // namespace app
