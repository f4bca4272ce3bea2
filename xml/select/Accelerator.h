// The selection accelerator as the document service sees it: asked first for every selection, and told
// of every edit of the tree. Behind it: the element index, the selections through it, the predicate
// evaluator and the thread of the other core. Private to xml/.
#pragma once

#include "xml/select/Bindings.h"

#include <memory>
#include <optional>

struct _xmlDoc;
struct _xmlNode;
struct _xmlXPathObject;

namespace xml::select {

class ElementIndex;
class OtherCore;
struct Syntax;

// A node set as libxml2 returns it.
struct SelectionFree {
    void operator()(_xmlXPathObject* object) const noexcept;
};
using Selection = std::unique_ptr<_xmlXPathObject, SelectionFree>;

// One per document, made with it and freed before it. One thread at a time, as the document.
class Accelerator {
public:
    explicit Accelerator(_xmlDoc* doc);
    ~Accelerator();
    Accelerator(const Accelerator&) = delete;
    Accelerator& operator=(const Accelerator&) = delete;

    // The nodes the expression selects, exactly as libxml2 evaluating it as written selects them, when
    // the accelerator can find them; none for any other form and for every failure, which libxml2 then
    // reports.
    std::optional<Selection> select(const Syntax& syntax, const Bindings* bindings);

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

}  // namespace xml::select
