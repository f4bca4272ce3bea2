// Predicates of the forms rules are written in, tested on a node directly instead of through libxml2's
// evaluator, which allocates several objects for every node it tests. Private to xml/.
#pragma once

#include "xml/select/XPathSyntax.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace xml::select {

class Annotation;
class ElementIndex;

// Knows these forms, combined with "and", "or", not() and parentheses, and gives XPath 1.0's result for
// them exactly as libxml2 does:
//   a relative path of child, attribute, self, parent, ancestor and ancestor-or-self steps with name, *,
//   prefix:*, text(), node(), comment() and processing-instruction() tests and predicates of these forms
//   (true when it selects a node); such a path or count() of it compared with a string or a number
//   literal by = != < <= > >=; contains() and starts-with() of such a path or a string literal; boolean(),
//   true(), false(); and any expression whose value does not depend on the node (an absolute path, a
//   literal, a function of those: contextFree), evaluated by libxml2 once per selection.
// Everything else, numbers as predicates (positions), relative paths with "//" among them, is left to
// libxml2, as is a path that reaches nodes out of document order where that order matters (the first
// node of "b/.." or "ancestor::*" for contains()).
class FastPredicate {
public:
    // The predicates of a step, read through the tree's notes, which must outlive the result and which
    // this prepares for the document. None when one of them takes another form, names a prefix the
    // bindings do not bind, or when the document has a document type: then entity references can stand in
    // the string values, which this class does not expand.
    static std::optional<FastPredicate> prepare(const std::vector<ExprPtr>& predicates, Annotation& notes,
                                                _xmlDoc* doc);

    // Whether every predicate holds for the node as context (its position plays no part).
    bool holdsFor(const _xmlNode* node) const;
    // The nodes for which every predicate holds, in their order: many at once, on two cores, and where a
    // predicate looks down a path of element names, from the index's elements at its end upwards.
    std::vector<_xmlNode*> filter(const std::vector<_xmlNode*>& nodes, ElementIndex& index) const;

private:
    FastPredicate(const Annotation& notes, std::vector<const Expr*> conditions)
        : m_notes(&notes), m_conditions(std::move(conditions))
    {
    }
    const Annotation* m_notes;
    std::vector<const Expr*> m_conditions;  // as Annotation::condition() gives them
};

// The steps after a first step, "/b[c = 1]/@d" and the like, taken from each node as libxml2 takes them:
// child and attribute steps with the tests and predicates FastPredicate knows and with positions, "[1]",
// "[last()]", counted among the nodes of each context node; a "//" before a step without predicates.
class FastPath {
public:
    // The steps from `from` on; with `firstAsChild` the first of them is taken after "/" whatever stands
    // before it. None for any other form, and with a document type (see FastPredicate::prepare).
    static std::optional<FastPath> prepare(const std::vector<Step>& steps, std::size_t from, bool firstAsChild,
                                           Annotation& notes, _xmlDoc* doc);

    // Replaces the context nodes by what the steps select from them, in the order libxml2 collects it:
    // each step from every node the step before gave, in that order. Not sorted.
    void collect(std::vector<_xmlNode*>& nodes) const;

private:
    FastPath(const Annotation& notes, const std::vector<Step>& steps, std::size_t from, bool firstAsChild)
        : m_notes(&notes), m_steps(&steps), m_from(from), m_firstAsChild(firstAsChild)
    {
    }
    const Annotation* m_notes;
    const std::vector<Step>* m_steps;
    std::size_t m_from;
    bool m_firstAsChild;
};

}  // namespace xml::select
