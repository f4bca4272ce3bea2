// Rewrites an XPath 1.0 expression into an equivalent one that libxml2 evaluates faster.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace xml {

// The same node selection written so that libxml2 walks the tree once instead of first collecting every
// node of the document (or of each context node's subtree):
//
//   X//step[p]...  ->  X/descendant::step[p]...   for a child step (a name, *, prefix:* or text()) whose
//                                                  predicates are all boolean or node-set valued and use
//                                                  neither position() nor last() nor any function outside
//                                                  the core library;
//   X//@name...    ->  X/descendant-or-self::*/@name...   (only elements carry attributes; the positions
//                                                  inside the attribute step stay per element), and
//                                                  "//@name" at the start of a path -> "/descendant::*/@name".
//
// comment(), processing-instruction() and node() after "//" are left alone: libxml2's descendant axis
// walks into a document type whose internal subset starts with anything but an entity, and finds the
// comments and processing instructions there, which "//" does not; and it orders the top-level nodes of a
// node() selection differently. Elements and text never stand in a document type.
//
// A step without predicates is left alone: libxml2 already shortens it, and an expression without "[",
// "(", "@" and "::" takes libxml2's streaming path, which any rewrite would lose.
// Anything the function cannot parse completely comes back unchanged, as does every expression with
// nothing to gain. The result selects the same nodes in the same order.
std::string rewriteForSpeed(std::string_view expression);

// The expression with each name test that names elements without a prefix ("order", "child::order",
// "ancestor::order") replaced by what `replace` makes of the name. Names of attributes and namespace nodes,
// prefixed names, "*" and node type tests stay. None when the text cannot be parsed completely or holds no
// such name test.
std::optional<std::string> replaceUnprefixedElementNames(std::string_view expression,
                                                          const std::function<std::string(std::string_view)>& replace);

}  // namespace xml
