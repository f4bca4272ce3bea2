// How an expression "//step[predicates]rest" is evaluated through the index, and why each way gives
// libxml2's node set exactly:
//
// - "//name" alone: the index's elements of that name. libxml2 walks the tree below the document node
//   (a "//name" without predicates becomes the descendant axis, or a streaming walk) and reaches exactly
//   those elements, in document order; content behind entity references is reached by neither.
// - "//a/b", "//a//b[p]": a chain of element names of which only the last step has predicates that ignore
//   positions: the index's elements of the last name whose ancestors match the chain, in document order,
//   then the predicates. libxml2 sorts its result into document order, and a set of elements sorts the
//   same way whatever order it came in.
// - "//a[p]rest" with predicates that ignore positions: the index's elements of that name, the predicates
//   tested on each (FastPredicate.h, or libxml2 on "$v[p]rest" with the elements as $v), then the rest
//   taken from each (FastPath, or libxml2). The context nodes come in the order in which "//a[p]" visits
//   them: parent by parent, the parents in document order. That order matters where the result can hold
//   texts, comments or processing instructions: libxml2 sorts those by a neighbouring element, which can
//   put a text before an element inside that neighbour, and then its sorted result depends on the order
//   the nodes came in. So the same input goes to the same sort.
// - "//a[1]rest" and other predicates that read positions: libxml2 evaluates "$v/a[1]rest" with the
//   distinct parents of the index's elements of that name as $v, in document order. "//" is
//   descendant-or-self::node()/child::, and only those parents have such children; positions stay per
//   parent, and the steps after it see the same context nodes in the same order.
// - "//a/b", "//a/@c", "//a/text()" and other steps without predicates on "a": the rest from each of the
//   elements in document order, as libxml2 turns such a "//a" into the descendant axis. Not when the rest
//   walks whole subtrees: libxml2 would stream "//a//b" in one walk, where "$v//b" walks below every a.
// - comment() and processing-instruction() steps the same way, when the document type declares nothing:
//   libxml2's descendant axis walks into a declaring document type and finds its comments there.
// - "//*[p]rest" and "//@name[p]" the same way from a walk over all elements: still a walk, but without
//   libxml2's evaluator on every node.
//
// Before any of it, libxml2 compiles the expression as written: what it refuses goes the usual way and
// fails there with libxml2's message. So does every evaluation of a rewritten text that fails.
#include "xml/select/IndexedSelect.h"

#include "xml/select/Annotation.h"
#include "xml/select/ElementIndex.h"
#include "xml/select/FastPredicate.h"
#include "xml/select/OtherCore.h"
#include "xml/select/Prefetch.h"
#include "xml/select/QuietErrors.h"
#include "xml/select/TreeWalk.h"
#include "xml/select/XPathRewrite.h"

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace xml::select {

namespace {

// The variable that stands for the index's nodes in the text handed to libxml2; a rule's own variables
// are unbound and fail as before.
const char* const kVariable = "dorvexer-index";

struct CompiledFree {
    void operator()(xmlXPathCompExprPtr compiled) const noexcept { xmlXPathFreeCompExpr(compiled); }
};

const xmlChar* toXml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// A node set that owns a copy of the nodes; none when memory runs out.
xmlNodeSetPtr nodeSetOf(const std::vector<xmlNodePtr>& nodes)
{
    if (nodes.size() > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    xmlNodeSetPtr set = xmlXPathNodeSetCreate(nullptr);
    if (!set || nodes.empty())
        return set;
    set->nodeTab = static_cast<xmlNodePtr*>(xmlMalloc(nodes.size() * sizeof(xmlNodePtr)));
    if (!set->nodeTab) {
        xmlXPathFreeNodeSet(set);
        return nullptr;
    }
    std::memcpy(set->nodeTab, nodes.data(), nodes.size() * sizeof(xmlNodePtr));
    set->nodeNr = set->nodeMax = static_cast<int>(nodes.size());
    return set;
}

xmlXPathObjectPtr lookupVariable(void* data, const xmlChar* name, const xmlChar* namespaceName)
{
    if (namespaceName || !xmlStrEqual(name, toXml(kVariable)))
        return nullptr;
    xmlNodeSetPtr set = nodeSetOf(*static_cast<const std::vector<xmlNodePtr>*>(data));
    return set ? xmlXPathWrapNodeSet(set) : nullptr;
}

std::optional<Selection> nodeListOf(xmlXPathObjectPtr object)
{
    if (!object)
        return std::nullopt;
    Selection owned(object);
    if (object->type != XPATH_NODESET)
        return std::nullopt;
    return owned;
}

// libxml2 evaluates `text`, in which $dorvexer-index stands for `nodes`.
std::optional<Selection> evaluateWith(xmlDocPtr doc, const std::string& text, const std::vector<xmlNodePtr>& nodes,
                                      const Bindings* bindings)
{
    QuietErrors quiet;
    QuietContext context = newQuietContext(doc, bindings);
    if (!context)
        return std::nullopt;
    xmlXPathRegisterVariableLookup(context.get(), lookupVariable, const_cast<std::vector<xmlNodePtr>*>(&nodes));
    xmlXPathContextSetCache(context.get(), 1, -1, 0);  // reuses its temporary objects between the nodes
    return nodeListOf(xmlXPathEvalExpression(toXml(text.c_str()), context.get()));
}

// Whether the nodes are elements in document order, or attributes in document order: libxml2 orders
// these truly, so its sort would leave them as they are.
bool inTrueOrder(const std::vector<xmlNodePtr>& nodes)
{
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const xmlNode* node = nodes[i];
        if (node->type == XML_ELEMENT_NODE && nodes[0]->type == XML_ELEMENT_NODE) {
            const std::uint64_t key = ElementIndex::orderOf(node);
            if (key == 0 || key <= previous)
                return false;
            previous = key;
        } else if (node->type == XML_ATTRIBUTE_NODE && nodes[0]->type == XML_ATTRIBUTE_NODE) {
            // The attributes of one element come together and in their order, as the steps take them.
            const std::uint64_t key = ElementIndex::orderOf(node->parent);
            if (key == 0 || key < previous)
                return false;
            previous = key;
        } else {
            return false;
        }
    }
    return true;
}

std::optional<Selection> listOf(const std::vector<xmlNodePtr>& nodes, bool sortLikeLibxml2)
{
    // Sorted as libxml2 sorts its own results: for texts, comments and processing instructions it compares
    // by their neighbouring elements, and its order depends on the order in which they come. Elements and
    // attributes already in order it would leave as they are.
    sortLikeLibxml2 = sortLikeLibxml2 && !inTrueOrder(nodes);
    xmlNodeSetPtr set = nodeSetOf(nodes);
    if (!set)
        return std::nullopt;
    if (sortLikeLibxml2)
        xmlXPathNodeSetSort(set);
    return nodeListOf(xmlXPathWrapNodeSet(set));
}

// The nodes that pass, in their order; tested on two cores where there are many.
template <typename Test>
std::vector<xmlNodePtr> passingOf(const std::vector<xmlNodePtr>& nodes, const Test& test)
{
    std::vector<char> passes(nodes.size(), 0);
    inTwoHalves(nodes.size(), [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t i = begin; i < end; ++i) {
            prefetchAhead(nodes, i);
            passes[i] = test(nodes[i]);
        }
    });
    std::vector<xmlNodePtr> result;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (passes[i])
            result.push_back(nodes[i]);
    return result;
}

// An element name test, resolved as libxml2 resolves it.
struct NameTest {
    std::string local;
    const std::string* namespaceName = nullptr;  // none: no prefix, the element must be in no namespace
    bool afterDoubleSlash = false;

    bool matches(const xmlNode* node) const
    {
        if (node->type != XML_ELEMENT_NODE ||
            std::strcmp(reinterpret_cast<const char*>(node->name), local.c_str()) != 0)
            return false;
        if (!namespaceName)
            return node->ns == nullptr;
        return node->ns && node->ns->href && *namespaceName == reinterpret_cast<const char*>(node->ns->href);
    }
};

// Whether the ancestors of `node`, which matches the last test, match the tests before it, each test
// after "/" on the parent of the one before, after "//" on any descendant of it.
bool ancestorsMatch(const xmlNode* node, const std::vector<NameTest>& tests, std::vector<const xmlNode*>& chain)
{
    const std::size_t count = tests.size();
    if (count == 1)
        return true;
    const bool childrenOnly =
        std::none_of(tests.begin() + 1, tests.end(), [](const NameTest& t) { return t.afterDoubleSlash; });
    if (childrenOnly) {
        const xmlNode* current = node;
        for (std::size_t j = count - 1; j-- > 0;) {
            current = current->parent;
            if (!current || !tests[j].matches(current))
                return false;
        }
        return true;
    }
    chain.clear();
    for (const xmlNode* up = node->parent; up && up->type == XML_ELEMENT_NODE; up = up->parent)
        chain.push_back(up);
    // Bit j of `anywhere`: tests 0..j match ancestors so far, test j the latest of them; of `justNow`:
    // the same with test j on the ancestor just looked at.
    std::uint64_t anywhere = 0;
    std::uint64_t justNow = 0;
    for (auto up = chain.rbegin(); up != chain.rend(); ++up) {
        std::uint64_t now = tests[0].matches(*up) ? 1 : 0;
        for (std::size_t j = 1; j + 1 < count; ++j) {
            const std::uint64_t before = tests[j].afterDoubleSlash ? anywhere : justNow;
            if (((before >> (j - 1)) & 1) && tests[j].matches(*up))
                now |= std::uint64_t(1) << j;
        }
        anywhere |= now;
        justNow = now;
    }
    const std::uint64_t before = tests[count - 1].afterDoubleSlash ? anywhere : justNow;
    return (before >> (count - 2)) & 1;
}

// What of the step that the variable stands in for stays after it.
enum class AfterVariable { Nothing, Predicates, TestAndPredicates };

// The expression written out from its tree (print()) for libxml2 with the variable in place of the
// leading path up to the step `at`: the steps before it left out, of `at` what `keep` says ("$v/" and the
// node test for TestAndPredicates).
std::string withVariable(const Syntax& syntax, const LeadingPath& path, const Step& at, AfterVariable keep)
{
    const std::string variable = std::string("$") + kVariable;
    const Step* const from = path.steps.data();
    PrintHooks hooks;
    hooks.step = [&](const Step& step) -> std::optional<std::string> {
        if (std::less_equal<const Step*>()(from, &step) && std::less<const Step*>()(&step, &at))
            return std::string();
        if (&step == &at && keep == AfterVariable::Nothing)
            return variable;
        return std::nullopt;
    };
    hooks.lead = [&](const Step& step, bool) -> std::optional<std::string> {
        if (&step != &at)
            return std::nullopt;
        return keep == AfterVariable::TestAndPredicates ? variable + "/" : variable;
    };
    hooks.test = [&](const Step& step) -> std::optional<std::string> {
        if (&step == &at && keep == AfterVariable::Predicates)
            return std::string();
        return std::nullopt;
    };
    return print(*syntax.root, hooks);
}

// Whether the expression after its first step may select texts, comments or processing instructions: only
// a node test other than a name can.
bool restMayHoldText(const Syntax& syntax, std::size_t firstEnd)
{
    bool found = false;
    forEachStep(*syntax.root, [&](const Step& step) {
        found = found || (step.begin >= firstEnd && !step.test.isName() && step.axis != Axis::Attribute);
    });
    return found;
}

// The nodes in the order "//name[p]" visits them: parent by parent, the parents in document order. Nodes
// of one name nested in each other are the only reason for it to differ from document order.
std::vector<xmlNodePtr> inParentOrder(const std::vector<xmlNodePtr>& nodes)
{
    std::uint64_t previous = 0;
    bool ordered = true;
    for (const xmlNode* node : nodes) {
        const std::uint64_t parent = ElementIndex::orderOf(node->parent);
        if (parent < previous) {
            ordered = false;
            break;
        }
        previous = parent;
    }
    if (ordered)
        return nodes;
    std::vector<xmlNodePtr> result = nodes;
    std::stable_sort(result.begin(), result.end(), [](const xmlNode* a, const xmlNode* b) {
        return ElementIndex::orderOf(a->parent) < ElementIndex::orderOf(b->parent);
    });
    return result;
}

// The distinct parents of the nodes, in document order.
std::vector<xmlNodePtr> parentsOf(const std::vector<xmlNodePtr>& nodes)
{
    std::vector<xmlNodePtr> parents;
    std::unordered_set<xmlNodePtr> seen;
    for (xmlNodePtr node : nodes) {
        xmlNodePtr parent = node->parent;
        if ((parents.empty() || parents.back() != parent) && seen.insert(parent).second)
            parents.push_back(parent);
    }
    std::sort(parents.begin(), parents.end(),
              [](const xmlNode* a, const xmlNode* b) { return ElementIndex::orderOf(a) < ElementIndex::orderOf(b); });
    return parents;
}

// Every element of the tree below the document node, in document order: what "//*" reaches.
std::vector<xmlNodePtr> allElements(xmlDocPtr doc)
{
    // The elements below a node, and the node itself when it is one, in document order.
    auto below = [](xmlNodePtr top, std::vector<xmlNodePtr>& found) {
        xmlNodePtr node = top;
        while (node) {
            if (node->type == XML_ELEMENT_NODE)
                found.push_back(node);
            node = nextInSubtree(node, top);
        }
    };
    // The root element's children in two halves at once, as the index is built.
    xmlNodePtr root = xmlDocGetRootElement(doc);
    std::vector<xmlNodePtr> children;
    for (xmlNodePtr child = root ? root->children : nullptr; child; child = child->next)
        children.push_back(child);
    std::vector<xmlNodePtr> found{root};
    if (!root)
        found.clear();
    std::vector<xmlNodePtr> second;
    inTwoHalves(
        children.size(),
        [&](std::size_t begin, std::size_t end, int half) {
            for (std::size_t i = begin; i < end; ++i)
                below(children[i], half == 0 ? found : second);
        },
        64);
    found.insert(found.end(), second.begin(), second.end());
    return found;
}

// "//@name", "//@*" and "//@p:*", with predicates that FastPredicate knows: the attributes of every
// element in document order, as libxml2 takes them from each node of descendant-or-self::node().
std::optional<Selection> selectAttributes(xmlDocPtr doc, Annotation& notes, const Step& step)
{
    std::optional<FastPredicate> fast;
    if (!step.predicates.empty()) {
        fast = FastPredicate::prepare(step.predicates, notes, doc);
        if (!fast)
            return std::nullopt;
    }
    const StepNote& test = notes.of(step);
    if (!test.served)
        return std::nullopt;  // an unbound prefix: libxml2 names it
    const std::vector<xmlNodePtr> elements = allElements(doc);
    std::vector<xmlNodePtr> halves[2];
    inTwoHalves(elements.size(), [&](std::size_t begin, std::size_t end, int half) {
        for (std::size_t i = begin; i < end; ++i) {
            prefetchAhead(elements, i);
            for (xmlAttrPtr attribute = elements[i]->properties; attribute; attribute = attribute->next) {
                auto* node = reinterpret_cast<xmlNodePtr>(attribute);
                if (matches(test, node, Axis::Attribute))
                    halves[half].push_back(node);
            }
        }
    });
    std::vector<xmlNodePtr> found = std::move(halves[0]);
    found.insert(found.end(), halves[1].begin(), halves[1].end());
    if (fast)
        found = passingOf(found, [&](const xmlNode* node) { return fast->holdsFor(node); });
    return listOf(found, false);
}

bool compiles(xmlDocPtr doc, std::string_view expression, const Bindings* bindings)
{
    QuietErrors quiet;
    QuietContext context = newQuietContext(doc, bindings);
    if (!context)
        return false;
    const std::string text(expression);
    std::unique_ptr<xmlXPathCompExpr, CompiledFree> compiled(xmlXPathCtxtCompile(context.get(), toXml(text.c_str())));
    return compiled != nullptr;
}

}  // namespace

void SelectionFree::operator()(_xmlXPathObject* object) const noexcept { xmlXPathFreeObject(object); }

std::optional<Selection> selectIndexed(xmlDocPtr doc, const Syntax& syntax, Annotation& notes, const Bindings* bindings,
                                       const std::function<ElementIndex*()>& indexOf, Route::Way& way)
{
    way = Route::Way::Index;
    const std::string_view expression = syntax.text;
    if (expression.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::optional<LeadingPath> path = leadingPath(syntax);
    if (!path)
        return std::nullopt;
    const Step& first = path->steps.front();
    const StepNote::Index firstIndex = notes.of(first).index;
    if (firstIndex == StepNote::Index::Other)
        return std::nullopt;

    // The chain of element names the path starts with, as far as the steps are such.
    std::vector<NameTest> chain;
    for (const Step& step : path->steps) {
        const StepNote& test = notes.of(step);
        if (test.index != StepNote::Index::Name)
            break;
        if (!test.served)
            return std::nullopt;  // an unbound prefix: libxml2 names it
        chain.push_back(NameTest{test.local, test.uri, step.afterDoubleSlash});
    }
    const bool hasPredicates = !first.predicates.empty();

    const bool elements = firstIndex == StepNote::Index::Name || firstIndex == StepNote::Index::AnyElement;
    if (firstIndex == StepNote::Index::Attribute) {
        way = Route::Way::OwnEvaluation;
        return path->wholeExpression && path->steps.size() == 1 && compiles(doc, expression, bindings)
                   ? selectAttributes(doc, notes, first)
                   : std::nullopt;
    }
    ElementIndex* index = indexOf();
    if (!index || (!elements && !index->coversCommentsAndInstructions()))
        return std::nullopt;
    if (!compiles(doc, expression, bindings))
        return std::nullopt;
    const std::vector<Step>& steps = path->path->steps;

    // A whole expression made of element names, predicates only on the last, which ignore positions.
    const Step& last = path->steps.back();
    const bool isChain = path->wholeExpression && chain.size() == path->steps.size() && chain.size() >= 2 &&
                         chain.size() < 64 && notes.of(last).ignoresPosition &&
                         std::all_of(path->steps.begin(), path->steps.end() - 1,
                                     [](const Step& step) { return step.predicates.empty(); });
    // "$v" for the first step works unless it would cost more than the walk it replaces.
    const bool firstAlone = hasPredicates || !path->restWalksSubtrees;
    const auto countOf = [&](const NameTest& test) { return index->countOf(test.local, test.namespaceName); };

    if (isChain && (!firstAlone || countOf(chain.back()) <= 4 * countOf(chain.front()))) {
        const std::vector<xmlNodePtr>& named = index->elements(chain.back().local, chain.back().namespaceName);
        std::vector<xmlNodePtr> matching = passingOf(named, [&](const xmlNode* node) {
            thread_local std::vector<const xmlNode*> ancestors;
            return ancestorsMatch(node, chain, ancestors);
        });
        if (last.predicates.empty())
            return listOf(matching, false);
        if (std::optional<FastPredicate> fast = FastPredicate::prepare(last.predicates, notes, doc))
            return listOf(fast->filter(matching, *index), false);
        return evaluateWith(doc, withVariable(syntax, *path, last, AfterVariable::Predicates), matching, bindings);
    }
    if (!firstAlone)
        return std::nullopt;

    const std::vector<xmlNodePtr>* selected = nullptr;
    std::vector<xmlNodePtr> withTarget;
    switch (firstIndex) {
    case StepNote::Index::Name: selected = &index->elements(chain.front().local, chain.front().namespaceName); break;
    case StepNote::Index::AnyElement:
        way = Route::Way::OwnEvaluation;
        withTarget = allElements(doc);
        selected = &withTarget;
        break;
    case StepNote::Index::Comment: selected = &index->comments(); break;
    case StepNote::Index::ProcessingInstruction:
        selected = &index->processingInstructions();
        if (const std::optional<std::string>& target = first.test.target) {
            for (xmlNodePtr node : *selected)
                if (std::strcmp(reinterpret_cast<const char*>(node->name), target->c_str()) == 0)
                    withTarget.push_back(node);
            selected = &withTarget;
        }
        break;
    case StepNote::Index::Attribute:
    case StepNote::Index::Other: return std::nullopt;
    }
    const bool alone = path->wholeExpression && path->steps.size() == 1;
    if (alone && !hasPredicates)
        return listOf(*selected, !elements);
    if (hasPredicates && !notes.of(first).ignoresPosition) {
        // The step itself and the rest from each parent, as libxml2 takes them.
        if (path->wholeExpression) {
            if (std::optional<FastPath> fast = FastPath::prepare(steps, 0, true, notes, doc)) {
                std::vector<xmlNodePtr> nodes = parentsOf(*selected);
                fast->collect(nodes);
                return listOf(nodes, true);
            }
        }
        return evaluateWith(doc, withVariable(syntax, *path, first, AfterVariable::TestAndPredicates),
                            parentsOf(*selected), bindings);
    }
    // The order of the context nodes can change libxml2's result only where it holds texts and their kin
    // beside other nodes (see the top).
    const bool orderMatters = hasPredicates && restMayHoldText(syntax, first.end);

    // The first step's predicates and the steps after it without libxml2's evaluator where they allow.
    std::vector<xmlNodePtr> passing;
    bool filtered = !hasPredicates;
    if (hasPredicates) {
        if (std::optional<FastPredicate> fast = FastPredicate::prepare(first.predicates, notes, doc)) {
            passing = fast->filter(*selected, *index);
            filtered = true;
            if (alone && elements)
                return listOf(passing, false);
            if (alone)
                return listOf(inParentOrder(passing), true);  // libxml2 sorts them in the order it met them
        }
    }
    if (filtered && !alone) {
        std::optional<FastPath> fast;
        if (path->wholeExpression)
            fast = FastPath::prepare(steps, 1, false, notes, doc);
        if (fast) {
            std::vector<xmlNodePtr> nodes = hasPredicates ? std::move(passing) : *selected;
            if (orderMatters)
                nodes = inParentOrder(nodes);
            fast->collect(nodes);
            return listOf(nodes, true);  // and sorted as libxml2 sorts what it collected so
        }
        if (hasPredicates)
            return evaluateWith(doc, withVariable(syntax, *path, first, AfterVariable::Nothing),
                                orderMatters ? inParentOrder(passing) : passing, bindings);
    }
    return evaluateWith(doc, withVariable(syntax, *path, first, AfterVariable::Predicates),
                        orderMatters ? inParentOrder(*selected) : *selected, bindings);
}

}  // namespace xml::select
