// The one reading of an XPath 1.0 expression: the tokens (XPathTokens.h) parsed into a small typed syntax
// tree. Everything that looks into an expression reads this tree: the rewrite for speed, the path the
// element index serves, the annotation the evaluator reads (Annotation.h), the prefix check and the rule
// report's name replacement; and every text the program hands libxml2 in place of the one written is
// written out from it (print()).
// Private to xml/.
#pragma once

#include "xml/select/XPathTokens.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xml::select {

enum class Axis {
    Ancestor,
    AncestorOrSelf,
    Attribute,
    Child,
    Descendant,
    DescendantOrSelf,
    Following,
    FollowingSibling,
    Namespace,
    Parent,
    Preceding,
    PrecedingSibling,
    Self,
};

struct NodeTest {
    enum class Kind {
        Name,         // a QName: prefix (maybe empty) and local name
        Any,          // "*"
        AnyInPrefix,  // "prefix:*": every name in that prefix's namespace
        Text,
        Node,
        Comment,
        ProcessingInstruction,
    };
    Kind kind = Kind::Any;
    std::string_view prefix;            // Name, AnyInPrefix
    std::string_view local;             // Name
    std::optional<std::string> target;  // ProcessingInstruction: the literal's text, when one is given
    bool isName() const { return kind == Kind::Name || kind == Kind::Any || kind == Kind::AnyInPrefix; }
};

enum class Type { Boolean, Number, String, NodeSet, Unknown };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Step {
    Axis axis = Axis::Child;
    bool axisWritten = false;       // "name::" stands before the test
    bool abbreviated = false;       // "." or ".."
    bool afterDoubleSlash = false;  // "//" stands before the step (descendant-or-self::node()/ in between)
    NodeTest test;
    std::vector<ExprPtr> predicates;
    std::size_t id = 0;  // its number in the tree, from 0 on (Syntax::steps)
    // Offsets in the text: the step's start, the end of its node test and of its last predicate.
    std::size_t begin = 0;
    std::size_t testEnd = 0;
    std::size_t end = 0;

    bool isDownward() const
    {
        return axis == Axis::Child || axis == Axis::Attribute || axis == Axis::Descendant ||
               axis == Axis::DescendantOrSelf;
    }
    bool isUpward() const { return axis == Axis::Parent || axis == Axis::Ancestor || axis == Axis::AncestorOrSelf; }
};

struct Expr {
    enum class Kind {
        Or,
        And,
        Equal,
        NotEqual,
        Less,
        LessEqual,
        Greater,
        GreaterEqual,
        Add,
        Subtract,
        Multiply,
        Divide,
        Modulo,
        Negate,
        Union,
        Path,    // a location path: absolute or relative, its steps
        Filter,  // a primary expression with predicates and the steps after it
        Literal,
        Number,
        Variable,
        Function,
        Group,  // Group: "(expr)"
    };
    Kind kind = Kind::Literal;
    Type type = Type::Unknown;
    std::vector<ExprPtr> operands;    // operators, a function's arguments, Group and Filter: the primary first
    std::vector<ExprPtr> predicates;  // Filter: after the primary
    bool absolute = false;            // Path: starts at the root
    std::vector<Step> steps;          // Path, Filter: the steps
    std::string_view text;            // Literal: without quotes; Number, Variable (without "$"), Function: the name
    std::size_t id = 0;               // its number in the tree, from 0 on (Syntax::exprs)
    std::size_t begin = 0;
    std::size_t end = 0;

    bool isComparison() const { return kind >= Kind::Equal && kind <= Kind::GreaterEqual; }
};

// XPath 1.0's binary operators: how each is written, the expression it makes and the type that has, and
// how tightly it binds: level 0 loosest, the operators of one level grouped from left to right. Unary
// minus binds tighter than all but "|".
struct BinaryOperator {
    std::string_view spelling;
    Expr::Kind kind;
    Type type;
    int level;
};
inline constexpr int kUnionLevel = 6;
inline constexpr BinaryOperator kBinaryOperators[] = {
    {"or", Expr::Kind::Or, Type::Boolean, 0},     {"and", Expr::Kind::And, Type::Boolean, 1},
    {"=", Expr::Kind::Equal, Type::Boolean, 2},   {"!=", Expr::Kind::NotEqual, Type::Boolean, 2},
    {"<", Expr::Kind::Less, Type::Boolean, 3},    {"<=", Expr::Kind::LessEqual, Type::Boolean, 3},
    {">", Expr::Kind::Greater, Type::Boolean, 3}, {">=", Expr::Kind::GreaterEqual, Type::Boolean, 3},
    {"+", Expr::Kind::Add, Type::Number, 4},      {"-", Expr::Kind::Subtract, Type::Number, 4},
    {"*", Expr::Kind::Multiply, Type::Number, 5}, {"div", Expr::Kind::Divide, Type::Number, 5},
    {"mod", Expr::Kind::Modulo, Type::Number, 5}, {"|", Expr::Kind::Union, Type::NodeSet, kUnionLevel},
};

// The parsed expression: its text and tree. The tree's views point into the text, which the caller keeps
// alive.
struct Syntax {
    std::string_view text;
    ExprPtr root;
    std::size_t exprs = 0;  // how many expressions and steps the tree holds, numbered from 0 on
    std::size_t steps = 0;
};

// The tree of a complete expression; none for text that is no XPath 1.0 expression by its grammar (a
// form libxml2 might still take, such as an unknown axis, is none too, and goes to libxml2 as written).
std::optional<Syntax> parse(std::string_view text);

// Calls `visit` for every expression of the tree, outer ones first, predicates included.
void forEachExpr(const Expr& expr, const std::function<void(const Expr&)>& visit);
// Calls `visit` for every step of the tree, in text order.
void forEachStep(const Expr& expr, const std::function<void(const Step&)>& visit);

// The expression written out from its tree, as libxml2 reads it again: every parenthesis and abbreviation
// as it stands in the tree, a blank around each binary operator and after each comma, each literal in the
// quotes its text allows. `step` may give what stands instead of a whole step (its "/" or "//" and its
// predicates included), `lead` what stands before its node test instead of its "/" or "//" and its axis
// (firstOfAbsolute: the first step of an absolute path), `test` the node test itself.
struct PrintHooks {
    std::function<std::optional<std::string>(const Step&)> step;
    std::function<std::optional<std::string>(const Step&, bool firstOfAbsolute)> lead;
    std::function<std::optional<std::string>(const Step&)> test;
};
std::string print(const Expr& expr, const PrintHooks& hooks = {});

// Whether the function is one of XPath 1.0's core library, and the type it returns.
Type functionType(std::string_view name);

// Whether the expression has the same value for every context node and position: made of literals,
// numbers, variables, absolute paths and core functions of those (what a predicate inside an absolute
// path reads is that path's business). A relative path, position(), last(), lang(), a function that reads
// the context node when called without arguments and any function outside the core library depend on it.
bool contextFree(const Expr& expr);

}  // namespace xml::select
