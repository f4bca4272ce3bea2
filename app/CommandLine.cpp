#include "app/CommandLine.h"

#include "app/RunLog.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace app {
namespace {

constexpr std::string_view kUsageHeading = "Aufruf:";
constexpr std::string_view kUsageArguments = " Dateiname[.xml] [/l] [/q]";
constexpr std::string_view kUsageLogSwitch = "/l Log-Datei schreiben";
constexpr std::string_view kUsageQuitSwitch = "/q Automatisch beenden";

// CR LF, the same line break the program writes into its log.
constexpr std::string_view kLineBreak = "\r\n";

constexpr std::string_view kTargetExtension = ".xml";

constexpr std::string_view kHelpRequest = "--help";
constexpr std::string_view kVersionRequest = "--version";
constexpr std::string_view kProgramName = "Dorvexer ";
constexpr std::string_view kHelpSwitches =
    "/p Probelauf: alle Regeln im Speicher anwenden, nichts schreiben\n"
    "/r Regelbericht: nach dem Bericht je Regel ihre Treffer\n"
    "Schalter auch mit \"-\" und in Großbuchstaben (-l, /L). Ein Dateiname ohne \".\" bekommt \".xml\",\n"
    "ein relativer gilt im Ordner des Programms.\n"
    "\n"
    "Mehrere Dateinamen (auch ein Muster wie eingang/*.xml) laufen nacheinander, jede Datei mit eigener\n"
    "Ausgabe, eigenem Bericht und Log-Eintrag; die Schalter gelten für alle. Eine Datei, die Ausgabe- oder\n"
    "Zwischendatei einer anderen genannten ist, wird übersprungen; eine doppelt genannte läuft einmal.\n"
    "\n"
    "Exit-Status (bei mehreren Dateien der höchste ihrer Läufe):\n"
    "0 Lauf mit Bericht beendet\n"
    "1 Lauf mit Fehler beendet, auch wenn die Ausgabe oder der Log-Eintrag nicht geschrieben werden konnte\n"
    "2 kein Lauf: Steuerdatei fehlt oder ist fehlerhaft, kein Dateiname,\n"
    "  Zieldatei nicht gefunden oder keine gewöhnliche Datei\n"
    "\n";
constexpr std::string_view kHelpControlFile = "Steuerdatei: ";
constexpr std::string_view kHelpLogFile = "Log-Datei: ";
constexpr std::string_view kHelpRequests = "--help zeigt diese Hilfe, --version die Version.\n";

std::string helpText(const std::string& programPath)
{
    // The usage text as the window shows it, with the line ends of a terminal.
    std::string text = usageText(fileNamePart(programPath));
    for (std::size_t at = text.find(kLineBreak); at != std::string::npos; at = text.find(kLineBreak, at))
        text.erase(at, 1);
    text += '\n';
    text.append(kHelpSwitches);
    text.append(kHelpControlFile).append(derivedFileName(programPath, ".xml")).append("\n");
    text.append(kHelpLogFile).append(logFileName(programPath)).append("\n\n");
    text.append(kHelpRequests);
    return text;
}

// Switches are plain ASCII words; std::tolower would depend on the locale Qt installs at start-up.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool isSwitch(std::string_view argument, std::string_view name)
{
    if (argument.empty() || (argument.front() != '/' && argument.front() != '-'))
        return false;
    return equalsIgnoringAsciiCase(argument.substr(1), name);
}

}  // namespace

std::string fileNamePart(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string programFolder(const std::string& programPath)
{
    const auto slash = programPath.rfind('/');
    return slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1);
}

std::string derivedFileName(const std::string& programPath, const std::string& newExtension)
{
    const std::string fileName = fileNamePart(programPath);
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return programPath + newExtension;

    // Deliberately the first match in the whole path, which may lie in a folder name: existing installations
    // keep their control and log files where this rule puts them.
    const std::string extension = fileName.substr(dot);
    std::string result = programPath;
    result.replace(result.find(extension), extension.size(), newExtension);
    return result;
}

std::string targetFileNameFromArgument(const std::string& programPath, const std::string& argument)
{
    // Any "." counts as an extension being given, even one in a folder name, so "../kunden" stays as it is.
    std::string name = argument;
    if (name.find('.') == std::string::npos)
        name += kTargetExtension;

    // Relative names belong to the program's folder: the program is started from shortcuts and schedulers
    // whose current folder says nothing about where the data lives.
    if (name.starts_with('/'))
        return name;
    return programFolder(programPath) + name;
}

std::vector<std::string> commandArguments(const std::vector<std::string>& argvWithoutProgram)
{
    std::vector<std::string> arguments;
    std::copy_if(argvWithoutProgram.begin(), argvWithoutProgram.end(), std::back_inserter(arguments),
                 [](const std::string& argument) { return !argument.empty(); });
    return arguments;
}

bool HasSwitch(const std::vector<std::string>& arguments, std::string_view name)
{
    return std::any_of(arguments.begin(), arguments.end(),
                       [name](const std::string& argument) { return isSwitch(argument, name); });
}

std::string usageText(const std::string& programFileName)
{
    std::string text;
    text.append(kUsageHeading).append(kLineBreak);
    text.append(programFileName).append(kUsageArguments).append(kLineBreak);
    text.append(kUsageLogSwitch).append(kLineBreak);
    text.append(kUsageQuitSwitch);
    return text;
}

bool answerInformationRequest(const std::string& programPath, const std::vector<std::string>& arguments)
{
    std::string text;
    if (arguments.size() == 1 && arguments.front() == kHelpRequest)
        text = helpText(programPath);
    else if (arguments.size() == 1 && arguments.front() == kVersionRequest)
        text = std::string(kProgramName) + DORVEXER_VERSION + "\n";
    else
        return false;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
}

}  // namespace app
