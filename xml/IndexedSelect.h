// Selections through the element index (ElementIndex.h): an expression that starts with "//name", a
// comment() or a processing-instruction() step costs what it selects and tests, not a walk over the whole
// document. Internal to xml/.
#pragma once

#include "xml/XmlDocument.h"

#include <optional>
#include <string_view>

struct _xmlDoc;

namespace xml {

// The nodes the expression selects, as libxml2 selects them, when the index can find them. None for any
// other form and for every failure: the expression is then evaluated as before, which gives its message.
std::optional<NodeList> selectIndexed(_xmlDoc* doc, std::string_view expression, const Namespaces* bindings);

}  // namespace xml
