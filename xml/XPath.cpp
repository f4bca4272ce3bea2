// XPath: evaluating expressions on a document, checking them without one, and the node lists they give.
#include "xml/DocumentInternals.h"

#include "xml/IndexedSelect.h"
#include "xml/XPathRewrite.h"
#include "xml/XPathTokens.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace xml {

namespace {

const char* const kInvalidXPath = "Ungültiger XPath-Ausdruck";
const char* const kXPathFailed = "XPath-Ausdruck kann nicht ausgewertet werden";
const char* const kNoNodeSet = "XPath-Ausdruck liefert keine Knoten";

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool isNameChar(char c) { return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// The first prefix the expression uses that nothing binds, or none. String literals are skipped, and
// axis names ("child::") are no prefixes.
std::optional<std::string> unboundPrefix(std::string_view expression, const Namespaces* bindings)
{
    for (std::size_t i = 0; i < expression.size();) {
        const char c = expression[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = expression.find(c, i + 1);
            i = end == std::string_view::npos ? expression.size() : end + 1;
        } else if (isNameStart(c)) {
            std::size_t end = i;
            while (end < expression.size() && isNameChar(expression[end]))
                ++end;
            const std::string_view name = expression.substr(i, end - i);
            const bool prefix = end + 1 < expression.size() && expression[end] == ':' && expression[end + 1] != ':';
            if (prefix && name != "xml" && !(bindings && bindings->find(name)))
                return std::string(name);
            i = end;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

bool mayHoldText(std::string_view expression)
{
    for (const char* test : {"text", "comment", "processing-instruction", "node"})
        if (expression.find(test) != std::string_view::npos)
            return true;
    return false;
}

bool holdsText(const NodeList& nodes)
{
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        switch (nodes.item(i).raw()->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE: return true;
        default: break;
        }
    }
    return false;
}

// Why an expression gave no result, named by the expression as the user wrote it.
std::string failedExpressionMessage(std::string_view expression, const FirstError& firstError)
{
    // A valid expression can still fail on a large document: out of memory, or a node set past
    // libxml2's limit of ten million nodes.
    const bool outOfRoom = firstError.seen && firstError.code == XML_ERR_NO_MEMORY;
    std::string message = std::string(outOfRoom ? kXPathFailed : kInvalidXPath) + ": " + quoted(expression);
    if (firstError.seen && !firstError.message.empty()) {
        std::string reason = oneLine(firstError.message);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        message += " (" + reason + ")";
    }
    return message;
}

struct XPathContextFree {
    void operator()(xmlXPathContextPtr context) const noexcept { xmlXPathFreeContext(context); }
};
using XPathContext = std::unique_ptr<xmlXPathContext, XPathContextFree>;

// A context whose errors go to `firstError` and not to stderr.
XPathContext newXPathContext(xmlDocPtr doc, FirstError& firstError)
{
    XPathContext context(xmlXPathNewContext(doc));
    if (!context)
        throw XmlError(kOutOfMemory);
    context->error = captureFirstError;
    context->userData = &firstError;
    return context;
}

// The element that a selected node is or lies in directly: an attribute's owner, a text's parent.
xmlNodePtr elementOf(xmlNodePtr node)
{
    if (node->type == XML_ELEMENT_NODE)
        return node;
    if (node->type == XML_NAMESPACE_DECL)
        return nullptr;
    return node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
}

}  // namespace

void checkExpression(std::string_view expression, const Namespaces* bindings)
{
    // What selectNodes hands libxml2, so that a failure reads as the evaluation's would.
    const std::string text = rewriteForSpeed(expression);
    FirstError firstError;
    XPathContext context = newXPathContext(nullptr, firstError);
    xmlXPathCompExprPtr compiled = nullptr;
    {
        ThreadErrorCapture capture(firstError);
        if (text.size() == std::strlen(text.c_str()))
            compiled = xmlXPathCtxtCompile(context.get(), toXml(text));
    }
    if (compiled) {
        xmlXPathFreeCompExpr(compiled);
        return;
    }
    // The evaluation names an unbound prefix rather than the syntax; whether the prefix is bound then
    // depends on the document.
    if (unboundPrefix(expression, bindings))
        return;
    throw XmlError(failedExpressionMessage(expression, firstError));
}

// ---- NodeList ----

void NodeList::Free::operator()(_xmlXPathObject* object) const noexcept { xmlXPathFreeObject(object); }

NodeList::NodeList(std::unique_ptr<_xmlXPathObject, Free> result) : m_result(std::move(result)) {}

std::size_t NodeList::size() const
{
    xmlNodeSetPtr set = m_result ? m_result->nodesetval : nullptr;
    return set ? static_cast<std::size_t>(set->nodeNr) : 0;
}

Node NodeList::item(std::size_t index) const { return Node(m_result->nodesetval->nodeTab[index]); }

// ---- Selecting ----

NodeList Document::selectNodes(std::string_view expression, const Namespaces* bindings) const
{
    if (std::optional<NodeList> indexed = selectIndexed(m_doc.get(), expression, bindings))
        return std::move(*indexed);
    std::string faster = rewriteForSpeed(expression);
    if (faster == expression)
        return evaluate(expression, faster, bindings);
    NodeList found = evaluate(expression, faster, bindings);
    // libxml2 orders a text, comment or processing instruction by a neighbouring element, which can put
    // it before an element inside that neighbour: the order of such a result depends on the order in which
    // the nodes came, and the faster form brings them in another order. There the expression as written
    // decides. Only a node test other than a name can select such nodes.
    if (found.size() > 1 && mayHoldText(expression) && holdsText(found))
        return evaluate(expression, std::string(expression), bindings);
    return found;
}

NodeList Document::selectNodesAsWritten(std::string_view expression, const Namespaces* bindings) const
{
    return evaluate(expression, std::string(expression), bindings);
}

NodeList Document::evaluate(std::string_view expression, const std::string& text, const Namespaces* bindings) const
{
    FirstError firstError;
    XPathContext context = newXPathContext(m_doc.get(), firstError);
    context->node = reinterpret_cast<xmlNodePtr>(m_doc.get());
    if (bindings)
        for (const auto& [prefix, uri] : bindings->all())
            xmlXPathRegisterNs(context.get(), toXml(prefix), toXml(uri));

    std::unique_ptr<xmlXPathObject, NodeList::Free> result;
    {
        ThreadErrorCapture capture(firstError);
        if (text.size() == std::strlen(text.c_str()))
            result.reset(xmlXPathEvalExpression(toXml(text), context.get()));
    }
    if (!result) {
        if (std::optional<std::string> prefix = unboundPrefix(expression, bindings))
            throw XmlError(std::string(kUnboundPrefix) + " " + quoted(*prefix) + ": " + quoted(expression));
        throw XmlError(failedExpressionMessage(expression, firstError));
    }
    if (result->type != XPATH_NODESET)
        throw XmlError(std::string(kNoNodeSet) + ": " + quoted(expression));
    return NodeList(std::move(result));
}

std::optional<LocalNameMatch> Document::matchByLocalName(std::string_view expression,
                                                         const Namespaces* bindings) const
{
    const std::optional<std::string> local = replaceUnprefixedElementNames(
        expression, [](std::string_view name) { return "*[local-name()='" + std::string(name) + "']"; });
    if (!local)
        return std::nullopt;
    std::optional<NodeList> nodes;
    try {
        nodes.emplace(selectNodes(*local, bindings));
    } catch (const XmlError&) {
        return std::nullopt;
    }
    if (nodes->size() == 0)
        return std::nullopt;
    LocalNameMatch match;
    match.count = nodes->size();
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        const xmlNodePtr element = elementOf(nodes->item(i).raw());
        if (!element || !element->ns || !element->ns->href || element->ns->href[0] == '\0')
            continue;
        const std::string uri = fromXml(element->ns->href);
        if (std::find(match.namespaceNames.begin(), match.namespaceNames.end(), uri) == match.namespaceNames.end())
            match.namespaceNames.push_back(uri);
    }
    return match;
}

std::optional<Node> Document::selectOne(std::string_view expression) const
{
    NodeList list = selectNodes(expression);
    if (list.size() == 0)
        return std::nullopt;
    return list.item(0);
}

}  // namespace xml
