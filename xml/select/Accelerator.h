// The selection accelerator as the document service sees it: it decides how every selection is served,
// and is told of every edit of the tree. Behind it: the element index, the selections through it, the
// predicate evaluator and the thread of the other core. Private to xml/.
#pragma once

#include "xml/select/Bindings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct _xmlDoc;
struct _xmlNode;
struct _xmlXPathObject;

namespace xml::select {

class Annotation;
class ElementIndex;
class OtherCore;
struct Syntax;

// A node set as libxml2 returns it.
struct SelectionFree {
    void operator()(_xmlXPathObject* object) const noexcept;
};
using Selection = std::unique_ptr<_xmlXPathObject, SelectionFree>;

// How one selection is served, as the accelerator decides it.
struct Route {
    enum class Way {
        Index,          // found through the element index
        OwnEvaluation,  // found by a walk and the evaluator of the accelerator's own, without the index
        Libxml2,        // libxml2 evaluates `text`
    };
    Way way = Way::Libxml2;
    Selection found;   // Index, OwnEvaluation: the nodes, exactly libxml2's for the expression as written
    std::string text;  // Libxml2: the expression as written, or a form libxml2 walks faster (XPathRewrite.h)
    // Libxml2, with a faster form: libxml2 orders a text, comment or processing instruction by a
    // neighbouring element, which can put it before an element inside that neighbour. The order of such a
    // result depends on the order in which the nodes came, and the faster form brings them in another
    // order: where its result holds such nodes beside others, the expression as written decides.
    bool asWrittenForTexts = false;
};

// One per document, made with it and freed before it. One thread at a time, as the document.
class Accelerator {
public:
    explicit Accelerator(_xmlDoc* doc);
    ~Accelerator();
    Accelerator(const Accelerator&) = delete;
    Accelerator& operator=(const Accelerator&) = delete;

    // The nodes the expression selects, exactly as libxml2 evaluating it as written selects them, when
    // the accelerator can find them, and the way it found them; none for any other form and for every
    // failure, which libxml2 then reports.
    std::optional<Selection> find(const Syntax& syntax, Annotation& notes, const Bindings* bindings, Route::Way& way);

    // Before the node leaves the tree with everything below it (and is freed).
    void removing(_xmlNode* node);
    // After a new element without children was appended as the last child of an element or of the
    // document, with its namespace set.
    void appended(_xmlNode* element);
    // After a namespace declaration was added or changed: elements may have changed their namespace.
    void namespacesChanged();

    // The element index, made on first use; none where it cannot serve the document.
    ElementIndex* index();

private:
    _xmlDoc* m_doc;
    std::unique_ptr<ElementIndex> m_index;
    std::unique_ptr<OtherCore> m_otherCore;  // started by the first large piece of work, joined here
};

// The route of the expression on the document of `accelerator`; with none (a document without one) and
// for a text that is no expression by XPath 1.0's grammar, libxml2 serves it.
Route routeOf(std::string_view expression, const Bindings* bindings, Accelerator* accelerator);

// libxml2's evaluation of a text as the document service runs it: a failure is the service's to report,
// named by the expression as written.
using Evaluate = std::function<Selection(const std::string& text)>;

// The nodes along the route: those found, or libxml2's for its text, and where that is a faster form
// whose order can differ, libxml2's for the expression as written.
Selection follow(Route route, std::string_view expression, const Evaluate& libxml2);

}  // namespace xml::select
