// Predicates read through the tree's notes (Annotation.h) and tested on many nodes (Evaluator.h,
// FromBelow.h).
#include "xml/select/FastPredicate.h"

#include "xml/select/Annotation.h"
#include "xml/select/Evaluator.h"
#include "xml/select/FromBelow.h"

namespace xml::select {

// One predicate the notes cannot take gives none for the whole list, so a caller never gets a part
// of the conditions. They keep the order in which the predicates are written.
std::optional<FastPredicate> FastPredicate::prepare(const std::vector<ExprPtr>& predicates, Annotation& notes,
                                                    xmlDocPtr doc)
{
    // An empty list gives none as well: a step without predicates is the caller's to handle.
    if (predicates.empty() || !withoutDocumentType(doc))
        return std::nullopt;
    std::vector<const Expr*> conditions;
    for (const ExprPtr& predicate : predicates) {
        // Must come before condition(), which is asked only for predicates accepted here.
        if (!notes.prepare(*predicate, Annotation::Use::Condition, doc))
            return std::nullopt;
        conditions.push_back(&notes.condition(*predicate));
    }
    return FastPredicate(notes, std::move(conditions));
}

// FromBelow takes the nodes by value and narrows its copy, so the caller's list stays as it was.
std::vector<xmlNodePtr> FastPredicate::filter(const std::vector<xmlNodePtr>& nodes, ElementIndex& index) const
{
    return FromBelow(index, *m_notes).filter(m_conditions, nodes);
}

// Stops at the first condition that fails. The Evaluator is made anew for each call, so calls from
// two cores share only the notes.
bool FastPredicate::holdsFor(const xmlNode* node) const
{
    Evaluator evaluator(*m_notes);
    for (const Expr* condition : m_conditions)
        if (!evaluator.holds(*condition, node))
            return false;
    return true;
}

// The steps after a first step, evaluated as libxml2 collects them.
std::optional<FastPath> FastPath::prepare(const std::vector<Step>& steps, std::size_t from, bool firstAsChild,
                                          Annotation& notes, xmlDocPtr doc)
{
    if (from >= steps.size() || !withoutDocumentType(doc))
        return std::nullopt;
    for (std::size_t i = from; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (!notes.of(step).served || (step.axis != Axis::Child && step.axis != Axis::Attribute))
            return std::nullopt;
        // descendant-or-self::node()/child::x becomes the descendant axis only without predicates.
        if (step.afterDoubleSlash && !(i == from && firstAsChild) &&
            (step.axis != Axis::Child || !step.predicates.empty()))
            return std::nullopt;
        // Use::Filter, where FastPredicate asks for Use::Condition: a step's predicate may be a
        // position here, counted per context node.
        for (const ExprPtr& predicate : step.predicates)
            if (!notes.prepare(*predicate, Annotation::Use::Filter, doc))
                return std::nullopt;
    }
    // The result points at `steps` itself, so the vector must neither move nor change while the
    // path is in use.
    return FastPath(notes, steps, from, firstAsChild);
}

void FastPath::collect(std::vector<_xmlNode*>& nodes) const
{
    Evaluator(*m_notes).collect(*m_steps, m_from, m_firstAsChild, nodes);
}

}  // namespace xml::select
