// The element index against libxml2: every expression selects the same nodes in the same order through
// selectNodes (which uses the index where it can) as libxml2 evaluating it as written, on generated
// documents and after removals, insertions and new values between the evaluations.
#include "support/RandomDocument.h"
#include "xml/DocumentInternals.h"
#include "xml/XmlDocument.h"
#include "xml/select/Annotation.h"
#include "xml/select/ElementIndex.h"
#include "xml/select/FastPredicate.h"
#include "xml/select/XPathSyntax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

xml::ThreadSetup quiet;

using testsupport::Random;

// Prefixes as the rules bind them: "r" names the namespace the documents write with "q", "d" their
// default namespace; "z" stays unbound.
xml::Namespaces bindings()
{
    xml::Namespaces result;
    result.bind("p", "urn:p");
    result.bind("r", "urn:q");
    result.bind("d", "urn:d");
    return result;
}

enum class Doctype { None, External, Declarations, EntitiesFirst };

// Documents of elements that nest in themselves, in no namespace, a prefixed one and a default one;
// attributes, text, CDATA, comments and processing instructions inside and around the root element,
// and with a document type its declarations and references to its entities.
std::string randomDocument(Random& random, Doctype doctype)
{
    static const char* const kNames[] = {"a", "b", "c", "item", "item", "b", "p:a", "q:b", "a", "a", "item"};
    static const char* const kTexts[] = {"1", "2", "x", "xa", "  ", "text"};
    static const char* const kValues[] = {"0", "1", "2", "x", "ab"};
    std::string text = "<?xml version=\"1.0\"?>\n";
    if (random.below(2))
        text += "<!-- first -->\n<?t1 top?>\n";
    switch (doctype) {
    case Doctype::None: break;
    case Doctype::External: text += "<!DOCTYPE r SYSTEM \"r.dtd\">\n"; break;
    case Doctype::Declarations:
        text += "<!DOCTYPE r [\n<!ATTLIST a id ID #IMPLIED>\n<!-- dtd -->\n<?t1 dtd?>\n<!ENTITY e \"ent\">\n"
                "<!ENTITY m \"<b n='9'>x<!--em--></b>\">\n]>\n";
        break;
    case Doctype::EntitiesFirst:
        text += "<!DOCTYPE r [\n<!ENTITY e \"ent\">\n<!ENTITY m \"<b n='9'>x<?t2 em?></b>\">\n<!-- dtd -->\n"
                "<!ATTLIST a id ID #IMPLIED>\n]>\n";
        break;
    }
    int id = 0;
    testsupport::Vocabulary words;
    words.names = kNames;
    words.texts = kTexts;
    words.values = kValues;
    words.root = "<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\">";
    words.rootChildren = 6;
    words.shallow = 6;
    words.kinds = 13;
    words.deepKinds = 8;
    words.instructions[0] = "<?t1 data?>";
    words.instructions[1] = "<?t2?>";
    words.cdata = "<![CDATA[x]]>";
    words.elements = 120;
    words.other = [](Random& random, std::vector<testsupport::OpenElement>& open, std::string& text) {
        if (open.size() < 6) {
            text += "<d xmlns=\"urn:d\">";  // a and b in the default namespace below it
            open.push_back({"d", 1 + static_cast<int>(random.below(4))});
        }
    };
    words.attributes = [&id](Random& random, const std::string& name, std::string& text) {
        if (random.below(5) == 0)
            text += " p:n=\"1\"";
        if (name == "a" && random.below(3) == 0)
            text += " id=\"i" + std::to_string(id++ % 3) + "\"";
    };
    const bool withEntities = doctype == Doctype::Declarations || doctype == Doctype::EntitiesFirst;
    return text + testsupport::randomElements(random, words, withEntities) + "\n<!-- last --><?t2 end?>\n";
}

// ---- Expressions ----

const char* const kSteps[] = {
    "a",
    "b",
    "item",
    "c",
    "p:a",
    "r:b",
    "d:a",
    "d:b",
    "z:a",
    "xml:a",
    "child::a",
    "comment()",
    "processing-instruction()",
    "processing-instruction('t1')",
    "processing-instruction('zz')",
    "*",
    "text()",
    "node()",
    "@n",
    "nothing",
};

const char* const kPredicates[] = {
    "@n",
    "@n = 1",
    "@n > 1 and b",
    "not(b)",
    "b",
    ". = 'x'",
    ".//c",
    "b[1]",
    "b[last()]",
    "contains(., 'x')",
    "starts-with(@n, 'a')",
    "text()",
    "@p:n",
    "comment()",
    "ancestor::b",
    "id('i1')",
    "../c",
    "r:b",
    "d:a",
    // comparisons of every kind, as rules write them
    "@n != 1",
    "@n < 2",
    "2 > @n",
    "@n >= '1'",
    "b = 2",
    ". != 'x'",
    "-1 < @n",
    "@n = 1.0",
    "@n != 'x'",
    "count(b) > 1",
    "count(*) = '1'",
    "contains(b, 'x')",
    "starts-with(., 'xa')",
    "contains(text(), '')",
    "ancestor::item/@n = 1",
    "not(@n = 'x') and b",
    "@n >= 1 or text() = 'x'",
    "b/c",
    "*/@n = 0",
    "../@n",
    "self::a",
    "b[@n = 2]/text()",
    "comment() = '2'",
    "processing-instruction('t1')",
    "@*",
    "node()",
    "boolean(b) and true()",
    "not(false())",
    "(@n = 1) or (@n = 2)",
    "ancestor-or-self::item[@n]",
    "parent::*/@n",
    "text() = 1",
    ". = 2",
    "@xml:lang",
    "b[c]/@n > 0",
    // positions, numbers and failures
    "1",
    "2",
    "last()",
    "position() = 2",
    "position() > 1 and @n",
    "@n + 0",
    "count(b)",
    "$v",
    "ext:f()",
    "z:x",
};

const char* const kShapes[] = {
    "//S",
    "//S[P]",
    "//S[P][Q]",
    "//S/b",
    "//S/@n",
    "//S/@*",
    "//S/text()",
    "//S/node()",
    "//S/b[P]",
    "//S//b",
    "//S//b[P]",
    "//S[P]//b",
    "//S[P]/b",
    "//S[P]/@n",
    "//a/S",
    "//a//S",
    "//a/b/S",
    "//b//a/S[P]",
    "//S/..",
    "//S[P]/following-sibling::*[1]",
    "//S | //b",
    "//S[P] | //c[Q]",
    "(//S)[1]",
    "//S[1]",
    "//S[last()]/@n",
    "//S[P]/text()",
    "//S/comment()",
    "//S[P]/ancestor::a",
    "//S/a//b",
    " //S ",
    "//S[P]//comment()",
    "//S/b[1]",
    "//S/*[last()]/@n",
    "//S[P]/b[2]/text()",
    "//S/b[P][1]",
    "//S/b[1][P]",
    "//S/node()[last()]",
    "//S/item/b/@*",
    "//S/processing-instruction('t1')[1]",
};

// Prefixed names and namespace wildcards on the element and the attribute axis, bound ("p", "r", "d"),
// always bound ("xml") and unbound ("z", and "q", which only the documents declare), in steps and in
// predicates.
const char* const kNameSteps[] = {
    "p:*",  "r:*",  "d:*",    "z:*",          "xml:*", "child::p:*", "q:b", "@p:*", "attribute::p:*",
    "@r:*", "@z:*", "@xml:*", "attribute::*", "@z:n",
};

const char* const kNameShapes[] = {
    "//S", "//S[P]", "//S[. = 1]", "//a/S", "//S/..", "//S[P]/b", "//a/S[P]", "//S | //b", "//a[S]", "//b[P]/S",
};

const char* const kNamePredicates[] = {
    ". = 1",    "@p:*",   "@p:* = 1",  "not(@p:*)", "count(@p:*) = 1",
    "p:*",      "r:*/@n", "d:*",       "@z:*",      "z:*",
    "z:b",      "@z:n",   "@n or z:b", "p:a",       "r:b[@p:n]",
    "@p:n = 1", "..",     "../@n",     "@*",        "contains(., 'x')",
};

// Paths inside predicates that go up again ("b/.." is the node itself once, however many b it has) and
// paths from the root. Those that walk the whole document ("//a[//b]") stand once in the list of
// expressions: a walk for every candidate costs too much here.
const char* const kPathSteps[] = {"a", "*", "item", "b"};

const char* const kPathShapes[] = {
    "//S[P]", "//S[P]/b", "//a/S[P]", "//S/b[P]", "//S[P]//a", "//S[P]/text()", "//S/b[P][1]", "//S[P] | //c",
};

const char* const kPathPredicates[] = {
    "count(b/..) = 1",
    "count(b/..) = 2",
    "count(b/parent::*) = 1",
    "count(*/..) = 1",
    "count(b/ancestor::*) = 2",
    "count(b/ancestor-or-self::*) > 2",
    "count(@*/..) = 1",
    "count(*/../*) > 1",
    "count(ancestor::*/..) = 2",
    "sum(b/../@n) > 0",
    "b/.. = 'x'",
    "contains(b/.., 'x')",
    "starts-with(*/../@n, '1')",
    "not(*/..)",
    "/r/b",
    "/r/a/b",
    "count(/r/*) > 1",
    "/",
    "not(/r/p:a)",
    "/r/*[@n] and @n",
    "/r/b = 'x'",
};

// Comments, processing instructions and texts beside elements in one result: libxml2 orders them by
// their places among the elements, new elements appended after them included (see edit).
const char* const kKindSteps[] = {
    "comment()", "processing-instruction()", "processing-instruction('t2')", "text()", "node()", "*",
};

const char* const kKindShapes[] = {
    "//S | //a",
    "//a | //S",
    "(//S | //a)[last()]",
    "(//b | //S)[1]",
    "//a/S[last()]",
    "//S/preceding-sibling::node()[1]",
    "//S/following-sibling::node()[1]",
    "//a[S]/node()",
};

std::string substitute(std::string shape, const std::string& step, const std::string& p, const std::string& q)
{
    for (const auto& [mark, value] : {std::pair<char, const std::string*>{'S', &step}, {'P', &p}, {'Q', &q}}) {
        for (std::size_t at = shape.find(mark); at != std::string::npos; at = shape.find(mark, at + value->size()))
            shape.replace(at, 1, *value);
    }
    return shape;
}

// Each shape with each step, and `perStep` predicates from `predicates` in turns for each step of a shape
// that takes them (P, and Q the same way).
void addEveryShape(std::vector<std::string>& expressions, std::span<const char* const> steps,
                   std::span<const char* const> shapes, std::span<const char* const> predicates, int perStep)
{
    std::size_t turn = 0;
    for (const char* shape : shapes)
        for (const char* step : steps) {
            if (std::string(shape).find('P') == std::string::npos) {
                expressions.push_back(substitute(shape, step, "", ""));
                continue;
            }
            for (int k = 0; k < perStep; ++k, ++turn)
                expressions.push_back(substitute(shape, step, predicates[turn % predicates.size()],
                                                 predicates[(turn * 7 + 3) % predicates.size()]));
        }
}

// The expressions of the fuzz harness's rule corpus, and its targets.
void readCorpus(std::vector<std::string>& expressions, std::vector<std::string>& documents)
{
    for (const auto& entry : std::filesystem::directory_iterator(DORVEXER_RULE_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t cut = input.find('\f');
        if (cut == std::string::npos)
            continue;
        documents.push_back(input.substr(cut + 1));
        try {
            const xml::Document control = xml::Document::parse(input.substr(0, cut), true);
            const xml::NodeList found = control.selectNodesAsWritten("//@xpath");
            for (std::size_t i = 0; i < found.size(); ++i)
                expressions.push_back(found.item(i).value());
        } catch (const xml::XmlError&) {
        }
    }
}

std::vector<std::string> allExpressions()
{
    std::vector<std::string> expressions = {
        "//order[@status='storniert']/note",
        "//customer/phone",
        "//items/item[1]",
        "//items/item[last()]/@pos",
        "//group//group",
        "//group[@region='R3']//order[@status='neu']",
        "//a[b]//b[@n]",
        "//a//b//c",
        "//a/b//c/a",
        "//b/a/b",
        "//p:a//r:b",
        "//a[@n]/@n | //b[@n]/@n",
        "//a[.//b]",
        "//c[not(@n)]",
        "//*[@n]",
        "//text()",
        "//@n",
        "//node()",
        "//a[1]/b[1]",
        "//b[2]",
        "//b[position() mod 2 = 0]",
        "//a | //a",
        "//nothing[@n]",
        "//a[",
        "//a]",
        "//a[b]]",
        "// a [ @n ] / b",
        "//child::b[@n]",
        "//processing-instruction( 't2' )",
        "//comment()[1]",
        "//processing-instruction()[last()]",
        "//comment()[. = 'x']",
        "//a/self::a",
        "//b[..//c]",
        "//a[b = 'x' or @n = '1']",
        "//b[1][@n]",
        "//b[@n][1]",
        "count(//a)",
        "//c/following::b[1]",
        "//c/preceding::b[1]",
        "//d:a/..",
        "//xml:a",
        // Texts of elements nested in elements of their own name, after new elements with text went in:
        // libxml2's order of such a result depends on the order in which it met them.
        "//a[@n]/text()",
        "//a[@n]/node()",
        "//item[@n]/text()",
        "//item[not(c)]/node()",
        "//b[@n]/text()",
        "//a[@n]//text()",
        "//item[1]/text()",
        "//a[b]/comment()",
        "//a/text()",
        "//item/node()",
        "//item[ancestor-or-self::item[@n = 1]]",
        "//b[ancestor::a/@n = 'x']",
        "//c[parent::item]",
        // Every element or attribute: a walk, but without libxml2's evaluator.
        "//*",
        "//*[1]",
        "//*[@n = 1]/@n",
        "//*[@n][not(b)]/text()",
        "//@*",
        "//@p:n",
        "//@n[. = 1]",
        "//@n[../@id]",
        "//@id[. = 'i1']",
        "//@*[2]",
        "//@r:n",
        "//attribute::n",
        // Paths from the root inside predicates.
        "//a[//b]/c",
        "//a[/r/b]/b",
        "//a[count(//b) > 1]",
        "//b[//c]//a",
        "//a[/]",
        // No expressions, with a prefix nothing binds: they fail both ways.
        "//z:a[",
        "count(//z:a",
    };
    // Every shape with every step; four predicates each time, in turns, so that each predicate meets
    // every shape.
    addEveryShape(expressions, kSteps, kShapes, kPredicates, 4);
    // The forms above with fewer shapes each: names, paths up and from the root, nodes of every kind.
    addEveryShape(expressions, kNameSteps, kNameShapes, kNamePredicates, 2);
    addEveryShape(expressions, kPathSteps, kPathShapes, kPathPredicates, 2);
    addEveryShape(expressions, kKindSteps, kKindShapes, {}, 0);
    return expressions;
}

using Selection = std::vector<const void*>;

// The nodes `select` gives, or none when it fails.
std::optional<Selection> nodesOf(const xml::Document& document, const std::string& expression,
                                 const xml::Namespaces& names,
                                 xml::NodeList (xml::Document::*select)(std::string_view, const xml::Namespaces*) const)
{
    try {
        const xml::NodeList list = (document.*select)(expression, &names);
        Selection nodes;
        for (std::size_t i = 0; i < list.size(); ++i)
            nodes.push_back(list.item(i).raw());
        return nodes;
    } catch (const xml::XmlError&) {
        return std::nullopt;
    }
}

std::optional<Selection> asWritten(const xml::Document& document, const std::string& expression,
                                   const xml::Namespaces& names)
{
    return nodesOf(document, expression, names, &xml::Document::selectNodesAsWritten);
}

std::optional<Selection> selected(const xml::Document& document, const std::string& expression,
                                  const xml::Namespaces& names)
{
    return nodesOf(document, expression, names, &xml::Document::selectNodes);
}

struct Tally {
    std::size_t compared = 0;
    std::size_t indexed = 0;
    std::size_t nonEmpty = 0;
};

void compareAll(const xml::Document& document, const std::vector<std::string>& expressions,
                const xml::Namespaces& names, const std::string& text, Tally& tally)
{
    auto* raw = reinterpret_cast<_xmlDoc*>(document.documentNode().raw());
    xml::select::Accelerator& accelerator = xml::marksOf(raw)->accelerator;
    for (const std::string& expression : expressions) {
        const std::optional<Selection> expected = asWritten(document, expression, names);
        const std::optional<Selection> actual = selected(document, expression, names);
        ASSERT_EQ(expected.has_value(), actual.has_value()) << expression << "\n" << text;
        ++tally.compared;
        if (!expected)
            continue;
        ASSERT_EQ(*expected, *actual) << expression << "\n" << text << "\n" << document.toText();
        tally.nonEmpty += !expected->empty();
        tally.indexed +=
            xml::select::routeOf(expression, &names.all(), &accelerator).way != xml::select::Route::Way::Libxml2;
    }
}

// Edits as the phases make them, each on the nodes an expression selects, from the last to the first.
void edit(xml::Document& document, Random& random, const xml::Namespaces& names)
{
    static const char* const kRemovals[] = {
        "//b[@n = '1']", "//c",           "//comment()", "//processing-instruction('t1')", "//a[b][1]", "//item/text()",
        "//d:a",         "//r:b[not(*)]", "//item[2]"};
    static const char* const kTargets[] = {"//a", "//item", "//b[@n]", "//p:a", "//d", "//c", "/r"};
    static const char* const kNewNames[] = {"a", "b", "item", "c", "p:a", "r:b", "d:a", "neu"};
    static const char* const kLastNotElement[] = {"//*[node()[last()][self::comment()]]",
                                                  "//*[node()[last()][self::processing-instruction()]]",
                                                  "//*[node()[last()][self::text()]]"};
    for (int round = 0; round < 2; ++round) {
        const xml::NodeList removed = document.selectNodesAsWritten(random.pick(kRemovals), &names);
        for (std::size_t n = removed.size(); n-- > 0;)
            if (random.below(3))
                removed.item(n).remove();
        const xml::NodeList targets = document.selectNodesAsWritten(random.pick(kTargets), &names);
        const char* name = random.pick(kNewNames);
        for (std::size_t n = targets.size(); n-- > 0;) {
            xml::Node target = targets.item(n);
            if (random.below(3))
                continue;  // the document grows, but not by much
            if (random.below(4) == 0) {
                // Now and then one of another name in a namespace, for the wildcards "@p:*" and "@xml:*".
                const char* attribute = random.below(4) ? "n" : random.below(2) ? "p:x" : "xml:lang";
                target.setAttribute(attribute, std::to_string(random.below(3)), &names);
                continue;
            }
            if (random.below(8) == 0) {
                // A declaration moves the elements it reaches into its namespace, or changes the one the
                // target declared already (the root's "q").
                target.setAttribute(random.below(2) ? "xmlns" : "xmlns:q", random.below(2) ? "urn:d" : "urn:p");
                continue;
            }
            xml::Node element = target.appendElement(name, &names);
            if (random.below(2))
                element.appendText(random.below(2) ? "x" : "1");
            if (random.below(3) == 0)
                element.appendElement("b", &names).appendText("2");
        }
        // New elements after a comment, a processing instruction or a text, and a text after them: the
        // nodes before and after an appended element in document order are then of other kinds.
        const xml::NodeList parents = document.selectNodesAsWritten(random.pick(kLastNotElement), &names);
        for (std::size_t n = parents.size(); n-- > 0;) {
            if (random.below(2))
                continue;
            xml::Node parent = parents.item(n);
            parent.appendElement(random.pick(kNewNames), &names);
            parent.appendText("t");
        }
        const xml::NodeList texts = document.selectNodesAsWritten("//b/text()", &names);
        for (std::size_t n = texts.size(); n-- > 0;)
            texts.item(n).setValue(random.below(2) ? "x" : "2");
    }
}

// The documents are read both ways, compacted and with their white space kept; each way is an instance of
// its own, so that the two can run side by side.
class IndexedSelectThroughEdits : public testing::TestWithParam<bool> {};

TEST_P(IndexedSelectThroughEdits, SelectsWhatLibxml2Selects)
{
    const bool preserveWhiteSpace = GetParam();
    std::vector<std::string> expressions = allExpressions();
    std::vector<std::string> documents;
    readCorpus(expressions, documents);
    ASSERT_GT(documents.size(), 5u);

    Random random(13);
    const Doctype doctypes[] = {Doctype::None,     Doctype::Declarations, Doctype::None, Doctype::EntitiesFirst,
                                Doctype::External, Doctype::None,         Doctype::None, Doctype::None};
    for (const Doctype doctype : doctypes)
        documents.push_back(randomDocument(random, doctype));
    // And one with what the forms' fixtures hold (below), which the generated documents seldom have: an
    // element with two children of one name, attributes of several names in one namespace.
    documents.push_back(R"(<r xmlns:p="urn:p" xmlns:q="urn:q"><a p:x="1" y="2" xml:lang="de"><b/><b/></a>)"
                        R"(<a p:z="3" q:n="1" n="1">x<b/><!--c--></a><b><c/><a/><?t1 x?></b>t</r>)");

    const xml::Namespaces names = bindings();
    Tally tally;
    for (const std::string& text : documents) {
        std::optional<xml::Document> document;
        try {
            document.emplace(xml::Document::parse(text, preserveWhiteSpace));
        } catch (const xml::XmlError&) {
            continue;  // the corpus holds broken targets too
        }
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            compareAll(*document, expressions, names, text, tally);
            if (HasFatalFailure())
                return;
            edit(*document, random, names);
        }
    }
    // The comparison covers the index, not just expressions that go the usual way, and finds nodes.
    EXPECT_GT(tally.indexed * 2, tally.compared) << tally.indexed << " of " << tally.compared;
    EXPECT_GT(tally.nonEmpty * 10, tally.compared) << tally.nonEmpty << " of " << tally.compared;
}

INSTANTIATE_TEST_SUITE_P(WhiteSpace, IndexedSelectThroughEdits, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Kept" : "Compacted"; });

// Forms on small documents that show them: each expression selects what libxml2 selects, or fails as it
// fails. With `appendTo`, each element that selects first gets a new element "a" and a text after it,
// the index already made.
struct FormCase {
    const char* document;
    std::vector<const char*> expressions;
    const char* appendTo = nullptr;
};

const FormCase kFormCases[] = {
    // Namespace wildcards on the attribute axis: every attribute in the namespace, whatever its name.
    {R"(<r xmlns:p="urn:p"><a p:x="1" y="2"/><a p:z="3"/></r>)", {"//@p:*", "//attribute::p:*", "//@p:*[. = 1]"}},
    {R"(<r xmlns:q="urn:q"><a q:x="1" xml:lang="de"/><b q:z="3"/></r>)",
     {"//@r:*", "//@xml:*", "//a/@r:*", "//*[@r:*]", "//@z:*"}},
    // ... and on the child axis, bound, unbound and in the default namespace.
    {R"(<r xmlns:p="urn:p" xmlns="urn:d"><p:a/><a><p:b/></a></r>)",
     {"//p:*", "//child::p:*", "//d:*[p:*]", "//d:a/p:*", "//z:*", "//d:a[z:b]"}},
    // Paths that go up inside count() and comparisons: "b/.." is the a once, however many b it has.
    {"<r><a><b/><b/></a></r>",
     {"//a[count(b/..) = 1]", "//a[count(b/..) = 2]", "//a[count(b/parent::*) = 1]", "//a[count(*/..) = 1]",
      "//a[count(b/ancestor::*) = 2]", "//a[count(b/ancestor-or-self::*) = 4]"}},
    {R"(<r><a n="1">x<b/><b/></a></r>)",
     {"//a[sum(b/../@n) = 1]", "//a[b/.. = 'x']", "//a[contains(b/.., 'x')]", "//a[starts-with(*/../@n, '1')]"}},
    // Absolute paths inside predicates.
    {"<r><a><c/></a><b><c/><a/></b></r>", {"//a[//b]/c", "//b[//c]//a", "//a[/]"}},
    {"<r><a><b/></a><b/></r>", {"//a[/r/b]/b", "//a[count(//b) > 1]"}},
    // Predicates whose value does not depend on the node they test, evaluated once: truth values, node
    // sets, texts and numbers (positions), inside and/or, nested in a path's predicate and in the steps
    // after the first; beside them forms that read the node and must not be taken as such.
    {R"(<r xmlns:p="urn:p"><a n="1" xml:lang="de">x<b>1</b><b>y</b></a><a p:n="2"><b/></a><c id="i1"/></r>)",
     {"//a[//b = 'y']",
      "//a[//b = 'zz']",
      "//a[/r/c]",
      "//a[//nothing]",
      "//a[@n and //b = 1]",
      "//a[@n or //b = 'zz']",
      "//a[not(//c)]",
      "//a[b[//c]]",
      "//a[b = string(/r/a/b)]",
      "//a[count(b) = count(//a)]",
      "//a[count(//a)]",
      "//a[count(//a) - 1]",
      "//a[-1]",
      "//a[1.5]",
      "//a[number('x')]",
      "//a['']",
      "//a['x']",
      "//a[concat('', //b)]",
      "//a/b[count(//a)]",
      "//a/b[//c][last()]",
      "//a[id('i1')]",
      "//a[//p:n = 2]",
      "//a[//z:n]",
      "//a[$v]",
      "//a[true() and //b]",
      "//b[string()]",
      "//b[string-length() = 1]",
      "//a[name() = 'a']",
      "//a[lang('de')]",
      "//a[position() = count(/r/a)]",
      "//a[count(//b) = last()]",
      "//@n[//c]",
      "//a[(//b)[2] = 'y']"}},
    // Elements appended after comments, processing instructions and texts, among nodes of those kinds.
    {"<r><a>t</a><b><?t1 x?></b><!--c--></r>",
     {"//comment() | //a", "//node()", "//a/node()", "//processing-instruction() | //b", "(//comment() | //a)[last()]",
      "//r/node()[last()]", "//comment()/following-sibling::*"},
     "//*"},
};

TEST(IndexedSelect, SelectsWhatLibxml2SelectsInEachForm)
{
    const xml::Namespaces names = bindings();
    auto shown = [](const std::optional<Selection>& nodes) {
        return nodes ? std::to_string(nodes->size()) + " nodes" : std::string("a failure");
    };
    for (const FormCase& form : kFormCases) {
        xml::Document document = xml::Document::parse(form.document, false);
        document.selectNodes("//a", &names);  // makes the index, which then takes in the appends
        if (form.appendTo) {
            const xml::NodeList parents = document.selectNodesAsWritten(form.appendTo, &names);
            for (std::size_t i = 0; i < parents.size(); ++i) {
                parents.item(i).appendElement("a");
                parents.item(i).appendText("t");
            }
        }
        for (const char* expression : form.expressions) {
            const std::optional<Selection> expected = asWritten(document, expression, names);
            const std::optional<Selection> actual = selected(document, expression, names);
            EXPECT_EQ(expected, actual) << expression << " on " << form.document << ": libxml2 gives "
                                        << shown(expected) << ", selectNodes " << shown(actual);
        }
    }
}

// A predicate that does not depend on the node it tests is the accelerator's own, evaluated once when it
// is prepared for the selection, not by libxml2 for every candidate: "//a[//b = 'x']", a slip for
// ".//b", costs what ".//b" costs. Beside each, whether it holds.
TEST(IndexedSelect, EvaluatesPredicatesThatDoNotDependOnTheNodeOnce)
{
    const xml::Document document = xml::Document::parse("<r><a><b>x</b></a><a><b/></a><c/></r>", false);
    auto* raw = reinterpret_cast<_xmlDoc*>(document.documentNode().raw());
    const xml::Namespaces names = bindings();
    const struct {
        const char* predicate;
        bool holds;
    } cases[] = {{"//b = 'x'", true},       {"//b = 'y'", false},     {"/r/c", true},
                 {"count(//b) > 1", true},  {"not(//c)", false},      {"b = string(//b)", true},
                 {"@n or //b = 'x'", true}, {"b[//c] and //z", false}};
    const xmlNode* a = raw->children->children;
    for (const auto& [predicate, holds] : cases) {
        const std::string text = std::string("//a[") + predicate + "]";
        const std::optional<xml::select::Syntax> syntax = xml::select::parse(text);
        ASSERT_TRUE(syntax) << text;
        xml::select::Annotation notes(*syntax, &names.all());
        const std::optional<xml::select::FastPredicate> fast =
            xml::select::FastPredicate::prepare(syntax->root->steps.front().predicates, notes, raw);
        ASSERT_TRUE(fast) << text;
        EXPECT_EQ(fast->holdsFor(a), holds) << text;
    }
}

// The accelerator alone decides how a selection is served: through the index, by its own walk where the
// index holds no such nodes, or by libxml2 in the form it walks faster, which for texts and their kin the
// expression as written confirms. Without an accelerator, libxml2 serves every form.
TEST(IndexedSelect, RoutesEachFormOneWay)
{
    using Way = xml::select::Route::Way;
    const xml::Document document =
        xml::Document::parse(R"(<r xmlns:p="urn:p"><a n="1">x<b/></a><a p:n="2"/><!--c--></r>)", false);
    auto* raw = reinterpret_cast<_xmlDoc*>(document.documentNode().raw());
    xml::select::Accelerator& accelerator = xml::marksOf(raw)->accelerator;
    const xml::Namespaces names = bindings();
    const struct {
        const char* expression;
        Way way;
        const char* text;  // Libxml2: what it evaluates
        bool asWrittenForTexts;
    } cases[] = {
        {"//a", Way::Index, "", false},
        {"//a[@n]/b", Way::Index, "", false},
        {"//comment()", Way::Index, "", false},
        {"//@p:n", Way::OwnEvaluation, "", false},
        {"//*[@n]", Way::OwnEvaluation, "", false},
        {"/r/a", Way::Libxml2, "/r/a", false},
        {"/r//a[@n]", Way::Libxml2, "/r/descendant::a[@n]", false},
        {"/r//text()[. = 'x']", Way::Libxml2, "/r/descendant::text()[. = 'x']", true},
        {"//z:a", Way::Libxml2, "//z:a", false},
        {"count(", Way::Libxml2, "count(", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const xml::select::Route route = xml::select::routeOf(c.expression, &names.all(), &accelerator);
        EXPECT_EQ(route.way, c.way);
        EXPECT_EQ(route.found != nullptr, c.way != Way::Libxml2);
        EXPECT_EQ(route.text, c.text);
        EXPECT_EQ(route.asWrittenForTexts, c.asWrittenForTexts);
        const xml::select::Route alone = xml::select::routeOf(c.expression, &names.all(), nullptr);
        EXPECT_EQ(alone.way, Way::Libxml2);
        if (c.way == Way::Libxml2) {
            EXPECT_EQ(alone.text, c.text);
        }
    }
}

// Texts that are no expressions and use a prefix nothing binds fail both ways.
TEST(IndexedSelect, RefusesBrokenExpressionsWithUnboundPrefixes)
{
    const xml::Document document = xml::Document::parse("<r><a/></r>", false);
    const xml::Namespaces names = bindings();
    for (const char* expression : {"//z:a[", "count(//z:a"}) {
        EXPECT_FALSE(asWritten(document, expression, names)) << expression;
        EXPECT_FALSE(selected(document, expression, names)) << expression;
    }
}

// Every indexed node (element, comment, processing instruction) carries a key that rises in document order,
// also for elements appended after comments, processing instructions and texts.
TEST(IndexedSelect, OrderKeysRiseThroughEveryKindOfNode)
{
    xml::Document document = xml::Document::parse("<r><a/><!--c--><?t1 x?><b><!--d-->t</b></r>", false);
    auto* raw = reinterpret_cast<_xmlDoc*>(document.documentNode().raw());
    ASSERT_NE(xml::marksOf(raw)->accelerator.index(), nullptr);
    const xml::NodeList parents = document.selectNodesAsWritten("/r | //b");
    for (std::size_t i = parents.size(); i-- > 0;)
        parents.item(i).appendElement("n").appendElement("m");
    std::vector<std::uint64_t> keys;
    const xml::NodeList all = document.selectNodesAsWritten("//* | //comment() | //processing-instruction()");
    for (std::size_t i = 0; i < all.size(); ++i)
        keys.push_back(xml::select::ElementIndex::orderOf(all.item(i).raw()));
    ASSERT_EQ(keys.size(), 10u);
    for (std::size_t i = 1; i < keys.size(); ++i)
        EXPECT_LT(keys[i - 1], keys[i]) << "node " << i << " in document order";
}

// libxml2 sorts a text by the element before it or its parent, unless that one came in later: then by
// the text's own place, and such a mixed comparison can put a text inside an element after the text
// that follows it. Its result then depends on the order in which the context elements came, which
// "//a[@n]" gives parent by parent, not in document order.
TEST(IndexedSelect, KeepsLibxml2sOrderOfTextsAfterNewElements)
{
    xml::Document document = xml::Document::parse("<r><a n=''><a><a></a><a n=''>t</a></a>t</a></r>", false);
    const xml::NodeList as = document.selectNodesAsWritten("//a");
    for (std::size_t i = 0; i < as.size(); ++i) {
        xml::Node added = as.item(i).appendElement("a");
        added.setAttribute("n", "1");
        added.appendText("u");
        as.item(i).appendText("v");
    }
    const xml::Namespaces names = bindings();
    Tally tally;
    compareAll(document, {"//a[@n]/text()", "//a[@n]/node()", "//a[@n]//text()", "//a/text()"}, names,
               "texts after new elements", tally);
    EXPECT_EQ(tally.indexed, tally.compared);
}

// Selections with many candidates are tested on two threads, each taking half: the halves come back in
// their order. Tens of thousands of items, nested in part, with predicates and steps after them, before
// and after edits.
TEST(IndexedSelect, SplitsLargeSelectionsInOrder)
{
    std::string text = "<r>";
    Random random(5);
    for (int group = 0; group < 160; ++group) {
        text += "<group n=\"" + std::to_string(group % 7) + "\">";
        for (int i = 0; i < 60; ++i) {
            text +=
                "<item n=\"" + std::to_string(random.below(9)) + "\"><b>" + std::to_string(random.below(50)) + "</b>";
            if (random.below(4) == 0)
                text += "<item n=\"1\">x<!--c--></item>";
            text += "t</item>";
        }
        text += "</group>";
    }
    text += "</r>";
    xml::Document document = xml::Document::parse(text, false);
    const xml::Namespaces names = bindings();
    const std::vector<std::string> expressions = {
        "//item[@n > 3]",
        "//item[b > 25 or @n = 1]",
        "//item[@n = 2]/b/text()",
        "//item/item[1]/text()",
        "//group/item[b < 10]",
        "//group/item[not(b)]",
        "//item[@n = 1]/node()",
        "//item/@n",
        "//@n[. = 4]",
        "//*[@n = 5]",
        "//item[ancestor::group/@n = 3]/b",
    };
    Tally tally;
    for (int round = 0; round < 2; ++round) {
        compareAll(document, expressions, names, "large document, round " + std::to_string(round), tally);
        if (HasFatalFailure())
            return;
        const xml::NodeList items = document.selectNodesAsWritten("//item[@n = 7]");
        for (std::size_t n = items.size(); n-- > 0;) {
            xml::Node added = items.item(n).appendElement("item");
            added.setAttribute("n", "1");
            added.appendText("neu");
        }
        const xml::NodeList removed = document.selectNodesAsWritten("//item[@n = 8]/b");
        for (std::size_t n = removed.size(); n-- > 0;)
            removed.item(n).remove();
    }

    // Texts whose order in libxml2's result depends on the order they came in (see the test before):
    // the halves must come back in their order.
    std::string nested = "<r>";
    for (int i = 0; i < 3000; ++i)
        nested += "<a n=''><a><a></a><a n=''>t</a></a>t</a>";
    xml::Document texts = xml::Document::parse(nested + "</r>", false);
    const xml::NodeList as = texts.selectNodesAsWritten("//a");
    for (std::size_t i = 0; i < as.size(); ++i) {
        xml::Node added = as.item(i).appendElement("a");
        added.setAttribute("n", "1");
        added.appendText("u");
        as.item(i).appendText("v");
    }
    compareAll(texts, {"//a[@n]/text()", "//a[@n]/node()", "//a/text()"}, names, "many texts after new elements",
               tally);
    EXPECT_EQ(tally.indexed, tally.compared);
}

// Thousands of elements appended at one place, some with children and some removed again, use up the
// room between two neighbours' keys; the index then numbers the document afresh and still agrees.
TEST(IndexedSelect, KeepsDocumentOrderWhenAppendsCrowdOnePlace)
{
    xml::Document document = xml::Document::parse("<r><a><b/></a><a/><!--c--></r>", false);
    const xml::Namespaces names = bindings();
    const std::vector<std::string> expressions = {"//a", "//b", "//a/b", "//a//b", "//b[1]", "//a[b]", "//comment()"};
    Tally tally;
    xml::Node first = document.selectNodesAsWritten("//a").item(0);
    for (int i = 1; i <= 6000; ++i) {
        xml::Node added = first.appendElement(i % 2 ? "a" : "b");
        if (i % 3 == 0)
            added.appendElement("b");
        if (i % 7 == 0)
            document.selectNodesAsWritten("//a/b[1]").item(0).remove();
        if (i % 500 == 0) {
            compareAll(document, expressions, names, "crowded, step " + std::to_string(i), tally);
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_EQ(tally.indexed, tally.compared);
}

}  // namespace
