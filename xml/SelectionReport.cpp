// What the rule report tells a rule's author about a selection: the paths of the nodes it selected, and
// where a path that selects nothing stops selecting and what is there instead.
#include "xml/DocumentInternals.h"

#include "xml/select/TreeWalk.h"
#include "xml/select/XPathSyntax.h"

#include <libxml/xpathInternals.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace xml {

namespace {

using select::Axis;
using select::Expr;
using select::NodeTest;
using select::Step;

// What stands for the path of a node in the document type's internal subset: no path reaches it.
const char* const kInDocumentType = "(in der DTD)";

// A large document may hold many different names or values: only so many are gathered.
constexpr std::size_t kMaxGathered = 100;
// Of a longer value only its start is kept (the report shows less still).
constexpr std::size_t kMaxValueBytes = 256;

// ---- Paths ----

// A prefix that the bindings bind to the namespace, the node's own first; none when they bind none.
std::optional<std::string> boundPrefix(const xmlNs* ns, const Namespaces* bindings)
{
    const std::string uri = fromXml(ns->href);
    if (ns->prefix) {
        const std::string own = fromXml(ns->prefix);
        const std::string* bound = bindings ? bindings->find(own) : nullptr;
        if ((bound && *bound == uri) || own == "xml")
            return own;
    }
    if (bindings)
        for (const auto& [prefix, bound] : bindings->all())
            if (bound == uri)
                return prefix;
    return std::nullopt;
}

// How a path's step names a node that has a name, and which other nodes that name test matches.
struct NameTest {
    std::string text;  // "kunde", "o:order", "*[local-name()='order']"
    enum class By { NoNamespace, Namespace, LocalName } by = By::NoNamespace;

    bool matches(const xmlNode* node, const xmlNode* named) const
    {
        if (node->type != named->type || !xmlStrEqual(node->name, named->name))
            return false;
        switch (by) {
        case By::NoNamespace: return !node->ns;
        case By::Namespace: return node->ns && xmlStrEqual(node->ns->href, named->ns->href);
        case By::LocalName: return true;
        }
        return false;
    }
};

NameTest nameTest(const xmlNode* node, const Namespaces* bindings)
{
    const std::string local = fromXml(node->name);
    if (!node->ns)
        return {local, NameTest::By::NoNamespace};
    if (const std::optional<std::string> prefix = boundPrefix(node->ns, bindings))
        return {*prefix + ":" + local, NameTest::By::Namespace};
    return {"*[local-name()='" + local + "']", NameTest::By::LocalName};
}

// A text as an XPath 1.0 literal, which knows no escapes.
std::string xpathLiteral(const std::string& text)
{
    if (text.find('\'') == std::string::npos)
        return "'" + text + "'";
    if (text.find('"') == std::string::npos)
        return "\"" + text + "\"";
    std::string parts;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t quote = std::min(text.find('\'', start), text.size());
        if (quote > start)
            parts += "'" + text.substr(start, quote - start) + "', ";
        if (quote < text.size())
            parts += "\"'\", ";
        start = quote + 1;
    }
    return "concat(" + parts.substr(0, parts.size() - 2) + ")";
}

// The step from an element to one of its attributes. An attribute named by its local name alone also says
// its namespace where the element has another attribute of that local name.
std::string attributeStep(const xmlNode* attribute, const Namespaces* bindings)
{
    const NameTest name = nameTest(attribute, bindings);
    std::string step = "@" + name.text;
    if (name.by != NameTest::By::LocalName)
        return step;
    for (const xmlAttr* other = attribute->parent ? attribute->parent->properties : nullptr; other; other = other->next)
        if (reinterpret_cast<const xmlNode*>(other) != attribute && xmlStrEqual(other->name, attribute->name))
            return step + "[namespace-uri()=" + xpathLiteral(fromXml(attribute->ns->href)) + "]";
    return step;
}

bool isText(const xmlNode* node) { return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE; }

// The step that leads from the node's parent to the node: its node test, and its position among the
// siblings that test matches where there are more than one.
std::string stepTo(const xmlNode* node, const Namespaces* bindings)
{
    std::string test;
    std::function<bool(const xmlNode*)> matches;
    switch (node->type) {
    case XML_ELEMENT_NODE: {
        NameTest name = nameTest(node, bindings);
        test = name.text;
        matches = [name, node](const xmlNode* sibling) { return name.matches(sibling, node); };
        break;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:  // text() selects both
        test = "text()";
        matches = isText;
        break;
    case XML_COMMENT_NODE:
        test = "comment()";
        matches = [](const xmlNode* sibling) { return sibling->type == XML_COMMENT_NODE; };
        break;
    case XML_PI_NODE:
        test = "processing-instruction('" + fromXml(node->name) + "')";
        matches = [node](const xmlNode* sibling) {
            return sibling->type == XML_PI_NODE && xmlStrEqual(sibling->name, node->name);
        };
        break;
    default:
        test = "node()";
        matches = [](const xmlNode*) { return true; };
        break;
    }
    std::size_t before = 0;
    for (const xmlNode* sibling = node->prev; sibling; sibling = sibling->prev)
        before += matches(sibling) ? 1 : 0;
    bool after = false;
    for (const xmlNode* sibling = node->next; sibling && !after; sibling = sibling->next)
        after = matches(sibling);
    if (before > 0 || after)
        test += "[" + std::to_string(before + 1) + "]";
    return test;
}

bool isDocument(const xmlNode* node) { return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE; }

bool liesBelow(const xmlNode* node, const xmlNode* top)
{
    for (const xmlNode* up = node->parent; up; up = up->parent)
        if (up == top)
            return true;
    return false;
}

// ---- Why nothing ----

// A leading part of a path: through the node test of step `step` and its first `predicates` predicates.
// The first part of every path is the document node alone.
struct Cut {
    static constexpr std::size_t kDocument = static_cast<std::size_t>(-1);
    std::size_t step = kDocument;
    std::size_t predicates = 0;
};

std::string_view textOf(const select::Syntax& syntax, std::size_t begin, std::size_t end)
{
    return syntax.text.substr(begin, end - begin);
}

// The leading part as an expression that selects the same nodes; empty for the document node, so that
// a step's own separator can follow.
std::string cutExpression(const select::Syntax& syntax, const Expr& path, const Cut& cut)
{
    if (cut.step == Cut::kDocument)
        return {};
    const Step& step = path.steps[cut.step];
    if (cut.predicates == step.predicates.size())
        return std::string(textOf(syntax, path.begin, step.end));
    std::string text(textOf(syntax, path.begin, step.testEnd));
    for (std::size_t i = 0; i < cut.predicates; ++i)
        text.append("[").append(textOf(syntax, step.predicates[i]->begin, step.predicates[i]->end)).append("]");
    return text;
}

bool goesDown(const Step& step)
{
    return !step.abbreviated && (step.axis == Axis::Child || step.axis == Axis::Attribute ||
                                 step.axis == Axis::Descendant || step.axis == Axis::DescendantOrSelf);
}

std::string nameAsWritten(const NodeTest& test)
{
    return test.prefix.empty() ? std::string(test.local) : std::string(test.prefix) + ":" + std::string(test.local);
}

// The node a simple predicate looks for: "@a" or "name", alone or compared with a literal or a number.
struct SimplePredicate {
    const Expr* node = nullptr;  // the relative path of one step
    bool comparesValue = false;
};

std::optional<SimplePredicate> simplePredicate(const Expr& predicate)
{
    const auto oneNamedStep = [](const Expr& expr) {
        if (expr.kind != Expr::Kind::Path || expr.absolute || expr.steps.size() != 1)
            return false;
        const Step& step = expr.steps.front();
        return (step.axis == Axis::Attribute || step.axis == Axis::Child) && step.test.kind == NodeTest::Kind::Name &&
               step.predicates.empty();
    };
    const auto constant = [](const Expr& expr) {
        return expr.kind == Expr::Kind::Literal || expr.kind == Expr::Kind::Number;
    };
    if (oneNamedStep(predicate))
        return SimplePredicate{&predicate, false};
    if (predicate.kind != Expr::Kind::Equal)
        return std::nullopt;
    const Expr& left = *predicate.operands[0];
    const Expr& right = *predicate.operands[1];
    if (oneNamedStep(left) && constant(right))
        return SimplePredicate{&left, true};
    if (oneNamedStep(right) && constant(left))
        return SimplePredicate{&right, true};
    return std::nullopt;
}

// The first bytes of a value, cut where a character starts.
std::string valueStart(std::string value)
{
    if (value.size() <= kMaxValueBytes)
        return value;
    std::size_t end = kMaxValueBytes;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
        --end;
    value.resize(end);
    return value;
}

std::u32string codePoints(std::string_view text)
{
    std::u32string result;
    for (std::size_t at = 0, length = 0; at < text.size(); at += length)
        result += decodeUtf8(text, at, length);
    return result;
}

// How many characters must be inserted, removed or replaced to turn one text into the other.
std::size_t editDistance(const std::u32string& a, const std::u32string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The different names of elements or attributes, in the order they come, up to the gathering limit. Each
// as a step names it in a node's path: a name in a namespace that a rule cannot write without a prefix
// does not look like one in none.
class Names {
public:
    explicit Names(const Namespaces* bindings) : m_bindings(bindings) {}

    void add(const NodeList& nodes, bool elementsOnly = false)
    {
        for (std::size_t i = 0; i < nodes.size() && !m_more; ++i) {
            const xmlNode* node = nodes.item(i).raw();
            if (node->type == XML_ELEMENT_NODE || (!elementsOnly && node->type == XML_ATTRIBUTE_NODE))
                add(node);
        }
    }
    // False once the gathering limit is reached.
    bool add(const xmlNode* node)
    {
        if (m_more)
            return false;
        std::string name = nameTest(node, m_bindings).text;
        if (m_seen.count(name))
            return true;
        if (m_names.size() == kMaxGathered) {
            m_more = true;
            return false;
        }
        m_seen.insert(name);
        m_names.push_back(std::move(name));
        return true;
    }
    // The elements below the nodes (their children, or with `descendants` every element below them), or the
    // attributes of those elements and of the nodes themselves, in document order: one walk over the
    // subtrees, where a node that lies in a subtree walked already adds nothing of its own.
    void addBelow(const std::vector<const xmlNode*>& tops, bool attributes, bool descendants)
    {
        const auto addAttributes = [this](const xmlNode* element) {
            for (const xmlAttr* attribute = element->properties; attribute; attribute = attribute->next)
                if (!add(reinterpret_cast<const xmlNode*>(attribute)))
                    return false;
            return true;
        };
        const xmlNode* walked = nullptr;  // the last top whose subtree was walked
        for (const xmlNode* top : tops) {
            if (top->type != XML_ELEMENT_NODE && !isDocument(top))
                continue;
            if (descendants && walked && liesBelow(top, walked))
                continue;
            if (attributes && !descendants) {
                if (top->type == XML_ELEMENT_NODE && !addAttributes(top))
                    return;
                continue;
            }
            if (attributes && top->type == XML_ELEMENT_NODE && !addAttributes(top))
                return;
            walked = top;
            for (const xmlNode* node = top->children; node;
                 node = descendants ? select::nextInSubtree(node, top) : node->next) {
                if (node->type != XML_ELEMENT_NODE)
                    continue;
                if (!(attributes ? addAttributes(node) : add(node)))
                    return;
            }
        }
    }
    std::vector<std::string> take(bool& more)
    {
        more = more || m_more;
        return std::move(m_names);
    }

private:
    const Namespaces* m_bindings;
    std::vector<std::string> m_names;
    std::unordered_set<std::string> m_seen;
    bool m_more = false;
};

// The different string values of the nodes, most frequent first, up to the gathering limit.
std::vector<std::string> valuesOf(const NodeList& nodes, bool& more)
{
    std::vector<std::pair<std::string, std::size_t>> counted;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        xmlChar* text = xmlXPathCastNodeToString(nodes.item(i).raw());
        std::string value = valueStart(fromXml(text));
        xmlFree(text);
        if (const auto found = index.find(value); found != index.end()) {
            ++counted[found->second].second;
        } else if (counted.size() == kMaxGathered) {
            more = true;
        } else {
            index.emplace(value, counted.size());
            counted.emplace_back(std::move(value), 1);
        }
    }
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> values;
    for (auto& [value, count] : counted)
        values.push_back(std::move(value));
    return values;
}

void keepNearest(SelectionMiss& miss)
{
    const std::u32string missing = codePoints(miss.missing);
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (std::string& name : miss.present)
        ranked.emplace_back(editDistance(missing, codePoints(name)), std::move(name));
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    miss.present.clear();
    for (auto& [distance, name] : ranked)
        miss.present.push_back(std::move(name));
}

}  // namespace

std::string Node::path(const Namespaces* bindings) const
{
    if (isDocument(m_raw))
        return "/";
    std::vector<std::string> steps;
    const xmlNode* node = m_raw;
    if (node->type == XML_NAMESPACE_DECL) {
        // A namespace node of a selection carries its element where a declaration keeps the next one.
        const xmlNs* ns = reinterpret_cast<const xmlNs*>(node);
        steps.push_back("namespace::" + (ns->prefix ? fromXml(ns->prefix) : std::string("*[name()='']")));
        node = reinterpret_cast<const xmlNode*>(ns->next);
        if (!node || node->type != XML_ELEMENT_NODE)
            return steps.front();
    } else if (node->type == XML_ATTRIBUTE_NODE) {
        steps.push_back(attributeStep(node, bindings));
        node = node->parent;
    }
    for (; node && !isDocument(node); node = node->parent) {
        if (node->type == XML_DTD_NODE)
            return steps.empty() ? kInDocumentType : steps.front() + " " + kInDocumentType;
        steps.push_back(stepTo(node, bindings));
    }
    std::string path;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step)
        path.append("/").append(*step);
    return path;
}

std::optional<SelectionMiss> Document::diagnoseMiss(std::string_view expression, const Namespaces* bindings,
                                                    std::size_t maxPresent) const
{
    const std::optional<select::Syntax> syntax = select::parse(expression);
    if (!syntax || syntax->root->kind != Expr::Kind::Path)
        return std::nullopt;
    const Expr& path = *syntax->root;
    // The leading parts of the path as far as its steps go down, shortest first. Each selects a part of
    // what the one before it selects, so the longest that still selects nodes is found by halving.
    std::vector<Cut> cuts{Cut{}};
    bool wholePath = true;
    for (std::size_t i = 0; i < path.steps.size() && wholePath; ++i) {
        wholePath = goesDown(path.steps[i]);
        if (wholePath)
            for (std::size_t p = 0; p <= path.steps[i].predicates.size(); ++p)
                cuts.push_back(Cut{i, p});
    }
    if (cuts.size() < 2)
        return std::nullopt;
    const auto select = [&](const std::string& text) { return selectNodes(text, bindings); };
    SelectionMiss miss;
    try {
        // The whole path selects nothing; where it goes on in another way, the part up to there must
        // select nothing already.
        if (!wholePath && select(cutExpression(*syntax, path, cuts.back())).size() > 0)
            return std::nullopt;
        std::size_t found = 0;
        std::size_t empty = cuts.size() - 1;
        std::optional<NodeList> foundNodes;
        while (empty - found > 1) {
            const std::size_t middle = found + (empty - found) / 2;
            NodeList nodes = select(cutExpression(*syntax, path, cuts[middle]));
            if (nodes.size() > 0) {
                found = middle;
                foundNodes.emplace(std::move(nodes));
            } else {
                empty = middle;
            }
        }
        const std::string matched = cutExpression(*syntax, path, cuts[found]);
        miss.matched = found == 0 ? "/" : matched;
        miss.matchedCount = foundNodes ? foundNodes->size() : 1;

        const Cut& failing = cuts[empty];
        const Step& step = path.steps[failing.step];
        if (failing.predicates == 0) {  // the step's node test finds nothing
            if (step.test.kind != NodeTest::Kind::Name)
                return std::nullopt;
            miss.missing = nameAsWritten(step.test);
            miss.attributes = step.axis == Axis::Attribute;
            miss.descendants =
                step.afterDoubleSlash || step.axis == Axis::Descendant || step.axis == Axis::DescendantOrSelf;
            // Every node of the kind the step looks for on its axis, gathered in one walk: a selection such
            // as "//kunde//*" costs the square of the number of nodes it starts from.
            Names names(bindings);
            if (step.axis == Axis::DescendantOrSelf && foundNodes)
                names.add(*foundNodes, true);
            std::vector<const xmlNode*> tops;
            if (foundNodes)
                for (std::size_t i = 0; i < foundNodes->size(); ++i)
                    tops.push_back(foundNodes->item(i).raw());
            else
                tops.push_back(reinterpret_cast<const xmlNode*>(m_doc.get()));
            names.addBelow(tops, miss.attributes, miss.descendants);
            miss.present = names.take(miss.morePresent);
            keepNearest(miss);
        } else {  // a predicate drops every node
            const std::optional<SimplePredicate> predicate = simplePredicate(*step.predicates[failing.predicates - 1]);
            if (!predicate)
                return std::nullopt;
            const Step& looksFor = predicate->node->steps.front();
            miss.missing = nameAsWritten(looksFor.test);
            miss.attributes = looksFor.axis == Axis::Attribute;
            const NodeList named =
                select(matched + "/" + std::string(textOf(*syntax, predicate->node->begin, predicate->node->end)));
            if (named.size() > 0 && predicate->comparesValue) {
                miss.values = true;
                miss.present = valuesOf(named, miss.morePresent);
            } else {
                Names names(bindings);
                names.add(select(matched + (miss.attributes ? "/@*" : "/*")));
                miss.present = names.take(miss.morePresent);
                keepNearest(miss);
            }
        }
    } catch (const XmlError&) {
        return std::nullopt;  // the report says what it can without
    }
    if (miss.present.size() > maxPresent) {
        miss.present.resize(maxPresent);
        miss.morePresent = true;
    }
    return miss;
}

}  // namespace xml
