// XPath: evaluating expressions on a document, checking them without one, and the node lists they give.
#include "xml/DocumentInternals.h"

#include "xml/IndexedSelect.h"
#include "xml/XPathRewrite.h"
#include "xml/XPathTokens.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace xml {

namespace {

const char* const kInvalidXPath = "Ungültiger XPath-Ausdruck";
const char* const kXPathFailed = "XPath-Ausdruck kann nicht ausgewertet werden";
const char* const kNoNodeSet = "XPath-Ausdruck liefert keine Knoten";

// The first prefix the expression uses that nothing binds, or none. The expression's names are read as
// the tokenizer reads them for every other look at an expression (XPathTokens.h): a prefix is the part of
// a name or variable name before its colon; literals hold none, and axis names ("child::") are none.
// A text the tokenizer cannot read has none: it is no expression, whatever the bindings.
std::optional<std::string> unboundPrefix(std::string_view expression, const Namespaces* bindings)
{
    const std::optional<std::vector<xpath::Token>> tokens = xpath::tokenize(expression);
    if (!tokens)
        return std::nullopt;
    for (const xpath::Token& token : *tokens) {
        if (token.kind != xpath::Tok::Name && token.kind != xpath::Tok::Variable)
            continue;
        std::string_view name = expression.substr(token.begin, token.end - token.begin);
        if (token.kind == xpath::Tok::Variable)
            name.remove_prefix(1);  // the "$"
        const std::size_t colon = name.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view prefix = name.substr(0, colon);
        if (prefix != "xml" && !(bindings && bindings->find(prefix)))
            return std::string(prefix);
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
