/*
 * Filters a list of nodes by conditions, where it pays by starting from the nodes at the far end
 * of a condition's path. filter() asks contextsFor() for the contexts of each condition and keeps
 * the candidates among them; what contextsFor() declines is evaluated downwards on the nodes that
 * remain. contextsFor() takes the index's elements of the path's last name, lets endHolds() test
 * each, and climbs to the parent of the path's first step. Predicates inside the path go through
 * filter() again, so the two call each other as deep as predicates nest. Address order serves only
 * the lookups; results keep the order of the input.
 */
#include "xml/select/FromBelow.h"

#include "xml/select/ElementIndex.h"
#include "xml/select/Evaluator.h"
#include "xml/select/OtherCore.h"
#include "xml/select/Prefetch.h"

#include <algorithm>
#include <string>

namespace xml::select {

using Form = ExprNote::Form;

// Keeps the nodes for which every condition holds, in their order.
std::vector<xmlNodePtr> FromBelow::filter(const std::vector<const Expr*>& conditions, std::vector<xmlNodePtr> nodes)
{
    std::vector<const Expr*> fromAbove;
    for (const Expr* condition : conditions) {
        // The parts of "and" one by one: each part found from below narrows the nodes for the rest.
        const ExprNote& note = m_notes.of(*condition);
        const std::vector<const Expr*> alone{condition};
        for (const Expr* part : note.form == Form::And ? note.parts : alone) {
            // The size is read anew for each part, so the limit in contextsFor() tightens as nodes
            // drop out: 10000 candidates allow 41024 end nodes, 100 allow 1424.
            std::optional<std::vector<const xmlNode*>> holding = contextsFor(*part, nodes.size());
            if (!holding) {
                fromAbove.push_back(part);
                continue;
            }
            // The binary search needs the address order contextsFor() returns; erase_if leaves the
            // remaining nodes in their order.
            std::erase_if(nodes, [&](const xmlNode* node) {
                return !std::binary_search(holding->begin(), holding->end(), node);
            });
        }
    }
    if (fromAbove.empty() || nodes.empty())
        return nodes;
    // char and not bool: vector<bool> packs several flags into one word, which the two halves
    // would then write at the same time.
    std::vector<char> passes(nodes.size(), 0);
    inTwoHalves(nodes.size(), [&](std::size_t begin, std::size_t end, int) {
        Evaluator evaluator(m_notes);
        for (std::size_t i = begin; i < end; ++i) {
            prefetchAhead(nodes, i);
            bool all = true;
            for (const Expr* condition : fromAbove)
                if (!(all = evaluator.holds(*condition, nodes[i])))
                    break;
            passes[i] = all;
        }
    });
    // Gathered only after both halves are done, in one pass, which keeps the input's order.
    std::vector<xmlNodePtr> result;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (passes[i])
            result.push_back(nodes[i]);
    return result;
}

// The contexts the condition holds for, sorted by address; none when the condition is of another
// form, or when going down from `candidates` nodes costs less.
std::optional<std::vector<const xmlNode*>> FromBelow::contextsFor(const Expr& condition, std::size_t candidates)
{
    const ExprNote& note = m_notes.of(condition);
    // Either the condition is a path that must select something, or a comparison with a path as
    // its first part. Anything else goes down from the candidates.
    const Expr* path = note.form == Form::Path                                                       ? &condition
                       : note.form == Form::Compare && m_notes.of(*note.parts[0]).form == Form::Path ? note.parts[0]
                                                                                                     : nullptr;
    if (!path)
        return std::nullopt;
    const std::vector<Step>& steps = path->steps;
    auto testOf = [&](std::size_t j) -> const StepNote& { return m_notes.of(steps[j]); };
    // Element steps, then at most an attribute or a text() step without predicates.
    std::size_t elementSteps = 0;
    while (elementSteps < steps.size() && steps[elementSteps].axis == Axis::Child &&
           testOf(elementSteps).test == NodeTest::Kind::Name)
        ++elementSteps;
    if (elementSteps == 0 || steps.size() > elementSteps + 1)
        return std::nullopt;
    const Step* last = elementSteps < steps.size() ? &steps[elementSteps] : nullptr;
    if (last) {
        const NodeTest::Kind test = testOf(elementSteps).test;
        // endHolds() tests only the name or kind of this last step, so predicates on it would go
        // unnoticed.
        if (!last->predicates.empty() || !((last->axis == Axis::Attribute && test == NodeTest::Kind::Name) ||
                                           (last->axis == Axis::Child && test == NodeTest::Kind::Text)))
            return std::nullopt;
    }
    const StepNote& lowest = testOf(elementSteps - 1);
    const std::vector<xmlNodePtr>& ends = m_index.elements(lowest.local, lowest.uri);
    // With 10 candidates up to 1064 end nodes are accepted. Decided before the predicates inside
    // the path are filtered below, as that can cost far more than this lookup.
    if (ends.size() > 4 * candidates + 1024)
        return std::nullopt;

    // The nodes of each step that satisfy the step's own predicates.
    std::vector<std::vector<const xmlNode*>> passing(elementSteps);
    for (std::size_t j = 0; j < elementSteps; ++j) {
        const Step& step = steps[j];
        if (step.predicates.empty())
            continue;
        std::vector<const Expr*> conditions;
        for (const ExprPtr& predicate : step.predicates)
            conditions.push_back(&m_notes.condition(*predicate));
        // A copy, because filter() narrows what it is given and the index's own list must stay
        // whole.
        std::vector<xmlNodePtr> named = m_index.elements(testOf(j).local, testOf(j).uri);
        // For "items/item[quantity > 45]" this keeps the item elements of the whole document with
        // such a quantity, itself found from the quantity elements where that pays.
        named = filter(conditions, std::move(named));
        passing[j].assign(named.begin(), named.end());
        // filter() returns them in document order, but the climb below looks them up by address.
        std::sort(passing[j].begin(), passing[j].end());
    }

    // Each half appends to a list of its own and has its own scratch string, so neither waits for
    // the other.
    std::vector<const xmlNode*> halves[2];
    inTwoHalves(ends.size(), [&](std::size_t begin, std::size_t end, int half) {
        std::string scratch;
        for (std::size_t i = begin; i < end; ++i) {
            prefetchAhead(ends, i);
            const xmlNode* node = ends[i];
            if (!endHolds(note, node, last, scratch))
                continue;
            // Up the path: each node of its step, with its step's predicates, under one of the step before.
            bool fits = true;
            // For "a/b[p]/c = 1" the climb starts on a c that equals 1. At j = 2 it stays there,
            // at j = 1 the parent must be a b found in passing[1], and at j = 0 the next parent
            // must be an a, whose own parent is the context.
            for (std::size_t j = elementSteps; j-- > 0;) {
                // The lowest step does not climb: the index already chose the node by that step's
                // name.
                if (j + 1 < elementSteps) {
                    node = node->parent;
                    if (!node || !matches(testOf(j), node, Axis::Child)) {
                        fits = false;
                        break;
                    }
                }
                if (!steps[j].predicates.empty() && !std::binary_search(passing[j].begin(), passing[j].end(), node)) {
                    fits = false;
                    break;
                }
            }
            // `node` now stands on the path's first step, so the context is one level up; for the
            // root element that is the document node.
            if (fits && node->parent)
                halves[half].push_back(node->parent);
        }
    });
    std::vector<const xmlNode*> contexts = std::move(halves[0]);
    contexts.insert(contexts.end(), halves[1].begin(), halves[1].end());
    std::sort(contexts.begin(), contexts.end());
    // A parent with two fitting children was pushed twice, perhaps once by each half. unique()
    // drops only neighbours, so the sort has to come first.
    contexts.erase(std::unique(contexts.begin(), contexts.end()), contexts.end());
    return contexts;
}

// Whether the path's last element satisfies the condition: itself, one of its attributes of the
// name, or one of its texts.
bool FromBelow::endHolds(const ExprNote& condition, const xmlNode* element, const Step* last,
                         std::string& scratch) const
{
    const bool exists = condition.form == Form::Path;
    auto holds = [&](const xmlNode* node) {
        // `exists` is asked first, so that a bare path never reads parts[1], the value only a
        // comparison has.
        return exists || Evaluator::valueHolds(Evaluator::stringValue(node, scratch), condition.op,
                                               m_notes.of(*condition.parts[1]).value);
    };
    if (!last)
        return holds(element);
    const StepNote& test = m_notes.of(*last);
    if (last->axis == Axis::Attribute) {
        // libxml2 keeps attributes in a list apart from the children; xmlAttr begins with the same
        // fields as xmlNode, which the casts rely on.
        for (const xmlAttr* attribute = element->properties; attribute; attribute = attribute->next)
            if (matches(test, reinterpret_cast<const xmlNode*>(attribute), Axis::Attribute) &&
                holds(reinterpret_cast<const xmlNode*>(attribute)))
                return true;
        return false;
    }
    // Each text node is tested alone: in <p>ab<i/>cd</p> no text() equals 'abcd', though the
    // string value of p does.
    for (const xmlNode* child = element->children; child; child = child->next)
        if (matches(test, child, Axis::Child) && holds(child))
            return true;
    return false;
}

}  // namespace xml::select
