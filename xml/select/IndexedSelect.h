// Selections through the element index (ElementIndex.h): an expression that starts with "//name", a
// comment() or a processing-instruction() step costs what it selects and tests, not a walk over the whole
// document. Private to xml/.
#pragma once

#include "xml/select/Accelerator.h"
#include "xml/select/Bindings.h"
#include "xml/select/XPathSyntax.h"

#include <functional>
#include <optional>

struct _xmlDoc;

namespace xml::select {

class Annotation;
class ElementIndex;

// The nodes the expression selects, as libxml2 selects them, when the index can find them; `way` tells
// whether they came through the index or from a walk of the accelerator's own ("//*[p]", "//@name"). None
// for any other form and for every failure: the expression then goes to libxml2, which gives its message.
// `notes` are the tree's (Annotation.h); `indexOf` gives the document's index, made on first use, or none.
std::optional<Selection> selectIndexed(_xmlDoc* doc, const Syntax& syntax, Annotation& notes, const Bindings* bindings,
                                       const std::function<ElementIndex*()>& indexOf, Route::Way& way);

}  // namespace xml::select
