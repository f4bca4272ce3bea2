// The model of Condition.h compiled from the syntax tree (XPathSyntax.h). A form it does not know compiles
// to nothing, and the whole selection goes to libxml2. Private to xml/.
#pragma once

#include "xml/select/Bindings.h"
#include "xml/select/Condition.h"
#include "xml/select/XPathSyntax.h"

#include <optional>
#include <string_view>

struct _xmlDoc;
struct _xmlXPathContext;

namespace xml::select {

// An expression whose value does not depend on the node it is tested on (contextFree: a literal,
// a number, an absolute path, a function of those) is evaluated by libxml2 once, when it is compiled, and
// becomes a constant of the model: a selection evaluates "//a[//b = 'x']" once, not once for every a.
class Compiler {
public:
    Compiler(_xmlDoc* doc, const Bindings* bindings, std::string_view text)
        : m_doc(doc), m_bindings(bindings), m_text(text)
    {
    }
    ~Compiler();
    Compiler(const Compiler&) = delete;
    Compiler& operator=(const Compiler&) = delete;

    // A predicate as a condition: true when it selects a node, or as its truth value. None for a form the
    // model does not know, here and below.
    std::optional<Condition> predicate(const Expr& expr);
    // A step of the model; with `positions` its predicates may be positions ("[2]", "[last()]").
    std::optional<CompiledStep> step(const Step& written, bool positions);

    // What one expression compiles to: a condition, or a value that a comparison or function takes.
    struct Parsed;

private:
    std::optional<Filter> filter(const Expr& expr);
    std::optional<Parsed> compile(const Expr& expr);
    bool gather(const Expr& expr, Expr::Kind kind, std::vector<Condition>& parts);
    std::optional<Parsed> comparison(const Expr& expr, Op op);
    std::optional<Parsed> functionCall(const Expr& expr);
    std::optional<CompiledPath> relativePath(const Expr& expr);
    std::optional<CompiledNodeTest> nodeTest(const NodeTest& written, CompiledAxis axis);
    std::optional<Parsed> once(const Expr& expr);

    _xmlDoc* m_doc;
    const Bindings* m_bindings;
    std::string_view m_text;                // the whole expression, which the tree's offsets point into
    _xmlXPathContext* m_context = nullptr;  // for what is evaluated once, made on first use
};

// Whether the document has no document type: with one, entity references can stand in the string values,
// which the evaluator does not expand.
bool withoutDocumentType(_xmlDoc* doc);

}  // namespace xml::select
