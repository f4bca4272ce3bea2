// What the program reads from an expression's syntax tree (XPathSyntax.h): a form libxml2 walks faster,
// the path the element index serves, the prefixes it uses, its element names. Private to xml/.
#pragma once

#include "xml/select/XPathSyntax.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xml::select {

// The same node selection, written out from the tree (print()) so that libxml2 walks the tree once
// instead of first collecting every node of the document (or of each context node's subtree):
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
// Anything the parser cannot take comes back unchanged, as does every expression with nothing to gain.
// The result selects the same nodes in the same order.
std::string rewriteForSpeed(std::string_view expression);
std::string rewriteForSpeed(const Syntax& syntax);

// An expression that starts with "//": the steps of that first location path, the path the element index
// serves first (what it finds for each step: Annotation.h), whether the path is the whole expression, and
// whether anything after its first step walks whole subtrees ("//" or a descendant, following or
// preceding axis, also inside predicates). None for any other expression.
struct LeadingPath {
    const Expr* path = nullptr;  // the path in the tree
    std::span<const Step> steps;
    bool wholeExpression = false;
    bool restWalksSubtrees = false;
};
std::optional<LeadingPath> leadingPath(const Syntax& syntax);

// Whether a predicate keeps or drops each node whatever its position: boolean or node-set valued, without
// position(), last() or a function that might read them.
bool ignoresPosition(const Expr& predicate);

// Whether the expression has a node test that can select texts, comments or processing instructions.
bool mayHoldText(const Expr& expression);

// The first prefix the expression uses (in a name test, a function or a variable name) that `isBound`
// does not know; "xml" is always bound.
std::optional<std::string> unboundPrefix(const Syntax& syntax, const std::function<bool(std::string_view)>& isBound);

// The expression as written, with each name test that names elements without a prefix ("order",
// "child::order", "ancestor::order") replaced by what `replace` makes of the name. Names of attributes and namespace nodes,
// prefixed names, "*" and node type tests stay. None when the text cannot be parsed completely or holds no
// such name test.
std::optional<std::string>
replaceElementNamesWithoutPrefix(std::string_view expression,
                                 const std::function<std::string(std::string_view)>& replace);

}  // namespace xml::select
