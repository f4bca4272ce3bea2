// The one reading of XPath: expression text in, the tree out, written back in a form that shows every
// axis, node test, predicate and operator; and what the program reads from that tree.
#include "xml/select/XPathSyntax.h"
#include "xml/select/XPathRewrite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using xml::select::Axis;
using xml::select::Expr;
using xml::select::NodeTest;
using xml::select::Step;

// Gives the full XPath spelling of an axis, so that abbreviated steps such as "@n" and ".." show
// the axis they were read as. The switch has no default label; the "?" after it is reached only by
// a value that matches none of the enumerators listed.
const char* axisName(Axis axis)
{
    switch (axis) {
    case Axis::Ancestor: return "ancestor";
    case Axis::AncestorOrSelf: return "ancestor-or-self";
    case Axis::Attribute: return "attribute";
    case Axis::Child: return "child";
    case Axis::Descendant: return "descendant";
    case Axis::DescendantOrSelf: return "descendant-or-self";
    case Axis::Following: return "following";
    case Axis::FollowingSibling: return "following-sibling";
    case Axis::Namespace: return "namespace";
    case Axis::Parent: return "parent";
    case Axis::Preceding: return "preceding";
    case Axis::PrecedingSibling: return "preceding-sibling";
    case Axis::Self: return "self";
    }
    return "?";
}

// Declared ahead because the functions call each other: an expression writes its steps, and a step
// writes its predicates, which are expressions again.
std::string written(const Expr& expr);

// The parts one after another, each appended: never a text put in front of another one.
template <typename... Parts>
std::string joined(const Parts&... parts)
{
    // The fold below expands to ((text += first) += second) and so on, so the parts land from left
    // to right. Strings, string views and literals can be mixed, since std::string appends each of
    // them.
    std::string text;
    (text += ... += parts);
    return text;
}

std::string written(const NodeTest& test)
{
    switch (test.kind) {
    case NodeTest::Kind::Name:
        // An empty prefix means the name was written without one. The ":" is added only for a real
        // prefix, so "a" and "z:a" stay distinct in the expected trees.
        return test.prefix.empty() ? std::string(test.local) : joined(test.prefix, ":", test.local);
    case NodeTest::Kind::Any: return "*";
    case NodeTest::Kind::AnyInPrefix: return joined(test.prefix, ":*");
    case NodeTest::Kind::Text: return "text()";
    case NodeTest::Kind::Node: return "node()";
    case NodeTest::Kind::Comment: return "comment()";
    case NodeTest::Kind::ProcessingInstruction:
        // The target is optional: a test without one is written with empty parentheses. A target
        // comes out in single quotes, whichever quotes the expression used.
        return test.target ? joined("processing-instruction('", *test.target, "')") : "processing-instruction()";
    }
    return "?";
}

std::string written(const std::vector<Step>& steps, bool absolute)
{
    // A leading "/" is written for an absolute path unless its first step brings its own "//",
    // which would otherwise give "///". An absolute path without steps is the document itself and
    // comes out as "/".
    std::string text = absolute && (steps.empty() || !steps.front().afterDoubleSlash) ? "/" : "";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // The double slash is a mark on the step behind it, not a step of its own. For "//a/b" the
        // first step gives "//child::a" and the second "/child::b"; the first step of a relative
        // path gets no separator.
        if (step.afterDoubleSlash)
            text += "//";
        else if (i > 0)
            text += "/";
        text += joined(axisName(step.axis), "::", written(step.test));
        for (const auto& predicate : step.predicates)
            text += joined("[", written(*predicate), "]");
    }
    return text;
}

std::string written(const Expr& expr)
{
    switch (expr.kind) {
    case Expr::Kind::Negate: return joined("(- ", written(*expr.operands[0]), ")");
    case Expr::Kind::Path: return written(expr.steps, expr.absolute);
    // A filter is a primary expression followed by predicates, steps or both. The wrapper
    // "filter(...)" shows which predicates belong to the primary expression and which to a step
    // after it.
    case Expr::Kind::Filter: {
        std::string text = joined("filter(", written(*expr.operands[0]), ")");
        for (const auto& predicate : expr.predicates)
            text += joined("[", written(*predicate), "]");
        // The steps are written as relative, so the slash in front of the first one has to come
        // from here, unless that step carries "//". "(//a)[1]/b" thus ends in "[1]/child::b",
        // while "$v//b" ends in ")//child::b".
        if (!expr.steps.empty())
            text += joined(expr.steps.front().afterDoubleSlash ? "" : "/", written(expr.steps, false));
        return text;
    }
    case Expr::Kind::Literal: return joined("'", expr.text, "'");
    case Expr::Kind::Number: return std::string(expr.text);
    case Expr::Kind::Variable: return joined("$", expr.text);
    // Parentheses are a node of their own in the tree, so "(//a)[1]" and "//a[1]" give different
    // texts.
    case Expr::Kind::Group: return joined("(group ", written(*expr.operands[0]), ")");
    case Expr::Kind::Function: {
        std::string text = std::string(expr.text) + "(";
        for (std::size_t i = 0; i < expr.operands.size(); ++i)
            text += joined(i ? ", " : "", written(*expr.operands[i]));
        return text + ")";
    }
    // The remaining kinds are binary operators, found by kind in the parser's own table. Operator
    // first and operands in parentheses make precedence visible: "1 + 2 * 3" becomes "(+ 1 (* 2
    // 3))".
    default:
        for (const xml::select::BinaryOperator& op : xml::select::kBinaryOperators)
            if (op.kind == expr.kind)
                return joined("(", op.spelling, " ", written(*expr.operands[0]), " ", written(*expr.operands[1]), ")");
        return "?";
    }
}

// Parses and writes in one go. A text that is refused by the parser gives an empty optional, which
// the tests compare with the nullptr of their tables.
std::optional<std::string> tree(const char* text)
{
    const std::optional<xml::select::Syntax> syntax = xml::select::parse(text);
    return syntax ? std::optional<std::string>(written(*syntax->root)) : std::nullopt;
}

TEST(XPathSyntax, ReadsEveryAxisTestAndPredicate)
{
    struct Case {
        const char* text;
        const char* tree;  // nullptr: no expression
    };
    // The expected trees spell out what was abbreviated: in "b/.." the ".." becomes
    // "parent::node()", and "." becomes "self::node()". In "div div div" only the middle word is
    // the operator, because a name at the start of an operand is a name test.
    const Case cases[] = {
        // Upward steps under count() and in comparisons.
        {"//a[count(b/..) = 1]", "//child::a[(= count(child::b/parent::node()) 1)]"},
        {"//a[count(parent::*) > count(ancestor::x)]", "//child::a[(> count(parent::*) count(ancestor::x))]"},
        {"//a[sum(*/../@n) = 2]", "//child::a[(= sum(child::*/parent::node()/attribute::n) 2)]"},
        // Namespace wildcards on every axis, and names with and without prefix.
        {"//@p:*", "//attribute::p:*"},
        {"//attribute::p:*[. = 1]", "//attribute::p:*[(= self::node() 1)]"},
        {"child::p:*/z:a/@b", "child::p:*/child::z:a/attribute::b"},
        {"//namespace::x", "//namespace::x"},
        // Absolute paths inside predicates: the outer path goes on after them.
        {"//a[//b]/c", "//child::a[//child::b]/child::c"},
        {"//a[/r/b][/]", "//child::a[/child::r/child::b][/]"},
        {"/", "/"},
        // Operators, their order and their operands.
        {"1 + 2 * 3 - -4", "(- (+ 1 (* 2 3)) (- 4))"},
        {"a or b and c = 'x'", "(or child::a (and child::b (= child::c 'x')))"},
        {"div div div", "(div child::div child::div)"},
        {"a | b | //c", "(| (| child::a child::b) //child::c)"},
        {"(//a)[1]/b", "filter((group //child::a))[1]/child::b"},
        {"$v//b", "filter($v)//child::b"},
        {"id('x')/@n", "filter(id('x'))/attribute::n"},
        {"processing-instruction('t')[last()]", "child::processing-instruction('t')[last()]"},
        {"ext:f(., text(), comment())", "ext:f(self::node(), child::text(), child::comment())"},
        {" // a [ @n ] ", "//child::a[attribute::n]"},
        // No expression: the whole text goes to libxml2 as written.
        {"//z:a[", nullptr},
        {"count(//z:a", nullptr},
        {"//a]", nullptr},
        {"", nullptr},
        {"a::b", nullptr},
        {"//a!", nullptr},
        {"f(", nullptr},
        {"//a[b]/[c]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tree(c.text), c.tree ? std::optional<std::string>(c.tree) : std::nullopt);
        // Written out from the tree, the expression reads back as the same tree.
        if (const std::optional<xml::select::Syntax> syntax = xml::select::parse(c.text)) {
            // The printed form need not equal the input, since spaces and quotes may differ; what
            // has to agree is the tree read from it.
            const std::string printed = xml::select::print(*syntax->root);
            EXPECT_EQ(tree(printed.c_str()), c.tree) << printed;
        }
    }
}

TEST(XPathSyntax, PrintsTheTreeAsLibxml2ReadsIt)
{
    struct Case {
        const char* text;
        const char* printed;
    };
    // Abbreviated and long axes both come back as they were written, while spacing is normalized.
    // A literal is put in the quotes it does not contain. In "1-- -2" the first minus subtracts
    // and the other two negate, hence "1 - --2"; "a-b" stays one name, because "-" is a name
    // character.
    const Case cases[] = {
        {" // a [ @n ] ", "//a[@n]"},
        {"./..//.", "./..//."},
        {"attribute::n | @m | child::x | self::node()", "attribute::n | @m | child::x | self::node()"},
        {"\"it's\" = 'say \"x\"'", "\"it's\" = 'say \"x\"'"},
        {"concat('a\"b', \"c'd\")", "concat('a\"b', \"c'd\")"},
        {"processing-instruction(\"t\")", "processing-instruction('t')"},
        {"1-- -2", "1 - --2"},
        {"a-b - c div(d)mod -e", "a-b - c div (d) mod -e"},
        {"(//a)[1]//b/p:*/@p:c", "(//a)[1]//b/p:*/@p:c"},
        {"$p:v[1]/x | f:g()", "$p:v[1]/x | f:g()"},
        {"/", "/"},
        {"//a[/]", "//a[/]"},
    };
    for (const Case& c : cases) {
        const std::optional<xml::select::Syntax> syntax = xml::select::parse(c.text);
        ASSERT_TRUE(syntax) << c.text;
        EXPECT_EQ(xml::select::print(*syntax->root), c.printed) << c.text;
    }
}

TEST(XPathSyntax, LeavesNestingBeyondItsLimitsToLibxml2)
{
    // 5000 nested parentheses must be refused and 50, further down, accepted; the exact limit
    // between them is left open.
    const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
    EXPECT_FALSE(xml::select::parse(deep));
    const std::string fine = std::string(50, '(') + "1" + std::string(50, ')');
    EXPECT_TRUE(xml::select::parse(fine));
    // A long chain of operators nests just as deep in the tree.
    std::string chain = "1";
    // The operators associate to the left, so each " + 1" puts the whole chain so far one level
    // deeper: 100000 of them make a tree 100000 levels deep without a single parenthesis.
    for (int i = 0; i < 100000; ++i)
        chain += " + 1";
    EXPECT_FALSE(xml::select::parse(chain));
    // Each link is four characters long, so the cut leaves the first "1" and exactly 100
    // additions, which is still a complete expression.
    EXPECT_TRUE(xml::select::parse(chain.substr(0, 1 + 4 * 100)));
}

TEST(XPathSyntax, LeadingPathIsThePathTheExpressionStartsWith)
{
    struct Case {
        const char* text;
        int steps;  // -1: none
        bool whole;
        // True when something after the first step searches whole subtrees: a later "//", a
        // descendant axis or another "//" path in a union. The opening "//" does not count, nor
        // does one inside a predicate, as "//a[.//b]" shows.
        bool restWalksSubtrees;
    };
    // A leading path is found only where the text opens with "//": "/a//b", "a//b" and the
    // parenthesized "(//a)[1]" have none. In "//a | //b" the path is the first operand, one step
    // long and not the whole expression.
    const Case cases[] = {
        {"//a[//b]/c", 2, true, false}, {"//a/b//c", 3, true, true},          {"//a | //b", 1, false, true},
        {"//a[.//b]", 1, true, false},  {"//a/descendant::b", 2, true, true}, {"//a = 1", 1, false, false},
        {"/a//b", -1, false, false},    {"(//a)[1]", -1, false, false},       {"a//b", -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<xml::select::Syntax> syntax = xml::select::parse(c.text);
        ASSERT_TRUE(syntax);
        const std::optional<xml::select::LeadingPath> path = xml::select::leadingPath(*syntax);
        ASSERT_EQ(path.has_value(), c.steps >= 0);
        // Without a path there is nothing more to compare, and the reads below would use an empty
        // optional.
        if (!path)
            continue;
        EXPECT_EQ(static_cast<int>(path->steps.size()), c.steps);
        EXPECT_EQ(path->wholeExpression, c.whole);
        EXPECT_EQ(path->restWalksSubtrees, c.restWalksSubtrees);
    }
}

TEST(XPathSyntax, NamesTheFirstUnboundPrefix)
{
    struct Case {
        const char* text;
        const char* unbound;  // nullptr: none
    };
    // The first prefix in the order of the text is reported, so "$q:v = z:f()" names "q".
    // Variables, functions, attributes and wildcards all count, string literals do not. "xml"
    // passes although the callback below denies it, because XML itself binds that prefix.
    const Case cases[] = {
        {"//p:a[@z:b]", "z"},
        {"//a[$q:v = z:f()]", "q"},
        {"//p:*|//xml:a", nullptr},
        {"//a['z:b' = \"q:c\"]", nullptr},
        {"//@z:*", "z"},
        {"//q:a/ancestor::z:b", "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<xml::select::Syntax> syntax = xml::select::parse(c.text);
        ASSERT_TRUE(syntax);
        const std::optional<std::string> found =
            xml::select::unboundPrefix(*syntax, [](std::string_view prefix) { return prefix == "p"; });
        EXPECT_EQ(found, c.unbound ? std::optional<std::string>(c.unbound) : std::nullopt);
    }
}

}  // namespace
