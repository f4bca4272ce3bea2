// XPath: evaluating expressions on a document, checking them without one, and the node lists they give.
#include "xml/DocumentInternals.h"

#include "xml/select/XPathRewrite.h"
#include "xml/select/XPathSyntax.h"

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

const select::Bindings* bindingsOf(const Namespaces* bindings) { return bindings ? &bindings->all() : nullptr; }

// The first prefix the expression uses that nothing binds, or none.
std::optional<std::string> unboundPrefix(const select::Syntax& syntax, const Namespaces* bindings)
{
    return select::unboundPrefix(syntax, [&](std::string_view prefix) { return bindings && bindings->find(prefix); });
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

// A context whose errors go to `firstError` and not to stderr, with the bindings' prefixes registered.
XPathContext newXPathContext(xmlDocPtr doc, FirstError& firstError, const Namespaces* bindings)
{
    XPathContext context(xmlXPathNewContext(doc));
    if (!context)
        throw XmlError(kOutOfMemory);
    context->error = captureFirstError;
    context->userData = &firstError;
    if (bindings)
        for (const auto& [prefix, uri] : bindings->all())
            xmlXPathRegisterNs(context.get(), toXml(prefix), toXml(uri));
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
    // libxml2 compiles it as it would for the evaluation.
    const std::string text(expression);
    FirstError firstError;
    XPathContext context = newXPathContext(nullptr, firstError, bindings);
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
    // libxml2 resolves a function's prefix while it compiles: an expression that the grammar takes and
    // whose prefix nothing binds yet waits for the document, which may bind it; the evaluation decides.
    const std::optional<select::Syntax> syntax = select::parse(expression);
    if (syntax && unboundPrefix(*syntax, bindings))
        return;
    throw XmlError(failedExpressionMessage(expression, firstError));
}

std::optional<std::string> replaceUnprefixedElementNames(std::string_view expression,
                                                         const std::function<std::string(std::string_view)>& replace)
{
    return select::replaceElementNamesWithoutPrefix(expression, replace);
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

void NodeList::prefetchBefore(std::size_t index) const
{
    // In steps, each a few places nearer than the one before: the node itself, then what an edit reads
    // through it (the node is in the cache by then), then one link further.
    constexpr std::size_t kNode = 24, kFields = 16, kFurther = 8;
    xmlNodePtr* nodes = m_result->nodesetval->nodeTab;
    if (index >= kNode)
        __builtin_prefetch(nodes[index - kNode]);
    if (index >= kFields) {
        const xmlNode* node = nodes[index - kFields];
        switch (node->type) {  // the type lies at the same place in every kind, namespace nodes included
        case XML_ELEMENT_NODE:
            __builtin_prefetch(node->properties);
            __builtin_prefetch(node->last);
            __builtin_prefetch(node->parent);
            __builtin_prefetch(node->prev);
            break;
        case XML_ATTRIBUTE_NODE:
            __builtin_prefetch(node->children);
            __builtin_prefetch(node->parent);
            break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            __builtin_prefetch(node->content);
            __builtin_prefetch(node->parent);
            __builtin_prefetch(node->prev);
            break;
        default: break;
        }
    }
    if (index >= kFurther) {
        // For elements: the second attribute and the last child's last child.
        const xmlNode* node = nodes[index - kFurther];
        if (node->type == XML_ELEMENT_NODE) {
            if (node->properties)
                __builtin_prefetch(node->properties->next);
            if (node->last)
                __builtin_prefetch(node->last->last);
        }
    }
}

// ---- Selecting ----

NodeList Document::selectNodes(std::string_view expression, const Namespaces* bindings) const
{
    DocumentMarks* marks = marksOf(m_doc.get());
    select::Route route = select::routeOf(expression, bindingsOf(bindings), marks ? &marks->accelerator : nullptr);
    select::Selection found = select::follow(std::move(route), expression, [&](const std::string& text) {
        return select::Selection(evaluate(expression, text, bindings).release());
    });
    return NodeList(std::unique_ptr<xmlXPathObject, NodeList::Free>(found.release()));
}

NodeList Document::selectNodesAsWritten(std::string_view expression, const Namespaces* bindings) const
{
    return NodeList(evaluate(expression, std::string(expression), bindings));
}

std::unique_ptr<_xmlXPathObject, NodeList::Free>
Document::evaluate(std::string_view expression, const std::string& text, const Namespaces* bindings) const
{
    FirstError firstError;
    XPathContext context = newXPathContext(m_doc.get(), firstError, bindings);
    context->node = reinterpret_cast<xmlNodePtr>(m_doc.get());

    std::unique_ptr<xmlXPathObject, NodeList::Free> result;
    {
        ThreadErrorCapture capture(firstError);
        if (text.size() == std::strlen(text.c_str()))
            result.reset(xmlXPathEvalExpression(toXml(text), context.get()));
    }
    if (!result) {
        const std::optional<select::Syntax> syntax = select::parse(expression);
        if (const std::optional<std::string> prefix = syntax ? unboundPrefix(*syntax, bindings) : std::nullopt)
            throw XmlError(std::string(kUnboundPrefix) + " " + quoted(*prefix) + ": " + quoted(expression));
        throw XmlError(failedExpressionMessage(expression, firstError));
    }
    if (result->type != XPATH_NODESET)
        throw XmlError(std::string(kNoNodeSet) + ": " + quoted(expression));
    return result;
}

std::optional<LocalNameMatch> Document::matchByLocalName(std::string_view expression, const Namespaces* bindings) const
{
    const std::optional<std::string> local = replaceUnprefixedElementNames(
        expression, [](std::string_view name) { return "*[local-name()='" + std::string(name) + "']"; });
    if (!local)
        return std::nullopt;
    std::optional<NodeList> nodes;
    try {
        // Only the number and the namespaces count, not the order: the form libxml2 walks once always
        // serves ("//a//b" from many a otherwise merges their subtrees in square time).
        nodes.emplace(selectNodes(select::rewriteForSpeed(*local), bindings));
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
