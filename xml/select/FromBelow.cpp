#include "xml/select/FromBelow.h"

#include "xml/select/ElementIndex.h"
#include "xml/select/Evaluator.h"
#include "xml/select/InTwoHalves.h"
#include "xml/select/Prefetch.h"

#include <algorithm>
#include <string>

namespace xml::select {

// Keeps the nodes for which every condition holds, in their order.
std::vector<xmlNodePtr> FromBelow::filter(const std::vector<Condition>& conditions, std::vector<xmlNodePtr> nodes)
{
    std::vector<const Condition*> fromAbove;
    for (const Condition& condition : conditions) {
        // The parts of "and" one by one: each part found from below narrows the nodes for the rest.
        const std::vector<Condition>* parts = condition.kind == Condition::Kind::And ? &condition.parts : nullptr;
        for (std::size_t p = 0; p < (parts ? parts->size() : 1); ++p) {
            const Condition& part = parts ? (*parts)[p] : condition;
            std::optional<std::vector<const xmlNode*>> holding = contextsFor(part, nodes.size());
            if (!holding) {
                fromAbove.push_back(&part);
                continue;
            }
            std::erase_if(nodes, [&](const xmlNode* node) {
                return !std::binary_search(holding->begin(), holding->end(), node);
            });
        }
    }
    if (fromAbove.empty() || nodes.empty())
        return nodes;
    std::vector<char> passes(nodes.size(), 0);
    inTwoHalves(nodes.size(), [&](std::size_t begin, std::size_t end, int) {
        Evaluator evaluator;
        for (std::size_t i = begin; i < end; ++i) {
            prefetchAhead(nodes, i);
            bool all = true;
            for (const Condition* condition : fromAbove)
                if (!(all = evaluator.holds(*condition, nodes[i])))
                    break;
            passes[i] = all;
        }
    });
    std::vector<xmlNodePtr> result;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (passes[i])
            result.push_back(nodes[i]);
    return result;
}

// The contexts the condition holds for, sorted by address; none when the condition is of another
// form, or when going down from `candidates` nodes costs less.
std::optional<std::vector<const xmlNode*>> FromBelow::contextsFor(const Condition& condition, std::size_t candidates)
{
    const CompiledPath* path = condition.kind == Condition::Kind::Exists ? &condition.path
                               : condition.kind == Condition::Kind::Compare && condition.left.kind == Value::Kind::Path
                                   ? &condition.left.path
                                   : nullptr;
    if (!path)
        return std::nullopt;
    // Element steps, then at most an attribute or a text() step without predicates.
    std::size_t elementSteps = 0;
    while (elementSteps < path->steps.size() && path->steps[elementSteps].axis == CompiledAxis::Child &&
           path->steps[elementSteps].test.kind == CompiledNodeTest::Kind::Name)
        ++elementSteps;
    if (elementSteps == 0 || path->steps.size() > elementSteps + 1)
        return std::nullopt;
    const CompiledStep* last = elementSteps < path->steps.size() ? &path->steps[elementSteps] : nullptr;
    if (last && (!last->predicates.empty() ||
                 !((last->axis == CompiledAxis::Attribute && last->test.kind == CompiledNodeTest::Kind::Name) ||
                   (last->axis == CompiledAxis::Child && last->test.kind == CompiledNodeTest::Kind::Text))))
        return std::nullopt;
    const CompiledNodeTest& lowest = path->steps[elementSteps - 1].test;
    const std::vector<xmlNodePtr>& ends = m_index.elements(lowest.local, lowest.uri);
    if (ends.size() > 4 * candidates + 1024)
        return std::nullopt;

    // The nodes of each step that satisfy the step's own predicates.
    std::vector<std::vector<const xmlNode*>> passing(elementSteps);
    for (std::size_t j = 0; j < elementSteps; ++j) {
        const CompiledStep& step = path->steps[j];
        if (step.predicates.empty())
            continue;
        std::vector<xmlNodePtr> named = m_index.elements(step.test.local, step.test.uri);
        named = filter(step.predicates, std::move(named));
        passing[j].assign(named.begin(), named.end());
        std::sort(passing[j].begin(), passing[j].end());
    }

    std::vector<const xmlNode*> halves[2];
    inTwoHalves(ends.size(), [&](std::size_t begin, std::size_t end, int half) {
        std::string scratch;
        for (std::size_t i = begin; i < end; ++i) {
            prefetchAhead(ends, i);
            const xmlNode* node = ends[i];
            if (!endHolds(condition, node, last, scratch))
                continue;
            // Up the path: each node of its step, with its step's predicates, under one of the step before.
            bool fits = true;
            for (std::size_t j = elementSteps; j-- > 0;) {
                if (j + 1 < elementSteps) {
                    node = node->parent;
                    if (!node || !matches(path->steps[j].test, node, CompiledAxis::Child)) {
                        fits = false;
                        break;
                    }
                }
                if (!path->steps[j].predicates.empty() &&
                    !std::binary_search(passing[j].begin(), passing[j].end(), node)) {
                    fits = false;
                    break;
                }
            }
            if (fits && node->parent)
                halves[half].push_back(node->parent);
        }
    });
    std::vector<const xmlNode*> contexts = std::move(halves[0]);
    contexts.insert(contexts.end(), halves[1].begin(), halves[1].end());
    std::sort(contexts.begin(), contexts.end());
    contexts.erase(std::unique(contexts.begin(), contexts.end()), contexts.end());
    return contexts;
}

// Whether the path's last element satisfies the condition: itself, one of its attributes of the
// name, or one of its texts.
bool FromBelow::endHolds(const Condition& condition, const xmlNode* element, const CompiledStep* last,
                         std::string& scratch)
{
    const bool exists = condition.kind == Condition::Kind::Exists;
    auto holds = [&](const xmlNode* node) {
        return exists || Evaluator::valueHolds(Evaluator::stringValue(node, scratch), condition.op, condition.right);
    };
    if (!last)
        return holds(element);
    if (last->axis == CompiledAxis::Attribute) {
        for (const xmlAttr* attribute = element->properties; attribute; attribute = attribute->next)
            if (matches(last->test, reinterpret_cast<const xmlNode*>(attribute), CompiledAxis::Attribute) &&
                holds(reinterpret_cast<const xmlNode*>(attribute)))
                return true;
        return false;
    }
    for (const xmlNode* child = element->children; child; child = child->next)
        if (matches(last->test, child, CompiledAxis::Child) && holds(child))
            return true;
    return false;
}

}  // namespace xml::select
