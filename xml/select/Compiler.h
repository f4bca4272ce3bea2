// The model of Condition.h compiled from the syntax tree (XPathSyntax.h). A form it does not know throws
// Unsupported, and the whole selection goes to libxml2. Internal to xml/select/.
#pragma once

#include "xml/select/Bindings.h"
#include "xml/select/Condition.h"
#include "xml/select/XPathSyntax.h"

struct _xmlDoc;

namespace xml::fast {

struct Unsupported {};

// Number literals get the value libxml2 gives them, evaluated by libxml2 once.
class Compiler {
public:
    Compiler(_xmlDoc* doc, const select::Bindings* bindings) : m_doc(doc), m_bindings(bindings) {}

    // A predicate as a condition: true when it selects a node, or as its truth value.
    Condition predicate(const xpath::Expr& expr);
    // A step of the model; with `positions` its predicates may be positions ("[2]", "[last()]").
    Step step(const xpath::Step& written, bool positions);

    // What one expression compiles to: a condition, or a value that a comparison or function takes.
    struct Parsed;

private:
    Filter filter(const xpath::Expr& expr);
    Parsed compile(const xpath::Expr& expr);
    void gather(const xpath::Expr& expr, xpath::Expr::Kind kind, std::vector<Condition>& parts);
    Parsed comparison(const xpath::Expr& expr, Op op);
    Parsed functionCall(const xpath::Expr& expr);
    Path relativePath(const xpath::Expr& expr);
    NodeTest nodeTest(const xpath::NodeTest& written, Axis axis);
    const std::string* resolve(std::string_view prefix) const;
    double libxml2Number(std::string_view written) const;

    _xmlDoc* m_doc;
    const select::Bindings* m_bindings;
};

// Whether the document has no document type: with one, entity references can stand in the string values,
// which the evaluator does not expand.
bool withoutDocumentType(_xmlDoc* doc);

}  // namespace xml::fast
