#include "xml/select/XPathRewrite.h"
#include "support/RandomDocument.h"
#include "xml/XmlDocument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

xml::ThreadSetup quiet;

// ---- What the rewrite does to single expressions ----

struct RewriteCase {
    const char* expression;
    const char* expected;  // nullptr: stays as written
};

const RewriteCase kRewrites[] = {
    // The first step and later steps with boolean or node-set predicates.
    {"//order[@status='neu']/note", "/descendant::order[@status = 'neu']/note"},
    {"//group[@region='R3']//order[@status='neu']",
     "/descendant::group[@region = 'R3']/descendant::order[@status = 'neu']"},
    {"//a[@n]", "/descendant::a[@n]"},
    {"//a[(@n)]", "/descendant::a[(@n)]"},
    {"//a[b and c or not(d)]", "/descendant::a[b and c or not(d)]"},
    {"//a[contains(., 'x')][starts-with(@n, '1')]", "/descendant::a[contains(., 'x')][starts-with(@n, '1')]"},
    {"//a[b[1]]", "/descendant::a[b[1]]"},
    {"//a[b[last()] = 'x']", "/descendant::a[b[last()] = 'x']"},
    {"//a[b | c]", "/descendant::a[b | c]"},
    {"//a[id('i1')]", "/descendant::a[id('i1')]"},
    {"//*[@n > 1]", "/descendant::*[@n > 1]"},
    {"//text()[. = 'DE']", "/descendant::text()[. = 'DE']"},
    {"//child::a[b]", "/descendant::a[b]"},
    {"// a [b]", "/descendant::a[b]"},
    {"//div[div]", "/descendant::div[div]"},
    {"//a[. = '//x']", "/descendant::a[. = '//x']"},
    {"//a[b] | //c[@n]", "/descendant::a[b] | /descendant::c[@n]"},
    {"id('i1')//a[b]", "id('i1')/descendant::a[b]"},
    {"//a[.//b[@n]]/c", "/descendant::a[./descendant::b[@n]]/c"},
    {"//geprüft[@n]", "/descendant::geprüft[@n]"},
    // Attributes: only elements carry them.
    {"//@n", "/descendant::*/@n"},
    {"//@*[1]", "/descendant::*/@*[1]"},
    {"//a//@n", "//a/descendant-or-self::*/@n"},
    // Left alone: position, numbers, strings, unknown functions, variables, other axes and node tests.
    {"//a[1]", nullptr},
    {"//a[last()]", nullptr},
    {"//a[position() > 1]", nullptr},
    {"//a[count(b) = last()]", nullptr},
    {"//a[(1)]", nullptr},
    {"//a[-1]", nullptr},
    {"//a[@n + 0]", nullptr},
    {"//a[count(b)]", nullptr},
    {"//a[string(b)]", nullptr},
    {"//a[$v]", nullptr},
    {"//a[ext:f() = 1]", nullptr},
    {"//a[b][1]", nullptr},
    {"//self::a[b]", nullptr},
    {"//comment()[. = 'x']", nullptr},
    {"//processing-instruction('p')[. = 'x']", nullptr},
    {"//node()[self::a]", nullptr},
    {"(//a)[1]", nullptr},
    // Nothing to gain: libxml2 shortens these itself or streams them.
    {"//a", nullptr},
    {"//a//b", nullptr},
    {"//a/b[c]", nullptr},
    {"/r/a[b]", nullptr},
    // Not parsed completely: as written.
    {"//a[", nullptr},
    {"//a[b]]", nullptr},
    {"//a[b = 'x]", nullptr},
    {"//a[b]!", nullptr},
    {"", nullptr},
};

TEST(XPathRewrite, RewritesOnlyWhatItCanProve)
{
    for (const RewriteCase& c : kRewrites)
        EXPECT_EQ(xml::select::rewriteForSpeed(c.expression), c.expected ? c.expected : c.expression) << c.expression;
}

// ---- Element names without prefix ----

TEST(XPathRewrite, ReplacesOnlyUnprefixedElementNames)
{
    struct Case {
        const char* expression;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {"//kunde[@status='alt']", "//L(kunde)[@status='alt']"},
        {"/kunden/kunde/name/text()", "/L(kunden)/L(kunde)/L(name)/text()"},
        {"//a[b = 'c d' and @e]//f", "//L(a)[L(b) = 'c d' and @e]//L(f)"},
        {"child::a/ancestor::b | self::c", "child::L(a)/ancestor::L(b) | self::L(c)"},
        {"count(a) > string-length(b)", "count(L(a)) > string-length(L(b))"},
        {"//div[div mod 2]", "//L(div)[L(div) mod 2]"},
        {"//o:a[b]/@c", "//o:a[L(b)]/@c"},
        // Attributes, namespace nodes, prefixed names, "*" and node type tests keep their meaning.
        {"//@id | //*/namespace::x | //o:a/attribute::b | //comment() | //node()", nullptr},
        {"//a[", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> result = xml::replaceUnprefixedElementNames(
            c.expression, [](std::string_view name) { return "L(" + std::string(name) + ")"; });
        EXPECT_EQ(result, c.expected ? std::optional<std::string>(c.expected) : std::nullopt) << c.expression;
    }
}

// ---- Differential: the original and the rewritten expression select the same nodes in the same order ----

using testsupport::Random;

// Documents with elements a to d, attributes of numbers and of text with "//", texts of numbers,
// comments, processing instructions, CDATA, and, when asked, a document type with an ID attribute,
// entities, comments and processing instructions of its own (in two orders), and references to the entities.
enum class Doctype { None, DeclarationsFirst, EntitiesFirst };

std::string randomDocument(Random& random, Doctype doctype, int& nextId)
{
    static const char* const kNames[] = {"a", "b", "c", "d"};
    static const char* const kTexts[] = {"1", "2", "DE", "x//y", "x", "text", "  "};
    static const char* const kValues[] = {"0", "1", "2", "3", "x", "//"};
    std::string text = "<?xml version=\"1.0\"?>\n";
    // The descendant axis walks into a document type that opens with anything but an entity.
    if (doctype == Doctype::DeclarationsFirst)
        text += "<!DOCTYPE r [\n<!ATTLIST a id ID #IMPLIED>\n<!ENTITY e \"ent\">\n<!-- dtd -->\n"
                "<!ENTITY m \"<b n='9'>x</b>\">\n<?dtd x?>\n]>\n";
    if (doctype == Doctype::EntitiesFirst)
        text += "<!DOCTYPE r [\n<!ENTITY e \"ent\">\n<!ENTITY m \"<b n='9'>x</b>\">\n<?dtd x?>\n"
                "<!ATTLIST a id ID #IMPLIED>\n<!-- dtd -->\n]>\n";
    if (random.below(2))
        text += "<!-- before -->\n";
    // At most about 60 elements, so that a document stays quick to query.
    testsupport::Vocabulary words;
    words.names = kNames;
    words.texts = kTexts;
    words.values = kValues;
    words.other = [](Random&, std::vector<testsupport::OpenElement>&, std::string& text) { text += "\n  "; };
    words.attributes = [&nextId](Random& random, const std::string& name, std::string& text) {
        if (name == "a" && random.below(2))
            text += " id=\"i" + std::to_string(nextId++ % 4) + "\"";
        if (random.below(4) == 0)
            text += " x=\"a//b\"";
    };
    return text + testsupport::randomElements(random, words, doctype != Doctype::None) + "\n<?after?>\n";
}

// Predicates that may be rewritten and predicates that must not be.
const char* const kPredicates[] = {
    "@n",
    "@n = 1",
    "@n > 1 and b",
    "not(b)",
    "b",
    "b = 'x//y'",
    ".//c",
    "b[1]",
    "b[last()]",
    "(b)[2]",
    "contains(., 'x')",
    "starts-with(@x, 'a//')",
    ". = 2",
    "text()",
    "@id",
    "id('i1')",
    "b | c",
    "boolean(@n)",
    "true()",
    "@*",
    "*[@n]",
    "comment()",
    "processing-instruction()",
    // position and numbers
    "1",
    "2",
    "last()",
    "position() = 2",
    "position() > 1 and @n",
    "@n + 0",
    "count(b)",
    "(@n)",
    "(1)",
    "-1",
    "number(@n)",
    "string(@n)",
    "normalize-space()",
    "$v",
    "count(*) = last()",
};

// Steps after "//" and shapes around them.
const char* const kSteps[] = {"a", "b", "*", "text()", "node()", "comment()", "child::c", "@n", "@*"};
const char* const kShapes[] = {
    "//S[P]",
    "//S[P][Q]",
    "//a//S[P]",
    "/r//S[P]",
    "//S[P]/b",
    "//S[P]//b",
    "//a[Q]//S[P]",
    "(//S[P])[1]",
    "(//S[P])[last()]",
    "//S[P] | //a",
    "//S[P]/..",
    "//b[.//S[P]]",
    "count(//S[P]) = 2",
    "//S[P]/@n",
    "//S[P]/text()",
    "//@n/..//S[P]",
    "id('i1')//S[P]",
    "//S[P]/ancestor::*",
    "//S[P]/preceding::*[1]",
};

std::string substitute(std::string shape, const std::string& step, const std::string& p, const std::string& q)
{
    for (const auto& [mark, value] : {std::pair<char, const std::string*>{'S', &step}, {'P', &p}, {'Q', &q}}) {
        for (std::size_t at = shape.find(mark); at != std::string::npos; at = shape.find(mark, at + value->size()))
            shape.replace(at, 1, *value);
    }
    return shape;
}

const char* const kHandWritten[] = {
    "//a[b]//b[@n]",
    "//a[@n]//@n",
    "//a[b]//text()[. = '1']",
    "//a[. = '//']",
    "//a[@x = 'a//b']//c[@n]",
    "//*[@n][@x]",
    "//*[not(*)]",
    "//a[b][c]",
    "//b[ancestor::a[@n]]",
    "//b[following-sibling::*[1][self::c]]",
    "//text()[normalize-space() = 'x']",
    "//a[b]/following::b[@n]",
    "//d[..//a[@n]]",
    "//a[(b | c)[2]]",
    "/descendant::a[@n]",
    "//a[@n]/b[1]",
    "//*[b][last()]",
    "//b[@n = //a/@n]",
    "//a[@n != 1]",
    "//node()[self::b][@n]",
    "//processing-instruction()[. = 'data']",
    "//comment()[. = '1']",
    "//a[b = 'x//y' or @n = '//']",
    "//a[ent]",
    "//b[@n = 9]",
    "//a//b//c[@n]",
    "//@id[. = 'i1']",
    "//a[@n]/@n | //b[@n]/@n",
    "//c[@n] | //c[not(@n)]",
    "sum(//a[@n]/@n)",
    "//a[position()]",
    "//a[1 = 1]",
    "//a[b][position() = 1]",
    "//a[@n][1]",
    "//b[@n]/self::b[c]",
    "//*[text()][1]",
    "//a[b]//comment()",
    "//r//a[b]",
    "//a[string-length(@n) > 0]",
    "//nothing[@n]",
    "//a[undefined()]",
    "//a[$v = 1]",
    "//a[b]/[c]",
    "//a[b]]",
};

using Selection = std::vector<const void*>;

// The selected nodes, or nothing for a failed evaluation.
std::optional<Selection> select(const xml::Document& document, const std::string& expression)
{
    try {
        const xml::NodeList list = document.selectNodesAsWritten(expression);
        Selection nodes;
        for (std::size_t i = 0; i < list.size(); ++i)
            nodes.push_back(list.item(i).raw());
        return nodes;
    } catch (const xml::XmlError&) {
        return std::nullopt;
    }
}

TEST(XPathRewrite, SelectsTheSameNodesInTheSameOrder)
{
    std::vector<std::string> expressions(std::begin(kHandWritten), std::end(kHandWritten));
    Random pick(7);
    for (const char* shape : kShapes)
        for (const char* step : kSteps)
            for (const char* predicate : kPredicates)
                expressions.push_back(substitute(shape, step, predicate, pick.pick(kPredicates)));

    std::size_t rewritten = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& expression : expressions) {
        std::string faster = xml::select::rewriteForSpeed(expression);
        if (faster != expression) {
            ++rewritten;
            pairs.emplace_back(expression, std::move(faster));
        }
    }
    // Enough of the expressions change for the comparison to mean something.
    ASSERT_GT(rewritten, expressions.size() / 3) << "of " << expressions.size();

    Random random(2024);
    int nextId = 0;
    std::size_t nonEmpty = 0;
    constexpr int kDocuments = 4;
    const Doctype doctypes[kDocuments] = {Doctype::DeclarationsFirst, Doctype::None, Doctype::EntitiesFirst,
                                          Doctype::None};
    for (int d = 0; d < kDocuments; ++d) {
        const std::string text = randomDocument(random, doctypes[d], nextId);
        for (const bool preserveWhiteSpace : {false, true}) {
            const xml::Document document = xml::Document::parse(text, preserveWhiteSpace);
            for (const auto& [original, faster] : pairs) {
                const std::optional<Selection> expected = select(document, original);
                const std::optional<Selection> actual = select(document, faster);
                ASSERT_EQ(expected.has_value(), actual.has_value()) << original << "\n" << faster << "\n" << text;
                if (!expected)
                    continue;
                ASSERT_EQ(*expected, *actual) << original << "\n" << faster << "\n" << text;
                nonEmpty += !expected->empty();
            }
        }
    }
    // The documents give the expressions something to find, not just empty selections.
    EXPECT_GT(nonEmpty * 5, pairs.size() * kDocuments * 2);
}

}  // namespace
