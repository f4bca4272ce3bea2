// Fuzzes the element index against libxml2: every expression of the input selects the same nodes in the
// same order through selectNodes (index, direct predicates, the faster forms) as through libxml2 with
// the expression as written, on the input's document and again after each edit of the input's edit list.
//
// Input: the document, a form feed, the expressions one a line, a form feed, the edits: each byte one
// edit (a removal, an insertion of an element, with a text after it or not, a new attribute, a new text)
// on the nodes a name selects.
#include "xml/XmlDocument.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Namespace nodes are made afresh by each evaluation: they count as the same by prefix and name.
std::string identity(const xml::Node& node)
{
    if (node.kind() == xml::NodeKind::Namespace)
        return "ns " + node.name() + " " + node.value();
    return std::to_string(reinterpret_cast<std::uintptr_t>(node.raw()));
}

std::optional<std::vector<std::string>> selection(const xml::Document& document, const std::string& expression,
                                                  const xml::Namespaces& names, bool asWritten)
{
    try {
        const xml::NodeList list =
            asWritten ? document.selectNodesAsWritten(expression, &names) : document.selectNodes(expression, &names);
        std::vector<std::string> nodes;
        for (std::size_t i = 0; i < list.size(); ++i)
            nodes.push_back(identity(list.item(i)));
        return nodes;
    } catch (const xml::XmlError&) {
        return std::nullopt;
    }
}

void compare(const xml::Document& document, const std::vector<std::string>& expressions, const xml::Namespaces& names)
{
    for (const std::string& expression : expressions) {
        const std::optional<std::vector<std::string>> expected = selection(document, expression, names, true);
        const std::optional<std::vector<std::string>> actual = selection(document, expression, names, false);
        if (expected != actual)
            fuzzcheck::fail(__FILE__, __LINE__, "selectNodes differs from libxml2 as written",
                            "  expression: " + fuzzcheck::visible(expression) +
                                "\n  document: " + fuzzcheck::visible(document.toText()) +
                                "\n  nodes: " + (expected ? std::to_string(expected->size()) : "failure") +
                                " as written, " + (actual ? std::to_string(actual->size()) : "failure") + " selected");
    }
}

// One edit on at most a few dozen nodes, from the last to the first as the phases go.
void edit(xml::Document& document, unsigned char code, const xml::Namespaces& names)
{
    static const char* const kNames[] = {"a", "b", "c", "item", "p:a", "r:b", "d:a", "*"};
    const std::string name = kNames[(code >> 2) % std::size(kNames)];
    const char* const added = kNames[(code >> 5) % 6];
    const xml::NodeList targets = document.selectNodesAsWritten("(//" + name + ")[position() <= 40]", &names);
    for (std::size_t n = targets.size(); n-- > 0;) {
        xml::Node target = targets.item(n);
        switch (code & 3) {
        case 0:
            if (target.parent())
                target.remove();
            break;
        case 1: {
            xml::Node element = target.appendElement(added, &names);
            if (code & 16)
                element.appendText(code & 8 ? "x" : "1");
            // Where the added name comes round again (6 and 7: "a" and "b"), a text follows the new
            // element, and the next element appended here comes after that text.
            if ((code >> 5) >= 6)
                target.appendText("t");
            break;
        }
        case 2:
            if (code & 128)  // a declaration moves the elements it reaches into its namespace
                target.setAttribute(code & 16 ? "xmlns" : "xmlns:q", code & 8 ? "urn:d" : "urn:p", &names);
            else
                target.setAttribute(code & 16 ? "n" : "p:n", code & 8 ? "x" : "1", &names);
            break;
        case 3: target.appendText(code & 8 ? "2" : "x"); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    xml::initialise();
    static xml::ThreadSetup quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\f');
    if (cut == std::string_view::npos)
        return 0;
    const std::size_t editsAt = input.find('\f', cut + 1);
    const std::string_view lines =
        input.substr(cut + 1, editsAt == std::string_view::npos ? std::string_view::npos : editsAt - cut - 1);
    const std::string_view edits = editsAt == std::string_view::npos ? std::string_view() : input.substr(editsAt + 1);

    std::optional<xml::Document> document;
    try {
        document.emplace(xml::Document::parse(input.substr(0, cut), (size & 1) != 0));
    } catch (const xml::XmlError&) {
        return 0;
    }
    std::vector<std::string> expressions;
    for (std::size_t at = 0; at < lines.size() && expressions.size() < 16;) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        if (end > at)
            expressions.emplace_back(lines.substr(at, end - at));
        at = end + 1;
    }
    xml::Namespaces names = document->rootNamespaces();
    names.bind("p", "urn:p");
    names.bind("r", "urn:q");
    names.bind("d", "urn:d");

    compare(*document, expressions, names);
    for (std::size_t i = 0; i < edits.size() && i < 8; ++i) {
        try {
            edit(*document, static_cast<unsigned char>(edits[i]), names);
        } catch (const xml::XmlError&) {
            // a node that takes no such edit: the rest of the document is as the edit left it
        }
        compare(*document, expressions, names);
    }
    return 0;
}
