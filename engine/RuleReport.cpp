#include "engine/Phases.h"
#include "xml/StatusText.h"
#include "xml/XmlDocument.h"

#include <algorithm>

namespace engine {

namespace {

const char* const kNoMatches = "0 Treffer";
const char* const kByLocalName = ", nach lokalem Namen ";
const char* const kInNamespace = " im Namensraum ";
const char* const kInNamespaces = " in den Namensräumen ";
const char* const kBindOne = "; Präfix binden mit ";
const char* const kBindOneThen = ", dann ";
const char* const kBoundOne = "; Präfix ";
const char* const kBoundOneThen = " ist gebunden, also ";
const char* const kOnePrefixEach = "; je Namensraum ein Präfix: ";
const char* const kIsBound = " (gebunden)";
const char* const kStopsAt = "; ";
const char* const kSelects = " trifft ";
const char* const kThereNo = ", dort kein ";
const char* const kBelowNo = ", darunter kein ";
const char* const kInstead = ", sondern: ";
const char* const kNoOtherElement = " und kein anderes Element";
const char* const kNoOtherAttribute = " und kein anderes Attribut";
const char* const kHoldsThere = " hat dort: ";
const char* const kListGoesOn = ", …";
const char* const kCut = "…";
const char* const kPathIndent = "  ";
const char* const kMoreNodes = "… und ";
const char* const kMoreNodesEnd = " weitere";

constexpr std::size_t kShownPaths = 3;
constexpr std::size_t kShownNames = 5;    // names or values of what is there instead
constexpr std::size_t kNameLength = 40;   // characters of such a name or value
constexpr std::size_t kPathLength = 300;  // characters of a node's path

using xml::quoted;  // every name, value and namespace on one line

// A namespace name as an attribute value in a line the user may copy into the control file.
std::string escapedAttributeValue(const std::string& text)
{
    std::string result;
    for (const char c : text) {
        switch (c) {
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '"': result += "&quot;"; break;
        default: result += c;
        }
    }
    return result;
}

struct Suggestion {
    std::string uri;
    std::string prefix;
    bool bound;  // the rule may use the prefix as it is: the control file or the target's root binds it
};

// A prefix for each namespace: the one already bound to it, or a new one that nothing binds yet.
std::vector<Suggestion> prefixesFor(const std::vector<std::string>& uris, const xml::Namespaces& bindings)
{
    std::vector<Suggestion> suggestions;
    const auto taken = [&](const std::string& prefix) {
        return bindings.find(prefix) || std::any_of(suggestions.begin(), suggestions.end(),
                                                    [&](const Suggestion& s) { return s.prefix == prefix; });
    };
    for (const std::string& uri : uris) {
        const auto& all = bindings.all();
        const auto bound = std::find_if(all.begin(), all.end(), [&](const auto& b) { return b.second == uri; });
        if (bound != all.end()) {
            suggestions.push_back({uri, bound->first, true});
            continue;
        }
        std::string prefix = "n";
        for (int n = 1; taken(prefix); ++n)
            prefix = std::string("n").append(std::to_string(n));  // see namespaceHint
        suggestions.push_back({uri, prefix, false});
    }
    return suggestions;
}

std::string namespaceElement(const Suggestion& s)
{
    return "<Namespace prefix=\"" + s.prefix + "\" uri=\"" + escapedAttributeValue(s.uri) + "\"/>";
}

// How to reach the nodes that the rule's names miss: the namespace and a prefix bound to it.
// Texts are appended rather than added as "text" + std::string(...): GCC 12 at -O3 takes that insertion at
// the front for an overlapping copy and warns (-Wrestrict).
std::string namespaceHint(const xml::LocalNameMatch& match, const std::string& xpath, const xml::Namespaces& bindings)
{
    const std::vector<Suggestion> suggestions = prefixesFor(match.namespaceNames, bindings);
    std::string hint = kByLocalName + std::to_string(match.count);
    if (suggestions.size() == 1) {
        const Suggestion& s = suggestions.front();
        const std::optional<std::string> prefixed = xml::replaceUnprefixedElementNames(
            xpath, [&](std::string_view name) { return s.prefix + ":" + std::string(name); });
        hint.append(kInNamespace).append(quoted(s.uri));
        if (s.bound)
            hint.append(kBoundOne).append(quoted(s.prefix)).append(kBoundOneThen);
        else
            hint.append(kBindOne).append(namespaceElement(s)).append(kBindOneThen);
        return hint + xml::oneLine(prefixed.value_or(xpath));
    }
    // Which name belongs to which namespace is not known here: each gets its prefix, and the rule's
    // author writes the names with them.
    std::string uris;
    std::string prefixes;
    for (const Suggestion& s : suggestions) {
        const char* separator = &s == &suggestions.front() ? "" : ", ";
        uris.append(separator).append(quoted(s.uri));
        prefixes.append(separator).append(s.bound ? quoted(s.prefix) + kIsBound : namespaceElement(s));
    }
    return hint + kInNamespaces + uris + kOnePrefixEach + prefixes;
}

// A name, value or path from the documents on one line, cut after so many characters.
std::string shortened(std::string_view text, std::size_t maxCharacters)
{
    const std::string line = xml::oneLine(text);
    std::size_t length = 0;
    for (std::size_t at = 0, n = 0; at < line.size(); at += length, ++n) {
        if (n == maxCharacters)
            return line.substr(0, at) + kCut;
        xml::decodeUtf8(line, at, length);
    }
    return line;
}

// Where the path stops selecting nodes and what is there instead of what its next step or predicate looks
// for: "; //kunde trifft 3, dort kein adresse, sondern: name, ort" or "; //kunde trifft 3; @status hat
// dort: "aktiv"".
std::string missHint(const xml::SelectionMiss& miss)
{
    const std::string at = miss.attributes ? "@" : "";
    std::string hint = kStopsAt + xml::oneLine(miss.matched) + kSelects + std::to_string(miss.matchedCount);
    std::string present;
    for (const std::string& entry : miss.present) {
        present.append(present.empty() ? "" : ", ");
        if (miss.values)
            present.append(quoted(shortened(entry, kNameLength)));
        else
            present.append(at).append(shortened(entry, kNameLength));
    }
    if (miss.morePresent)
        present.append(kListGoesOn);
    if (miss.values)
        return hint.append(kStopsAt).append(at).append(xml::oneLine(miss.missing)).append(kHoldsThere).append(present);
    hint.append(miss.descendants ? kBelowNo : kThereNo).append(at).append(xml::oneLine(miss.missing));
    if (miss.present.empty())
        return hint.append(miss.attributes ? kNoOtherAttribute : kNoOtherElement);
    return hint.append(kInstead).append(present);
}

}  // namespace

std::vector<std::string> ruleReportLines(const RunContext& run, const char* ruleName, const std::string& xpath,
                                         const xml::NodeList& selected)
{
    // The rule's expression as written, on one line: it may hold &#10; and the like.
    std::string line = std::string(ruleName) + " " + xml::oneLine(xpath) + ": ";
    if (selected.size() > 0) {
        std::vector<std::string> lines{line + std::to_string(selected.size())};
        for (std::size_t i = 0; i < selected.size() && i < kShownPaths; ++i)
            lines.push_back(kPathIndent + shortened(selected.item(i).path(&run.namespaces), kPathLength));
        if (selected.size() > kShownPaths)
            lines.push_back(std::string(kPathIndent) + kMoreNodes + std::to_string(selected.size() - kShownPaths) +
                            kMoreNodesEnd);
        return lines;
    }
    line += kNoMatches;
    // A target in a default namespace is the usual reason for a rule that selects nothing: XPath matches an
    // unprefixed name only in no namespace.
    const std::optional<xml::LocalNameMatch> match = run.target.matchByLocalName(xpath, &run.namespaces);
    if (match && !match->namespaceNames.empty())
        return {line + namespaceHint(*match, xpath, run.namespaces)};
    // Otherwise a misspelt or misplaced step, or a value the target does not hold.
    if (const std::optional<xml::SelectionMiss> miss = run.target.diagnoseMiss(xpath, &run.namespaces, kShownNames))
        line += missHint(*miss);
    return {line};
}

}  // namespace engine
