/*
 * Runs small rule documents against small XML targets through the worker and checks its status
 * texts, its outcome and the files it leaves. A test loads the rules into the shared control
 * document, writes a target, and starts a run on its path; the rules must be loaded before the
 * run, which reads them from there. Remove rules come first and Count rules last, wherever they
 * stand in the document, and the output appears beside the target under a longer name. An error or
 * a stop must leave an earlier output as it was. Further tests cover the rule check made without a
 * target and the detailed rule report.
 */
#include "support/WorkerRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Adds the short way for tests that need nothing but the last status; those that look at progress
// texts or the outcome call run themselves.
class RuleRun : public WorkerRun {
protected:
    // The whole run with the rules, giving its final status text.
    std::string report(const std::string& rules, const std::string& body)
    {
        loadControl(rules);
        return run(target(body)).last();
    }
};

// make receives the index from 0 to count - 1, and a count of 0 gives an empty text. It builds
// both long rule lists and target bodies.
std::string repeat(int count, const std::function<std::string(int)>& make)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += make(i);
    return text;
}

}  // namespace

TEST_F(RuleRun, WritesTheCompactedOutputAndTheReport)
{
    // One rule of each kind, traced: both comments go, which makes 2. Order 1 has a status and
    // keeps it, order 2 gets one, and both get a note, which makes 3 insertions. One version
    // attribute is replaced. The Count expects 3 orders and finds 2, so its line is added to the
    // report; a met expectation would add none.
    loadControl(R"x(<Count xpath="/orders/order" default="3" description="Bestellungen"/>
  <Remove xpath="//comment()"/>
  <Insert xpath="/orders/order" attribute="status" value="neu"/>
  <Insert xpath="/orders/order" node="note"/>
  <Replace xpath="/orders/@version" value="2"/>)x");
    const std::string path = target(R"x(<!-- a --><orders version="1">
  <!-- b -->
  <order id="1" status="alt"><price currency="EUR">1.50</price></order>
  <order id="2"/>
</orders>)x");
    const Result result = run(path);
    EXPECT_EQ(result.statuses, (Statuses{"Lösche...", "Speichern...",
                                         "Gelöschte XML-Knoten: 2\r\nDurchgeführte Einfügungen: 3\r\n"
                                         "Durchgeführte Ersetzungen: 1\r\nBestellungen: 2"}));
    EXPECT_EQ(output(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                        "<orders version=\"2\">\r\n"
                        "<order id=\"1\" status=\"alt\">\r\n"
                        "<price currency=\"EUR\">1.50</price>\r\n"
                        "<note/>\r\n"
                        "</order>\r\n"
                        "<order id=\"2\" status=\"neu\">\r\n"
                        "<note/>\r\n"
                        "</order>\r\n"
                        "</orders>\r\n");
    // The intermediate file exists only during the run and has to be gone once the output is
    // there.
    EXPECT_FALSE(fileExists(path + "_temp.xml"));
    EXPECT_EQ(readBytes(path).find("version=\"2\""), std::string::npos);  // the target is only read
    EXPECT_EQ(result.outcome, engine::RunOutcome::Report);
}

TEST_F(RuleRun, NoRulesStillWritesTheOutput)
{
    // The line on removed nodes is part of every report, even at 0. Those on insertions and
    // replacements appear only when something was done.
    EXPECT_EQ(report("", "<r><a/></r>"), "Gelöschte XML-Knoten: 0");
    EXPECT_EQ(output(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\n<a/>\r\n</r>\r\n");
}

TEST_F(RuleRun, ProgressTextsEveryTenRules)
{
    struct Case {
        std::string rules;
        Statuses expected;
    };
    const std::string done = "Speichern...";
    // A text comes with every tenth rule of a kind, so 9 rules give none and 25 give two. Rules
    // are found inside other elements too, here g, and a Remove without xpath is neither counted
    // nor an error: the text says 25, not 26. Insert rules have no progress text at all. Replace
    // and Count rules have their own wording, and the Count texts come before the one on saving.
    const Case cases[] = {
        {repeat(9, [](int) { return "<Remove xpath=\"//x\"/>"; }), {"Lösche...", done, "Gelöschte XML-Knoten: 0"}},
        {repeat(25, [](int) { return "<g><Remove xpath=\"//x\"/></g>"; }) + "<Remove/>",
         {"Lösche...", "Lösche 10 von 25...", "Lösche 20 von 25...", done, "Gelöschte XML-Knoten: 0"}},
        {repeat(12, [](int) { return "<Insert xpath=\"//x\" node=\"y\"/>"; }),
         {"Lösche...", done, "Gelöschte XML-Knoten: 0"}},
        // The tenth Replace rule has no value: it is skipped with its progress text (and its bad xpath).
        {repeat(9, [](int) { return "<Replace xpath=\"//x\" value=\"1\"/>"; }) + "<Replace xpath=\"((\"/>",
         {"Lösche...", done, "Gelöschte XML-Knoten: 0"}},
        {repeat(11, [](int) { return "<Replace xpath=\"//x\" value=\"1\"/>"; }),
         {"Lösche...", "Ersetze 10 von 11...", done, "Gelöschte XML-Knoten: 0"}},
        {repeat(20, [](int) { return "<Count xpath=\"//x\" default=\"0\"/>"; }),
         {"Lösche...", "Zähle 10 von 20...", "Zähle 20 von 20...", done, "Gelöschte XML-Knoten: 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        loadControl(c.rules);
        EXPECT_EQ(run(target("<r/>")).statuses, c.expected);
    }
}

TEST_F(RuleRun, RemoveCountsEachNodeOnce)
{
    struct Case {
        const char* rules;
        const char* body;
        const char* report;
        std::string output;  // after the declaration
    };
    // After the root is gone, the other rules must still run on what is left: Count finds 0
    // elements instead of 9, and Replace finds no attribute and therefore adds no line.
    const char* const rootRules = "<Remove xpath=\"/r\"/><Count xpath=\"//*\" default=\"9\" description=\"Elemente\"/>"
                                  "<Replace xpath=\"//@x\" value=\"1\"/>";
    // A node counts when the expression selects it, even if it disappears together with a selected
    // ancestor. The three sections count 3 although one lies inside another, and two b elements
    // with their texts count 4. Between rules nothing counts twice: the second Remove for a finds
    // none, so the sum stays 2.
    const Case cases[] = {
        {"<Remove xpath=\"//comment()\"/>", "<!--1--><!--2--><r><!--3--><a><!--4--></a><!--5--></r>",
         "Gelöschte XML-Knoten: 5", "<r>\r\n<a/>\r\n</r>\r\n"},
        {"<Remove xpath=\"//section\"/>", "<r><section><section/></section><section/></r>", "Gelöschte XML-Knoten: 3",
         "<r/>\r\n"},
        {"<Remove xpath=\"//a\"/><Remove xpath=\"//a\"/>", "<r><a/><a/></r>", "Gelöschte XML-Knoten: 2", "<r/>\r\n"},
        // Without its root element the document is written as what is left around it.
        {rootRules, "<r x=\"1\"><a/></r>", "Gelöschte XML-Knoten: 1\r\nElemente: 0", ""},
        {rootRules, "<!--vor--><r x=\"1\"><a/></r><?nach x?>", "Gelöschte XML-Knoten: 1\r\nElemente: 0",
         "<!--vor-->\r\n<?nach x?>\r\n"},
        {"<Remove xpath=\"//b | //b/text()\"/>", "<r><b>t</b><b>u</b></r>", "Gelöschte XML-Knoten: 4", "<r/>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        EXPECT_EQ(report(c.rules, c.body), c.report);
        EXPECT_EQ(output(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + c.output);
    }
}

TEST_F(RuleRun, ReplaceSetsValuesAndCountsEveryNode)
{
    // The count goes by nodes set, not by nodes changed: both currency attributes count although
    // one is EUR already, which with one text and one comment gives 4. Nothing is created for a
    // missing node, so the price without a currency and the empty name stay as they are. The
    // rule's value is A & B once parsed and is escaped again in the output.
    EXPECT_EQ(report(R"x(<Replace xpath="//price/@currency" value="EUR"/>
      <Replace xpath="//name/text()" value="A &amp; B"/>
      <Replace xpath="//none" value="x"/>
      <Replace xpath="//c/comment()" value=""/>)x",
                     R"x(<r><price currency="EUR"/><price currency="USD"/><price/>
      <name>alt</name><name/><c><!--weg--></c></r>)x"),
              "Gelöschte XML-Knoten: 0\r\nDurchgeführte Ersetzungen: 4");
    const std::string text = output();
    // Parts of the output are enough here, and on failure the whole text is printed to show what
    // was written instead.
    EXPECT_NE(text.find("<price currency=\"EUR\"/>\r\n<price currency=\"EUR\"/>\r\n<price/>"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<name>A &amp; B</name>\r\n<name/>"), std::string::npos) << text;
    EXPECT_NE(text.find("<!---->"), std::string::npos) << text;

    EXPECT_EQ(report("<Replace xpath=\"//none\" value=\"x\"/>", "<r/>"), "Gelöschte XML-Knoten: 0");
}

TEST_F(RuleRun, InsertAddsAttributesAndElements)
{
    struct Case {
        const char* rules;
        const char* body;
        const char* report;
        const char* outputPart;
    };
    // An existing attribute is kept and not counted, so one of three elements is left out in the
    // first row. With both attribute and node given, the attribute wins. The nested g elements are
    // both selected before anything is added, and each gets its n as last child. A value of ""
    // gives a start and an end tag, a missing one gives an empty-element tag. In the chained
    // rules, 2 new elements and 2 attributes on them make 4. A rule with neither attribute nor
    // node does nothing.
    const Case cases[] = {
        {"<Insert xpath=\"//o\" attribute=\"s\" value=\"neu\"/>", "<r><o s=\"alt\"/><o/><o/></r>",
         "Gelöschte XML-Knoten: 0\r\nDurchgeführte Einfügungen: 2",
         "<o s=\"alt\"/>\r\n<o s=\"neu\"/>\r\n<o s=\"neu\"/>"},
        // Every target has the attribute: the missing value does no harm.
        {"<Insert xpath=\"//o\" attribute=\"s\"/>", "<r><o s=\"1\"/></r>", "Gelöschte XML-Knoten: 0", "<o s=\"1\"/>"},
        {"<Insert xpath=\"//o\" attribute=\"s\" node=\"n\" value=\"v\"/>", "<r><o/></r>",
         "Gelöschte XML-Knoten: 0\r\nDurchgeführte Einfügungen: 1", "<o s=\"v\"/>"},
        {"<Insert xpath=\"//g\" node=\"n\"/>", "<r><g><x/><g/></g></r>",
         "Gelöschte XML-Knoten: 0\r\nDurchgeführte Einfügungen: 2",
         "<g>\r\n<x/>\r\n<g>\r\n<n/>\r\n</g>\r\n<n/>\r\n</g>"},
        {"<Insert xpath=\"//o\" node=\"n\" value=\"A &amp; B\"/><Insert xpath=\"//o\" node=\"m\" value=\"\"/>",
         "<r><o/></r>", "Gelöschte XML-Knoten: 0\r\nDurchgeführte Einfügungen: 2",
         "<o>\r\n<n>A &amp; B</n>\r\n<m></m>\r\n</o>"},
        // A later rule finds what an earlier one added.
        {"<Insert xpath=\"//o\" node=\"n\"/><Insert xpath=\"//n\" attribute=\"k\" value=\"1\"/>", "<r><o/><o/></r>",
         "Gelöschte XML-Knoten: 0\r\nDurchgeführte Einfügungen: 4", "<o>\r\n<n k=\"1\"/>\r\n</o>"},
        {"<Insert xpath=\"//o\"/>", "<r><o/></r>", "Gelöschte XML-Knoten: 0", "<o/>"},
        {"<Insert xpath=\"//none\" attribute=\"\"/>", "<r/>", "Gelöschte XML-Knoten: 0", "<r/>"},
        {"<Insert xpath=\"//o\" node=\"n\"/><Count xpath=\"//n\" default=\"0\" description=\"Neu\"/>", "<r><o/></r>",
         "Gelöschte XML-Knoten: 0\r\nDurchgeführte Einfügungen: 1\r\nNeu: 1", "<n/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        EXPECT_EQ(report(c.rules, c.body), c.report);
        EXPECT_NE(output().find(c.outputPart), std::string::npos) << output();
    }
    // The control document is not changed by a run.
    EXPECT_EQ(control.doc->selectNodes("//n | //@k | //@s").size(), 0u);
}

TEST_F(RuleRun, CountReportsUnmetExpectationsWithTheActualNumber)
{
    struct Case {
        const char* defaultText;
        int matches;
        bool reported;
    };
    // The expected number is read like any integer text, with 0 where it cannot be read. So "7 "
    // is 0 because of its trailing blank: 7 matches are reported, 0 matches are not. $1A, x1A and
    // 0x1A are 26, and 2147483648 does not fit and is 0 too. Any difference is reported, more
    // matches as well as fewer, and -1 can never be met.
    const Case cases[] = {
        {"3", 3, false},   {"3", 5, true},      {" 7", 7, false},   {"7 ", 7, true},
        {"7 ", 0, false},  {"0x1A", 26, false}, {"x1A", 26, false}, {"$1A", 26, false},
        {"abc", 0, false}, {"abc", 2, true},    {"-1", 0, true},    {"2147483648", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.defaultText);
        const std::string body = "<r>" + repeat(c.matches, [](int) { return "<order/>"; }) + "</r>";
        const std::string expected = std::string("Gelöschte XML-Knoten: 0") +
                                     (c.reported ? "\r\nBestellungen: " + std::to_string(c.matches) : "");
        EXPECT_EQ(report(std::string("<Count xpath=\"//order\" default=\"") + c.defaultText +
                             "\" description=\"Bestellungen\"/>",
                         body),
                  expected);
    }
    // Both rules find 0. The first expected 1 and has an empty description, which is allowed and
    // leaves just a colon and the number. The second is met, so its missing description is never
    // needed and is no error.
    EXPECT_EQ(
        report("<Count xpath=\"//a\" default=\"1\" description=\"\"/><Count xpath=\"//a\" default=\"0\"/>", "<r/>"),
        "Gelöschte XML-Knoten: 0\r\n: 0");
}

// What Insert rules make stays within what a load accepts: the program never writes a file it would refuse
// to read.
TEST_F(RuleRun, InsertStaysWithinTheAttributeBound)
{
    const auto attributes = [](int count) {
        std::string result;
        for (int i = 0; i < count; ++i)
            result += " a" + std::to_string(i) + "=\"1\"";
        return result;
    };
    // The names n0, n1 and so on never meet the a0, a1 of the elements, so each rule really adds
    // an attribute.
    const auto inserts = [](const std::string& xpath, int count) {
        std::string rules;
        for (int i = 0; i < count; ++i)
            rules += "<Insert xpath=\"" + xpath + "\" attribute=\"n" + std::to_string(i) + "\" value=\"1\"/>";
        return rules;
    };
    const std::string full = "<r" + attributes(10000) + "/>";
    // Two elements of many attributes leave room for 202 beyond the first 100 of a third.
    const std::string crowded = "<r><e" + attributes(9999) + "/><e" + attributes(9999) + "/><f/></r>";
    struct Case {
        std::string rules;
        const std::string& body;
        const char* error;  // nullptr: the run ends with its report
    };
    // The two large elements use 2 * (9999 - 100) = 19798 of 20000, which leaves 202. With 302 new
    // attributes the third uses exactly that, with 303 it is one too many. After the first large
    // element is removed, 303 fit again, so the sum must follow what is in the document now. A
    // namespace declaration counts as an attribute, while an Insert for the existing a0 adds
    // nothing and passes even on a full element.
    const Case cases[] = {
        {inserts("/r", 1), full, "Fehler: Ein Element bekäme mehr als 10000 Attribute (Regel Insert, xpath \"/r\")"},
        {"<Insert xpath=\"/r\" attribute=\"xmlns:q\" value=\"urn:q\"/>", full,
         "Fehler: Ein Element bekäme mehr als 10000 Attribute (Regel Insert, xpath \"/r\")"},
        {"<Insert xpath=\"/r\" attribute=\"a0\" value=\"2\"/>", full, nullptr},
        {inserts("/r/f", 302), crowded, nullptr},
        {inserts("/r/f", 303), crowded,
         "Fehler: Zu viele Attribute: die Elemente mit mehr als 100 Attributen hätten zusammen mehr als 20000 (Regel "
         "Insert, xpath \"/r/f\")"},
        {"<Remove xpath=\"/r/e[1]\"/>" + inserts("/r/f", 303), crowded, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules.substr(0, 80));
        loadControl(c.rules);
        const Result result = run(target(c.body));
        ASSERT_FALSE(result.statuses.empty());
        if (c.error) {
            EXPECT_EQ(result.last(), c.error);
            EXPECT_EQ(result.outcome, engine::RunOutcome::Error);
        } else {
            EXPECT_NE(result.outcome, engine::RunOutcome::Error) << result.last();
            // Loading the written output again checks the real promise: the bounds applied while
            // inserting must agree with those applied on reading.
            EXPECT_NO_THROW(xml::Document::load(dir.file("kunden.xml_dorvexed.xml"), false));
        }
    }
}

TEST_F(RuleRun, FailuresEndTheRunAndWriteNothing)
{
    struct Case {
        const char* rules;
        const char* body;
        const char* status;
    };
    // The status names the rule and its expression where the fault lies in a node or a name, but
    // only the expression or the missing attribute where the rule itself is wrong. In the third
    // row a Remove and an Insert succeed before the faulty expression is met, and still nothing is
    // written. An empty attribute name counts as given: it is rejected as a name instead of
    // letting node take over. An expression that yields a number, such as count(//a), cannot be
    // used as a selection.
    const Case cases[] = {
        {"<Remove xpath=\"//@id\"/>", "<r id=\"1\"/>",
         "Fehler: Knoten ohne Elternknoten kann nicht gelöscht werden (Regel Remove, xpath \"//@id\")"},
        {"<Remove xpath=\"/\"/>", "<r/>",
         "Fehler: Knoten ohne Elternknoten kann nicht gelöscht werden (Regel Remove, xpath \"/\")"},
        {"<Remove xpath=\"//a\"/><Insert xpath=\"//b\" node=\"n\"/><Insert xpath=\"//b[\" node=\"n\"/>",
         "<r><a/><b/></r>", "Fehler: Ungültiger XPath-Ausdruck: \"//b[\""},
        {"<Insert node=\"n\"/>", "<r/>", "Fehler: Regel Insert ohne Attribut \"xpath\""},
        {"<Insert xpath=\"//b/text()\" attribute=\"a\" value=\"1\"/>", "<r><b>t</b></r>",
         "Fehler: Knoten kann keine Attribute aufnehmen (Regel Insert, xpath \"//b/text()\")"},
        {"<Insert xpath=\"//b\" attribute=\"a\"/>", "<r><b/></r>", "Fehler: Regel Insert ohne Attribut \"value\""},
        {"<Insert xpath=\"//b\" attribute=\"\" node=\"n\" value=\"1\"/>", "<r><b/></r>",
         "Fehler: Ungültiger Name: \"\" (Regel Insert, xpath \"//b\")"},
        {"<Insert xpath=\"//b\" node=\"a b\"/>", "<r><b/></r>",
         "Fehler: Ungültiger Name: \"a b\" (Regel Insert, xpath \"//b\")"},
        {"<Insert xpath=\"/\" node=\"zweite\"/>", "<r/>",
         "Fehler: Knoten kann kein Kindelement aufnehmen (Regel Insert, xpath \"/\")"},
        {"<Insert xpath=\"//@a\" node=\"n\"/>", "<r a=\"1\"/>",
         "Fehler: Knoten kann kein Kindelement aufnehmen (Regel Insert, xpath \"//@a\")"},
        {"<Replace value=\"1\"/>", "<r/>", "Fehler: Regel Replace ohne Attribut \"xpath\""},
        {"<Replace xpath=\"/r\" value=\"1\"/>", "<r/>",
         "Fehler: Knoten hat keinen Wert, der gesetzt werden kann (Regel Replace, xpath \"/r\")"},
        {"<Count xpath=\"//a\"/>", "<r/>", "Fehler: Regel Count ohne Attribut \"default\""},
        {"<Count default=\"0\"/>", "<r/>", "Fehler: Regel Count ohne Attribut \"xpath\""},
        {"<Count xpath=\"//a\" default=\"1\"/>", "<r/>", "Fehler: Regel Count ohne Attribut \"description\""},
        {"<Count xpath=\"count(//a)\" default=\"0\" description=\"d\"/>", "<r/>",
         "Fehler: XPath-Ausdruck liefert keine Knoten: \"count(//a)\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        // An earlier output stays as it was.
        const std::string earlier = dir.write("kunden.xml_dorvexed.xml", "frühere Ausgabe");
        loadControl(c.rules);
        const Result result = run(target(c.body));
        // last needs at least one status, so a run without any has to end the test here.
        ASSERT_FALSE(result.statuses.empty());
        EXPECT_EQ(result.last(), c.status);
        EXPECT_EQ(result.outcome, engine::RunOutcome::Error);
        EXPECT_EQ(readBytes(earlier), "frühere Ausgabe");
        EXPECT_FALSE(fileExists(dir.file("kunden.xml_temp.xml")));
    }
}

TEST_F(RuleRun, LoadFailuresAndAMissingControlDocument)
{
    loadControl("<Remove xpath=\"//a\"/>");
    const Statuses broken = run(target("<r><a></r>")).statuses;
    EXPECT_EQ(broken,
              (Statuses{"Fehler: Start- und Endtag passen nicht zusammen: <a> in Zeile 2, </r> (Zeile 2, Spalte 11)\r\n"
                        "Linie: 2\r\n<r><a></r>"}));
    EXPECT_FALSE(fileExists(dir.file("kunden.xml_dorvexed.xml")));

    const Statuses missing = run(dir.file("fehlt.xml")).statuses;
    ASSERT_EQ(missing.size(), 1u);
    // rfind with position 0 tests for a prefix; the path and the reason from the system follow it
    // and are left open.
    EXPECT_EQ(missing[0].rfind("Fehler: Datei kann nicht gelesen werden: \"", 0), 0u) << missing[0];

    control.doc.reset();
    // Here the progress text does appear, because the missing control document is noticed only
    // after the target has been loaded.
    EXPECT_EQ(run(target("<r/>")).statuses, (Statuses{"Lösche...", "Fehler: Keine Steuerdatei geladen"}));
    EXPECT_FALSE(fileExists(dir.file("kunden.xml_dorvexed.xml")));
}

TEST_F(RuleRun, OutputStageFailureLeavesNothingPartial)
{
    loadControl("");
    const std::string path = target("<r/>");
    // The output name is taken by a folder: the run says so and leaves no temporary file behind.
    std::filesystem::create_directory(path + "_dorvexed.xml");
    const Statuses statuses = run(path).statuses;
    // The saving text precedes the error: the run gets as far as the save, and only putting the
    // output in its place fails.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[1], "Speichern...");
    EXPECT_EQ(statuses[2].rfind("Fehler: Ausgabedatei kann nicht geschrieben werden: \"", 0), 0u) << statuses[2];
    // Counting the folder's entries catches a leftover file of any name, not just the known
    // intermediate one.
    std::size_t entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    EXPECT_EQ(entries, 2u);  // the target and the folder

    // A stale intermediate file is overwritten and deleted, an earlier output replaced.
    std::filesystem::remove(path + "_dorvexed.xml");
    // Both files hold text that is not XML, so any trace of them in the new output would show.
    dir.write("kunden.xml_temp.xml", "alt");
    dir.write("kunden.xml_dorvexed.xml", "alt");
    EXPECT_EQ(run(path).last(), "Gelöschte XML-Knoten: 0");
    EXPECT_FALSE(fileExists(path + "_temp.xml"));
    EXPECT_EQ(output(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r/>\r\n");
}

// The Count rules run while the output is saved on the other core: their failures and a stop still come
// first, and the save changes nothing they read.
TEST_F(RuleRun, CountRulesBesideTheSave)
{
    // A namespace name the save writes escaped: counted as the document holds it, written escaped.
    loadControl("<Namespace prefix=\"p\" uri=\"a&lt;b\"/>" +
                repeat(20, [](int) { return "<Count xpath=\"//p:x\" default=\"0\" description=\"x\"/>"; }));
    // Rule and target both write the name as a&lt;b, which parsing turns into a<b on both sides.
    // Were it escaped in the document during the save, the prefix would no longer match and some
    // of the 20 rules would find 0 instead of 2.
    const std::string path = target("<r xmlns:p=\"a&lt;b\"><p:x/><p:x/></r>");
    std::string expected = "Gelöschte XML-Knoten: 0";
    for (int i = 0; i < 20; ++i)
        expected += "\r\nx: 2";
    EXPECT_EQ(run(path).last(), expected);
    EXPECT_EQ(output(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r xmlns:p=\"a&lt;b\">\r\n<p:x/>\r\n<p:x/>\r\n</r>\r\n");

    // A failing Count rule wins over a save that cannot begin: the intermediate file is held by another run.
    loadControl("<Count xpath=\"//a\" default=\"1\"/>");
    const std::string earlier = dir.write("kunden.xml_dorvexed.xml", "frühere Ausgabe");
    {
        const std::string held = dir.write("kunden.xml_temp.xml", "");
        // flock belongs to the open file description, so this second open of the file blocks the
        // worker although both are in one process. LOCK_NB makes the call fail at once instead of
        // waiting.
        const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        // Two faults exist at once: the Count expects 1, finds 0 and has no description, and the
        // save cannot get its file. The status must name the rule, whichever is noticed first, so
        // the result does not depend on timing.
        EXPECT_EQ(run(target("<r/>")).statuses,
                  (Statuses{"Lösche...", "Fehler: Regel Count ohne Attribut \"description\""}));
        loadControl("<Count xpath=\"//a\" default=\"0\"/>");
        // With the expectation met the rule has no fault left, and the lock is what the run
        // reports.
        EXPECT_EQ(run(target("<r/>")).last(), "Fehler: Zwischendatei wird von einem anderen Programm benutzt: \"" +
                                                  dir.file("kunden.xml_temp.xml") + "\"");
        ::close(fd);
    }
    EXPECT_EQ(readBytes(earlier), "frühere Ausgabe");

    // A stop during the Count rules leaves no output and no intermediate file.
    loadControl(repeat(50, [](int) { return "<Count xpath=\"//a\" default=\"0\"/>"; }));
    // The callback receives each status with its worker, so the stop comes at a known point: after
    // 10 of 50 Count rules, while the save is under way.
    const Result stopped = run(target("<r/>"), [](const std::string& text, engine::TThreadDorvex& worker) {
        if (text == "Zähle 10 von 50...")
            worker.requestStop();
    });
    EXPECT_EQ(stopped.outcome, engine::RunOutcome::Stopped);
    EXPECT_EQ(readBytes(earlier), "frühere Ausgabe");
    EXPECT_FALSE(fileExists(dir.file("kunden.xml_temp.xml")));

    // A failing Count rule while the save may wait to escape the namespace name until they are done: the
    // save gives up, and the rule's failure ends the run.
    loadControl("<Namespace prefix=\"p\" uri=\"a&lt;b\"/>" +
                repeat(20, [](int) { return "<Count xpath=\"//p:x\" default=\"2\" description=\"x\"/>"; }) +
                "<Count xpath=\"//p:x\" default=\"1\"/>");
    // The first 20 rules expect 2 and find 2, so they pass without needing a description. The last
    // expects 1, finds 2 and has none, so it fails after the save has had time to start and
    // perhaps to wait. Were the waiting save not released, the run would hang instead of ending
    // with the rule's error.
    const Result failed = run(target("<r xmlns:p=\"a&lt;b\"><p:x/><p:x/></r>"));
    EXPECT_EQ(failed.last(), "Fehler: Regel Count ohne Attribut \"description\"");
    EXPECT_EQ(failed.outcome, engine::RunOutcome::Error);
    EXPECT_EQ(readBytes(earlier), "frühere Ausgabe");
    EXPECT_FALSE(fileExists(dir.file("kunden.xml_temp.xml")));
}

TEST_F(RuleRun, ARunWaitsForTheControlDocumentLock)
{
    loadControl("<Remove xpath=\"//a\"/>");
    const std::string path = target("<r><a/></r>");
    // The hooks and the test body both use these, so every access goes through the mutex. They are
    // declared before the worker because the hooks refer to them and they must live longer than it
    // does.
    std::mutex seenMutex;
    std::condition_variable seen;
    Statuses statuses;
    bool ended = false;
    engine::WorkerHooks hooks;
    hooks.showStatus = [&](const std::string& text) {
        std::lock_guard guard(seenMutex);
        statuses.push_back(text);
        seen.notify_all();
    };
    hooks.onTerminate = [&] {
        std::lock_guard guard(seenMutex);
        ended = true;
        seen.notify_all();
    };
    // Taken before the worker starts, so there is no moment at which the run could get the control
    // document first.
    std::unique_lock held(control.lock);  // a window-settings save in progress
    engine::TThreadDorvex worker(hooks, {path, &control});
    worker.start();
    {
        std::unique_lock wait(seenMutex);
        // The first wait makes sure the run has got going; without it, the check that follows
        // might only see a worker not yet started. wait_for then gives false when 100 ms pass
        // without an end, and no text beyond the first may have arrived.
        seen.wait(wait, [&] { return !statuses.empty(); });
        EXPECT_FALSE(seen.wait_for(wait, std::chrono::milliseconds(100), [&] { return ended; }));
        EXPECT_EQ(statuses, Statuses{"Lösche..."});
    }
    // Releasing the lock is the only change, so it must be what lets the run go on to its report.
    held.unlock();
    std::unique_lock wait(seenMutex);
    seen.wait(wait, [&] { return ended; });
    EXPECT_EQ(statuses.back(), "Gelöschte XML-Knoten: 1");
}

TEST_F(RuleRun, StopRequestEndsTheRunWithoutOutput)
{
    loadControl(repeat(50, [](int) { return "<Remove xpath=\"//nichts\"/>"; }));
    const std::string path = target("<r/>");
    // The stop is requested from within a status text, so it falls on the tenth of 50 rules and
    // not at some random time. The rules match nothing: the run has no other reason to end early,
    // and it must not reach the save.
    const Result result = run(path, [](const std::string& text, engine::TThreadDorvex& worker) {
        if (text == "Lösche 10 von 50...")
            worker.requestStop();  // the program is closing
    });
    EXPECT_EQ(result.outcome, engine::RunOutcome::Stopped);
    EXPECT_FALSE(fileExists(path + "_dorvexed.xml"));
    EXPECT_FALSE(fileExists(path + "_temp.xml"));
}

// Where the program ends after the run, the target's document is kept to the end of the process instead of
// being freed: the run ends as any other, written or a test run, and its document outlives it unharmed.
TEST_F(RuleRun, ARunTheProgramEndsAfterEndsAsAnyOther)
{
    struct Case {
        bool testRun;
        Statuses statuses;
        const char* output;  // none: nothing is written
    };
    // Both rows run the same rules: one a is removed, and the Count expects 2 and finds 1 b. The
    // test run has no saving text and puts its notice in front of the report, and it still has to
    // count.
    const Case cases[] = {
        {false,
         {"Lösche...", "Speichern...", "Gelöschte XML-Knoten: 1\r\nb: 1"},
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\n<b/>\r\n</r>\r\n"},
        {true, {"Lösche...", "Probelauf: nichts geschrieben\r\nGelöschte XML-Knoten: 1\r\nb: 1"}, nullptr},
    };
    loadControl("<Remove xpath=\"//a\"/><Count xpath=\"//b\" default=\"2\" description=\"b\"/>");
    for (const Case& c : cases) {
        // Separate names keep the output of the first row from being mistaken for one written by
        // the test run, which must leave none.
        const std::string name = c.testRun ? "probe.xml" : "kunden.xml";
        SCOPED_TRACE(name);
        engine::RunInputs inputs{target("<r><a/><b/></r>", name), &control};
        inputs.testRun = c.testRun;
        inputs.programEndsAfterRun = true;
        const Result result = run(inputs);
        EXPECT_EQ(result.statuses, c.statuses);
        EXPECT_EQ(result.outcome, engine::RunOutcome::Report);
        if (c.output)
            EXPECT_EQ(output(name), c.output);
        else
            EXPECT_FALSE(fileExists(dir.file(name + "_dorvexed.xml")));
        EXPECT_FALSE(fileExists(dir.file(name + "_temp.xml")));
    }
}

using ExamplePair = WorkerRun;

TEST_F(ExamplePair, GivesTheCommittedOutput)
{
    loadControlFile(DORVEXER_EXAMPLES "/dorvexer.xml");
    // The example is copied to the temporary folder because the run writes its files beside the
    // target.
    const std::string path = dir.write("kunden.xml", readBytes(DORVEXER_EXAMPLES "/kunden.xml"));
    EXPECT_EQ(run(path).last(),
              "Gelöschte XML-Knoten: 4\r\nDurchgeführte Einfügungen: 5\r\nDurchgeführte Ersetzungen: 2\r\n"
              "Bestellungen: 3");
    // The comparison is byte for byte, so line ends and the declaration count as well.
    EXPECT_EQ(readBytes(path + "_dorvexed.xml"), readBytes(DORVEXER_EXAMPLES "/kunden.xml_dorvexed.expected"));
}

TEST_F(RuleRun, NamespacePrefixesInRules)
{
    const std::string none = "<orders><order/></orders>";
    const std::string byDefault = "<orders xmlns=\"urn:example:orders\"><order/></orders>";
    const std::string prefixed = "<o:orders xmlns:o=\"urn:example:orders\"><o:order/></o:orders>";
    const std::string both = "<orders xmlns=\"urn:example:orders\" xmlns:x=\"urn:x\"><order/><x:order/></orders>";
    const std::string declare = "<Namespace prefix=\"o\" uri=\"urn:example:orders\"/>";
    const std::string counts = "<Count xpath=\"//o:order\" default=\"0\" description=\"mit\"/>"
                               "<Count xpath=\"//order\" default=\"0\" description=\"ohne\"/>";
    struct Case {
        std::string rules;
        std::string body;
        std::string report;
        std::string inOutput;  // an expression on the output that must select one node, with o and x bound
    };
    const std::string zero = "Gelöschte XML-Knoten: 0";
    // Each Count expects 0, so a line in the report means a match. In the first row the unprefixed
    // elements belong to the default namespace: o:order finds 1, plain order finds none and stays
    // silent. A prefix bound only by the target's root works too. With o bound twice the earlier
    // binding wins, here to a name the target lacks, so neither rule matches. The three flag rules
    // give 2 insertions: o:flag exists by the second rule, but plain flag is a different
    // attribute. An inserted note without prefix is in no namespace, even below a parent that has
    // one.
    const Case cases[] = {
        {declare + counts, byDefault, zero + "\r\nmit: 1", "/o:orders/o:order"},
        {declare + counts, none, zero + "\r\nohne: 1", "/orders/order"},
        {counts, prefixed, zero + "\r\nmit: 1", "/o:orders/o:order"},  // bound by the target's root
        {"<g><Namespace prefix=\"o\" uri=\"urn:other\"/></g>" + declare + counts, prefixed, zero, "/o:orders"},
        {declare + "<Count xpath=\"//x:order | //o:order\" default=\"0\" description=\"beide\"/>", both,
         zero + "\r\nbeide: 2", "//x:order"},
        {declare + "<Insert xpath=\"//o:order\" node=\"o:note\" value=\"a\"/>", byDefault,
         zero + "\r\nDurchgeführte Einfügungen: 1", "//o:order/o:note[.='a']"},
        {declare + "<Insert xpath=\"//o:order\" node=\"note\"/>", byDefault, zero + "\r\nDurchgeführte Einfügungen: 1",
         "//o:order/note"},
        {declare + "<Insert xpath=\"//o:order\" attribute=\"o:flag\" value=\"1\"/>"
                   "<Insert xpath=\"//o:order\" attribute=\"o:flag\" value=\"2\"/>"
                   "<Insert xpath=\"//o:order\" attribute=\"flag\" value=\"3\"/>",
         byDefault, zero + "\r\nDurchgeführte Einfügungen: 2", "//o:order[@o:flag='1'][@flag='3']"},
        {declare + "<Count xpath=\"//z:order\" default=\"0\" description=\"d\"/>", byDefault,
         "Fehler: Nicht gebundenes Namensraumpräfix \"z\": \"//z:order\"", ""},
        {"<Namespace uri=\"urn:x\"/>", none, "Fehler: Element Namespace ohne Attribut \"prefix\"", ""},
        // Without declarations the rules see what they always saw.
        {counts.substr(counts.find("<Count xpath=\"//order")), byDefault, zero, "/o:orders"},
    };
    // These bindings are the test's own, independent of the rules, so the output is checked by
    // namespace name whatever prefixes it uses.
    xml::Namespaces bindings;
    bindings.bind("o", "urn:example:orders");
    bindings.bind("x", "urn:x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules + " on " + c.body);
        // Without this, a row whose run wrote nothing would be judged by the output of the row
        // before.
        std::filesystem::remove(dir.file("kunden.xml_dorvexed.xml"));
        EXPECT_EQ(report(c.rules, c.body), c.report);
        if (!c.inOutput.empty()) {
            EXPECT_EQ(xml::Document::parse(output(), false).selectNodes(c.inOutput, &bindings).size(), 1u) << output();
        }
    }
}

TEST_F(RuleRun, RuleCheckGivesTheStatusTheRunWouldReachWithoutTheLoad)
{
    // Faults that every target meets: the check finds the one the run stops at.
    const char* const faulty[] = {
        "<Remove xpath=\"//a\"/><Count xpath=\"//a\" default=\"0\"/><Remove xpath=\"//b[\"/>",
        "<Count xpath=\"//a[\" default=\"0\"/><Insert xpath=\"//a\" node=\"n\"/><Insert node=\"n\"/>",
        "<Replace xpath=\"((\"/><Replace value=\"1\"/>",
        "<Count xpath=\"//a\" default=\"1\"/><Count xpath=\"//a\"/>",
        "<Count default=\"0\"/>",
        "<Remove xpath=\"//[\"/><Namespace uri=\"urn:x\"/>",
        "<Namespace prefix=\"a b\" uri=\"urn:x\"/>",
        "<Namespace prefix=\"o\" uri=\"urn:o\"/><Remove xpath=\"//o:a[\"/>",
        // No expression, whatever prefix it names: no target can make it one.
        "<Count xpath=\"//q:a[\" default=\"0\"/>",
        "<Remove xpath=\"count(//q:a\"/>",
    };
    // The check must follow the order of the run, not of the document: in the first row the Remove
    // is faulty and comes before the Count that stands ahead of it. The Replace with the
    // expression (( has no value, is skipped, and leaves the fault to the one without xpath. The
    // Count that lacks a description is passed over too, as the target decides whether it is
    // needed; this target holds one a, which meets the expected 1, so the run also goes on to the
    // next rule's missing default.
    for (const char* rules : faulty) {
        SCOPED_TRACE(rules);
        loadControl(rules);
        const std::optional<std::string> fault = engine::firstRuleFault(control.doc.get());
        ASSERT_TRUE(fault);
        // The run finds the fault by itself here, which shows that check and run agree word for
        // word.
        EXPECT_EQ(run(target("<r><a/><b/></r>")).last(), "Fehler: " + *fault);
        // Handed to the worker, the fault ends the run before the target is even opened.
        engine::RunInputs inputs{dir.file("fehlt.xml"), &control};
        // The target named here does not exist. Had the worker tried to load it, the status would
        // tell of an unreadable file, and a progress text would show that the rules had been
        // started.
        inputs.ruleFault = fault;
        const Result result = run(inputs);
        EXPECT_EQ(result.statuses, Statuses{"Fehler: " + *fault});
        EXPECT_EQ(result.outcome, engine::RunOutcome::Error);
    }
    // Skipped rules and what depends on the target are left to the run.
    const char* const leftToTheRun[] = {
        "<Replace xpath=\"((\"/><Remove/>",
        "<Count xpath=\"count(//a)\" default=\"0\"/>",
        "<Count xpath=\"//q:a\" default=\"0\"/><Remove xpath=\"q:f(//a)\"/>",
        "<Insert xpath=\"//a\" attribute=\"\"/><Insert xpath=\"//a\" attribute=\"x\"/><Insert xpath=\"//a\" node=\"a b\"/>",
        "<Count xpath=\"//a\" default=\"1\"/>",
    };
    // None of these is certain to fail before a target is known. The prefix q may be bound by the
    // target's root, an empty or invalid name matters only if the expression matches something,
    // and a missing description only if the number differs. Some of these rules do fail in a run;
    // the check must stay silent all the same.
    for (const char* rules : leftToTheRun) {
        SCOPED_TRACE(rules);
        loadControl(rules);
        EXPECT_EQ(engine::firstRuleFault(control.doc.get()), std::nullopt);
    }
    // No control document means no fault to the check; the run has its own status for that case.
    EXPECT_EQ(engine::firstRuleFault(nullptr), std::nullopt);
}

TEST_F(RuleRun, RuleReportFollowsTheReportOrTheErrorStatus)
{
    struct Case {
        std::string rules;
        std::string body;
        std::string status;
    };
    // Ends with a line break because the rule report follows directly behind the usual report
    // text.
    const std::string zero = "Gelöschte XML-Knoten: 0\r\n";
    // The lines follow the order of execution: the Count written first comes last. Their numbers
    // are matches, not changes, so the Insert shows 1 although the attribute existed and no
    // insertion was counted; the Replace without a value was skipped and is absent. When only the
    // namespace stands in the way, the report proposes a prefix: n, or n1 if the rules already use
    // n, or the one the target itself binds. After an error, the failing rule still has its line
    // and the rules behind it have none.
    const Case cases[] = {
        {"<Count xpath=\"/r/a\" default=\"2\" description=\"A\"/><Replace xpath=\"//x\"/><Remove xpath=\"//x\"/>"
         "<Insert xpath=\"//a\" attribute=\"n\" value=\"1\"/><Remove xpath=\"//nichts\"/>",
         "<r><a n=\"0\"/><x/><x/></r>",
         "Gelöschte XML-Knoten: 2\r\nA: 1\r\nRemove //x: 2\r\n  /r/x[1]\r\n  /r/x[2]\r\n"
         "Remove //nichts: 0 Treffer; / trifft 1, darunter kein nichts, sondern: r, a\r\nInsert //a: 1\r\n  /r/a\r\n"
         "Count /r/a: 1\r\n  /r/a"},
        {"<Remove xpath=\"//kunde[@id='1']\"/>", "<kunden xmlns=\"urn:k\"><kunde id=\"1\"/></kunden>",
         zero + "Remove //kunde[@id='1']: 0 Treffer, nach lokalem Namen 1 im Namensraum \"urn:k\"; "
                "Präfix binden mit <Namespace prefix=\"n\" uri=\"urn:k\"/>, dann //n:kunde[@id='1']"},
        {"<Namespace prefix=\"n\" uri=\"urn:n\"/><Count xpath=\"/kunden/kunde\" default=\"0\"/>",
         "<kunden xmlns=\"urn:k\"><kunde/></kunden>",
         zero + "Count /kunden/kunde: 0 Treffer, nach lokalem Namen 1 im Namensraum \"urn:k\"; "
                "Präfix binden mit <Namespace prefix=\"n1\" uri=\"urn:k\"/>, dann /n1:kunden/n1:kunde"},
        {"<Count xpath=\"//kunde\" default=\"0\"/>", "<kunden xmlns=\"urn:k\" xmlns:k=\"urn:k\"><kunde/></kunden>",
         zero + "Count //kunde: 0 Treffer, nach lokalem Namen 1 im Namensraum \"urn:k\"; Präfix \"k\" ist gebunden, "
                "also //k:kunde"},
        {"<Count xpath=\"//x\" default=\"0\"/>", "<r xmlns=\"urn:a\" xmlns:c=\"urn:c\"><c:x/><x/></r>",
         zero + "Count //x: 0 Treffer, nach lokalem Namen 2 in den Namensräumen \"urn:c\", \"urn:a\"; "
                "je Namensraum ein Präfix: \"c\" (gebunden), <Namespace prefix=\"n\" uri=\"urn:a\"/>"},
        // A line break written into a rule's expression stays out of the report's lines.
        {"<Remove xpath=\"//x&#10;\"/><Count xpath=\"//&#13;y\" default=\"0\"/>", "<r><x/></r>",
         "Gelöschte XML-Knoten: 1\r\nRemove //x : 1\r\n  /r/x\r\nCount // y: 0 Treffer; / trifft 1, darunter kein y, "
         "sondern: r"},
        // The rule that fails has made its selection; later rules have not run.
        {"<Remove xpath=\"//a\"/><Count xpath=\"//a\" default=\"1\"/><Count xpath=\"//b\" default=\"0\"/>",
         "<r><a/><a/></r>",
         "Fehler: Regel Count ohne Attribut \"description\"\r\nRemove //a: 2\r\n  /r/a[1]\r\n  /r/a[2]\r\n"
         "Count //a: 0 Treffer; / trifft 1, darunter kein a, sondern: r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        loadControl(c.rules);
        engine::RunInputs inputs{target(c.body), &control};
        inputs.ruleReport = true;
        EXPECT_EQ(run(inputs).last(), c.status);
    }
}

TEST_F(RuleRun, RuleReportTellsWhyNothingAndWhichNodes)
{
    struct Case {
        std::string rules;
        std::string body;
        std::string status;
    };
    const std::string kunden =
        "<kunden version=\"1\"><!--Testdaten--><kunde id=\"1001\" status=\"gesperrt\"><name>Müller GmbH</name>"
        "<ort>München</ort><bestellung nr=\"A-17\"/></kunde><kunde id=\"1002\" status=\"aktiv\">"
        "<name>Bäckerei Schön</name><ort>Köln</ort></kunde><kunde id=\"1003\" status=\"aktiv\"><name>Weiß</name>"
        "<ort>Düsseldorf</ort>Text<bestellung nr=\"A-18\"/></kunde></kunden>";
    // Longer than the 40 characters after which a name is cut, and with ö and ß near the front, so
    // that cutting by bytes would end it two characters too early.
    const std::string longName = "größenangabe_in_zentimetern_und_millimetern_gerundet";
    const std::string cut = "<r><eintrag code=\"Zeile eins&#10;Zeile zwei, und dahinter noch viel mehr Text\"/><" +
                            longName + "/><b/><c/><d/><e/><f/></r>";
    const std::string orders = "<orders xmlns=\"urn:o\"><order/><order/></orders>";
    const std::string zero = "Gelöschte XML-Knoten: 0\r\n";
    // Each rule is given the number it will find. It has no description, so a wrong number would
    // end the run with an error instead of a report.
    const auto count = [](const std::string& xpath, int expected) {
        return "<Count xpath=\"" + xpath + "\" default=\"" + std::to_string(expected) + "\"/>";
    };
    const Case cases[] = {
        // A misspelt step, nearest names first.
        {count("//kunde/nmae", 0), kunden,
         zero + "Count //kunde/nmae: 0 Treffer; //kunde trifft 3, dort kein nmae, sondern: name, ort, bestellung"},
        // Below matched nodes that lie inside each other: every name once, in document order.
        {count("//a//zz", 0), "<r><a><b><a><c x=\"1\"/></a></b></a><a d=\"2\"><e/></a></r>",
         zero + "Count //a//zz: 0 Treffer; //a trifft 3, darunter kein zz, sondern: b, a, c, e"},
        {count("//a//@zz", 0), "<r><a><b><a><c x=\"1\"/></a></b></a><a d=\"2\"><e/></a></r>",
         zero + "Count //a//@zz: 0 Treffer; //a trifft 3, darunter kein @zz, sondern: @x, @d"},
        {count("//kundee", 0), kunden,
         zero + "Count //kundee: 0 Treffer; / trifft 1, darunter kein kundee, sondern: kunden, kunde, name, ort, "
                "bestellung"},
        // A misplaced step, and a wrong root.
        {count("/kunden/ort", 0), kunden,
         zero + "Count /kunden/ort: 0 Treffer; /kunden trifft 1, dort kein ort, sondern: kunde"},
        {count("/kunde/name", 0), kunden,
         zero + "Count /kunde/name: 0 Treffer; / trifft 1, dort kein kunde, sondern: kunden"},
        {count("//kunde/name/vorname", 0), kunden,
         zero +
             "Count //kunde/name/vorname: 0 Treffer; //kunde/name trifft 3, dort kein vorname und kein anderes Element"},
        // A value the target does not hold: the values there, most frequent first.
        {count("//kunde[@status='neuu']", 0), kunden,
         zero +
             "Count //kunde[@status='neuu']: 0 Treffer; //kunde trifft 3; @status hat dort: \"aktiv\", \"gesperrt\""},
        {count("//kunde[@status='aktiv'][name='Weiss']/ort", 0), kunden,
         zero + "Count //kunde[@status='aktiv'][name='Weiss']/ort: 0 Treffer; //kunde[@status='aktiv'] trifft 2; "
                "name hat dort: \"Bäckerei Schön\", \"Weiß\""},
        // An attribute that is not there.
        {count("//kunde[@staus='aktiv']", 0), kunden,
         zero + "Count //kunde[@staus='aktiv']: 0 Treffer; //kunde trifft 3, dort kein @staus, sondern: @status, @id"},
        {count("//bestellung/@nummer", 0), kunden,
         zero + "Count //bestellung/@nummer: 0 Treffer; //bestellung trifft 2, dort kein @nummer, sondern: @nr"},
        // Forms that are not diagnosed.
        {count("//kunde[position()=4]", 0) + count("//kunde/following-sibling::adresse", 0) + count("//x | //y", 0),
         kunden,
         zero + "Count //kunde[position()=4]: 0 Treffer\r\nCount //kunde/following-sibling::adresse: 0 Treffer\r\n"
                "Count //x | //y: 0 Treffer"},
        // The first three nodes, as paths a rule can use.
        {count("//kunde/*", 8), kunden,
         zero + "Count //kunde/*: 8\r\n  /kunden/kunde[1]/name\r\n  /kunden/kunde[1]/ort\r\n"
                "  /kunden/kunde[1]/bestellung\r\n  … und 5 weitere"},
        {count("//comment() | //kunde[3]/text() | //kunde[1]/@id", 3), kunden,
         zero + "Count //comment() | //kunde[3]/text() | //kunde[1]/@id: 3\r\n  /kunden/comment()\r\n"
                "  /kunden/kunde[1]/@id\r\n  /kunden/kunde[3]/text()"},
        {"<Namespace prefix=\"o\" uri=\"urn:o\"/>" + count("//o:order", 2) + count("//*[local-name()='order'][2]", 1),
         orders,
         zero + "Count //o:order: 2\r\n  /o:orders/o:order[1]\r\n  /o:orders/o:order[2]\r\n"
                "Count //*[local-name()='order'][2]: 1\r\n  /o:orders/o:order[2]"},
        // An attribute by its local name, where its element has more of that name: its namespace too.
        {"<Namespace prefix=\"p\" uri=\"urn:other\"/>" + count("//@*[local-name()='x']", 4),
         "<r><b xmlns:p=\"urn:p\" xmlns:q=\"urn:&quot;q'\" p:x=\"1\" q:x=\"2\" x=\"3\"/><c p:x=\"4\" "
         "xmlns:p=\"urn:p\"/></r>",
         zero + "Count //@*[local-name()='x']: 4\r\n  /r/b/@*[local-name()='x'][namespace-uri()='urn:p']\r\n"
                "  /r/b/@*[local-name()='x'][namespace-uri()=concat('urn:\"q', \"'\")]\r\n  /r/b/@x\r\n"
                "  … und 1 weitere"},
        // No path reaches the document type: what lies there says so.
        {count("//comment() | //processing-instruction()", 4),
         "<!DOCTYPE r [<!--d--><?pi d?><!ELEMENT r ANY><!--e-->]><r><?pi b?></r>",
         zero + "Count //comment() | //processing-instruction(): 4\r\n  comment()[1] (in der DTD)\r\n"
                "  processing-instruction('pi') (in der DTD)\r\n  comment()[2] (in der DTD)\r\n  … und 1 weitere"},
        {count("//*[local-name()='order'][2]", 1), orders,
         zero + "Count //*[local-name()='order'][2]: 1\r\n  /*[local-name()='orders']/*[local-name()='order'][2]"},
        // Names in a namespace as a rule must write them.
        {count("/orders/order[@id='9']", 0), orders,
         zero + "Count /orders/order[@id='9']: 0 Treffer; / trifft 1, dort kein orders, sondern: "
                "*[local-name()='orders']"},
        {"<Namespace prefix=\"o\" uri=\"urn:o\"/>" + count("/o:orders/o:ordr", 0), orders,
         zero + "Count /o:orders/o:ordr: 0 Treffer; /o:orders trifft 1, dort kein o:ordr, sondern: o:order"},
        // A Remove names its nodes as they were; the next rule finds them gone.
        {"<Remove xpath=\"//ort\"/>" + count("//kunde/ort", 0), kunden,
         "Gelöschte XML-Knoten: 3\r\nRemove //ort: 3\r\n  /kunden/kunde[1]/ort\r\n  /kunden/kunde[2]/ort\r\n"
         "  /kunden/kunde[3]/ort\r\nCount //kunde/ort: 0 Treffer; //kunde trifft 3, dort kein ort, sondern: name, "
         "bestellung"},
        // Long names and values are cut, line breaks shown as blanks, and more than five names end in "…".
        {count("//eintrag[@code='x']", 0), cut,
         zero + "Count //eintrag[@code='x']: 0 Treffer; //eintrag trifft 1; @code hat dort: "
                "\"Zeile eins Zeile zwei, und dahinter noch…\""},
        {count("/r/" + longName + "t", 0), cut,
         zero + "Count /r/" + longName + "t: 0 Treffer; /r trifft 1, dort kein " + longName +
             "t, sondern: größenangabe_in_zentimetern_und_millimet…, eintrag, b, d, e, …"},
    };
    // Only o is bound, which is the one prefix the listed paths use.
    xml::Namespaces bindings;
    bindings.bind("o", "urn:o");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        loadControl(c.rules);
        engine::RunInputs inputs{target(c.body), &control};
        inputs.ruleReport = true;
        // A test run is enough, as the texts are the subject here; its notice stands in front of
        // each expected status.
        inputs.testRun = true;
        EXPECT_EQ(run(inputs).last(), "Probelauf: nichts geschrieben\r\n" + c.status);
        // Each path selects one node of the target as it was.
        const xml::Document before = xml::Document::parse(c.body, false);
        // Path lines are recognised by two blanks and a slash. The line that gives the number of
        // further nodes and the entries from the document type begin differently, so they are not
        // tried as expressions.
        for (std::size_t at = c.status.find("\r\n  /"); at != std::string::npos;
             at = c.status.find("\r\n  /", at + 1)) {
            const std::size_t end = c.status.find("\r\n", at + 2);
            // The path starts behind the two bytes of the line break and the two blanks, at at +
            // 4. With at 10 and the next break at 30, it has 30 - 10 - 4 = 16 characters. In the
            // last line there is no next break, and npos takes everything up to the end.
            const std::string path = c.status.substr(at + 4, end == std::string::npos ? end : end - at - 4);
            EXPECT_EQ(before.selectNodes(path, &bindings).size(), 1u) << path;
        }
    }
}

TEST_F(RuleRun, WithoutTheRuleReportTheTextsStayAsTheyWere)
{
    const std::string body = "<kunden><kunde><ort>Köln</ort></kunde><kunde><ort>Bonn</ort></kunde></kunden>";
    // The misspelt nmae would bring a diagnosis in a rule report, so any of it leaking into the
    // plain texts would show.
    const std::string rules =
        "<Remove xpath=\"//ort\"/><Count xpath=\"//kunde/nmae\" default=\"1\" description=\"Namen\"/>";
    loadControl(rules);
    EXPECT_EQ(run(target(body)).statuses,
              (Statuses{"Lösche...", "Speichern...", "Gelöschte XML-Knoten: 2\r\nNamen: 0"}));
    // A test run alone must not switch the rule report on: its notice is added, and the text
    // behind it is the same as in the run before.
    engine::RunInputs inputs{target(body), &control};
    inputs.testRun = true;
    EXPECT_EQ(run(inputs).statuses,
              (Statuses{"Lösche...", "Probelauf: nichts geschrieben\r\nGelöschte XML-Knoten: 2\r\nNamen: 0"}));
    // Two kunde elements against an expected 1 make the missing description an error. Although a
    // Remove has already run, the status is the bare message, with no list of rules after it.
    loadControl(rules + "<Count xpath=\"//kunde\" default=\"1\"/>");
    EXPECT_EQ(run(target(body)).statuses, (Statuses{"Lösche...", "Fehler: Regel Count ohne Attribut \"description\""}));
}
