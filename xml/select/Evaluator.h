// Predicates and paths of the syntax tree evaluated on a node, as libxml2 evaluates them:
// - A node's string value is xmlNodeGetContent's: the text and CDATA below an element (entity references
//   are excluded with the document type), an attribute's text, the content of a text, comment or
//   processing instruction; the document's is its root element's.
// - path = 'text': some selected node's string value is the text; path != 'text': some node's is not.
// - path = number: some node's string value, read as a number by xmlXPathStringEvalNumber, equals it;
//   path != number: some node's number differs from it or is NaN.
// - path < number (and <=, >, >=): some node's number compares so; a text literal is read as a number.
//   A literal on the left compares the other way round.
// - count(path) compares as a number, each node counted once; = and != with a text literal read it as a
//   number too.
// - contains() and starts-with() take the string value of the path's first node in document order, or
//   "" when it selects none; a needle "" is found in every text.
// Private to xml/.
#pragma once

#include "xml/select/Annotation.h"

#include <string>
#include <vector>

namespace xml::select {

// Reads the syntax tree through its notes (Annotation.h), which prepare() made ready for the document.
class Evaluator {
public:
    explicit Evaluator(const Annotation& notes) : m_exprs(notes.exprNotes()), m_steps(notes.stepNotes()) {}

    // Whether a predicate the notes can take as a condition holds for the node as context.
    bool holds(const Expr& condition, const xmlNode* context);

    // libxml2's way with a path of child and attribute steps, steps[from] onwards: each step from every
    // node the step before it gave, in that order, its predicates and positions applied per context node.
    // A step after "//" (but the first, with `firstAsChild`) is the descendant axis.
    void collect(const std::vector<Step>& steps, std::size_t from, bool firstAsChild, std::vector<xmlNodePtr>& nodes);

    // xmlNodeGetContent without the copy where the node holds its text in one piece.
    static const char* stringValue(const xmlNode* node, std::string& scratch);
    // Whether a node's string value compares so with the value, as libxml2 compares a node of a set.
    static bool valueHolds(const char* value, Op op, const Value& right);

private:
    void collectStep(const Step& step, bool descendant, const std::vector<xmlNodePtr>& nodes, std::size_t begin,
                     std::size_t end, std::vector<xmlNodePtr>& next);
    template <typename Found>
    bool visit(const Expr& path, std::size_t index, const xmlNode* context, const Found& found);
    const char* textOf(const Expr& value, const xmlNode* context, std::string& scratch);
    bool compare(const ExprNote& condition, const xmlNode* context);
    [[gnu::noinline]] bool findsText(const ExprNote& condition, const xmlNode* context);
    static bool compareNumbers(double a, Op op, double b);
    static double numberOf(const char* text);

    const ExprNote& of(const Expr& expr) const { return m_exprs[expr.id]; }
    const StepNote& of(const Step& step) const { return m_steps[step.id]; }

    // The annotation's notes, read for every node tested: one load less than through the annotation.
    const ExprNote* m_exprs;
    const StepNote* m_steps;
};

}  // namespace xml::select
