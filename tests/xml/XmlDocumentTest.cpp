/*
 * Checks how a document is parsed or loaded, queried by XPath, changed through its nodes and
 * written back, down to the wording of the German messages. Text goes in through parse, or through
 * load from a file in a temporary directory; selections lead to the nodes that are changed; toText
 * or save shows the outcome. Several tests parse the saved text again and query it, because a
 * namespace declaration lost on saving would not show in the tree in memory. The flag given to
 * parse and load decides whether blank text is kept. Failures arrive as xml::XmlError.
 */
#include "xml/XmlDocument.h"
#include "xml/StatusText.h"

#include "support/TempDir.h"
#include "support/ThrownMessage.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A namespace-scope object, so it is set up before the first test parses anything and lasts until
// the program ends.
xml::ThreadSetup quiet;

// Returns the message of a failed parse. A parse that succeeds returns a marker text instead of
// failing here, so the comparison in the calling test reports it together with the expected
// message.
std::string loadError(const std::string& text)
{
    try {
        xml::Document::parse(text, false);
    } catch (const xml::XmlError& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace

TEST(XmlDocument, LoadFailureNamesReasonLineAndLineStart)
{
    const std::string message = loadError(
        "<?xml version=\"1.0\"?>\n<kunden>\n  <kunde name=\"Müller und Söhne aus dem schönen Köln am Rhein\">\n</kunden>\n");
    EXPECT_EQ(message, "Start- und Endtag passen nicht zusammen: <kunde> in Zeile 3, </kunden> (Zeile 4, Spalte 10)\r\n"
                       "Linie: 4\r\n</kunden>");

    TempDir dir;
    const std::string path = dir.write("bad.xml", "<a>\n<b attr=\"ä ö ü ß ä ö ü ß ä ö ü ß ä ö ü ß ä ö ü ß ä ö ü ß\"\n");
    try {
        xml::Document::load(path, false);
        FAIL() << "loaded a broken file";
    } catch (const xml::XmlError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("\r\nLinie: 3\r\n"), std::string::npos) << text;
    }
    // The start of the line is cut after 40 characters, never inside a UTF-8 character.
    const std::string longLine = loadError("<a>\n<b>" + std::string(60, 'a') + "</c>\n</a>\n");
    // "<b>" takes 3 of the 40 characters, which leaves 37 of the 60 letters. Were the "Linie" part
    // absent, find would return npos and substr would throw, so the test fails in that case too.
    EXPECT_EQ(longLine.substr(longLine.find("\r\nLinie")), "\r\nLinie: 2\r\n<b>" + std::string(37, 'a'));

    // Three characters of tag and 36 letters make 39, so "ä" is the fortieth and stays whole. The
    // result has 41 bytes, which shows that characters are counted and not bytes.
    const std::string umlauts = loadError("<a>\n<b>" + std::string(36, 'a') + "äöü</c>\n</a>\n");
    EXPECT_EQ(umlauts.substr(umlauts.find("\r\nLinie")), "\r\nLinie: 2\r\n<b>" + std::string(36, 'a') + "ä");
}

// Bytes on their way into a status text: valid UTF-8 stays, every other byte is read as Windows-1252.
TEST(StatusText, KeepsUtf8AndReadsOtherBytesAsWindows1252)
{
    struct Case {
        const char* name;
        std::string bytes;
        // What validUtf8 returns, with line ends and tabs untouched.
        std::string utf8;
        // What oneLine returns for the same raw bytes: the same repair of the encoding, and line
        // ends turned into spaces.
        std::string line;
    };
    // A sequence that is not valid UTF-8 is read byte by byte: the lone 0xC3 at the end becomes
    // "Ã", and the three bytes of an encoded surrogate become three characters. Bytes that
    // Windows-1252 leaves undefined, such as 0x81 and 0x90, give U+FFFD. For oneLine a CR LF pair
    // counts as one line end, so two pairs in a row leave two spaces; a tab stays.
    const Case cases[] = {
        {"UTF-8", "Grüße €\r\n\t𝄞", "Grüße €\r\n\t𝄞", "Grüße € \t𝄞"},
        {"Latin-1", "M\xFCller\xA0", "Müller\u00A0", "Müller\u00A0"},
        {"Windows-1252 and its gaps", "\x80\x81\x84\x93\x9F", "€\uFFFD„“Ÿ", "€\uFFFD„“Ÿ"},
        {"cut sequence", "a\xC3", "aÃ", "aÃ"},
        {"overlong slash", "\xC0\xAF", "À¯", "À¯"},
        {"surrogate", "\xED\xA0\x80", "í\u00A0€", "í\u00A0€"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "ô\uFFFD€€", "ô\uFFFD€€"},
        {"line ends", "a\rb\nc\r\n\r\nd", "a\rb\nc\r\n\r\nd", "a b c  d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xml::validUtf8(c.bytes), c.utf8);
        EXPECT_EQ(xml::oneLine(c.bytes), c.line);
    }
}

TEST(XmlDocument, LoadFailsOnMissingFileFolderAndEmptyFile)
{
    TempDir dir;
    // The reason after the path is German text as well, so the whole message can be compared; only
    // the path varies with the temporary directory.
    EXPECT_THROW_MESSAGE(xml::Document::load(dir.file("fehlt.xml"), false), xml::XmlError,
                         "Datei kann nicht gelesen werden: \"" + dir.file("fehlt.xml") +
                             "\": Datei oder Ordner nicht gefunden");
    EXPECT_THROW_MESSAGE(xml::Document::load(dir.path().string(), false), xml::XmlError,
                         "Datei kann nicht gelesen werden: \"" + dir.path().string() + "\": Ist ein Ordner");
    // An empty file can be read, so this failure comes from parsing. It therefore carries a
    // position and the quoted line, which is empty here, instead of the path.
    EXPECT_THROW_MESSAGE(xml::Document::load(dir.write("leer.xml", ""), false), xml::XmlError,
                         "Das Dokument ist leer (Zeile 1, Spalte 1)\r\nLinie: 1\r\n");
}

TEST(XmlDocument, FetchesNothingFromOutsideAndStopsEntityBombs)
{
    TempDir dir;
    // The external entity below points to this file. Its content is a word that occurs nowhere
    // else in the document, so finding it in the output would prove that the file was read.
    const std::string secret = dir.write("secret.txt", "GEHEIM");
    const std::string external =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret + "\">]>\n<a>&x;</a>\n";
    // The load itself has to succeed: an external entity is no error, its content just stays out.
    // An exception here would fail the test.
    xml::Document doc = xml::Document::load(dir.write("ext.xml", external), false);
    EXPECT_EQ(doc.toText().find("GEHEIM"), std::string::npos);

    // Each of the entities l1 to l12 refers ten times to the one before it. Fully expanded, l12
    // would hold 10 to the power of 12 copies of "ha", about two terabytes from a file of roughly
    // a kilobyte.
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE l [\n<!ENTITY l0 \"ha\">\n";
    for (int i = 1; i <= 12; ++i)
        bomb += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            // The lambda is called on the spot and yields the ten references for this level, for
            // example "&l0;" ten times for l1.
            std::string refs;
            for (int k = 0; k < 10; ++k)
                refs += "&l" + std::to_string(i - 1) + ";";
            return refs;
        }() + "\">\n";
    bomb += "]>\n<l>&l12;</l>\n";
    // The load has to end with this error instead of expanding the text; the message names growth
    // and loops together.
    EXPECT_THROW_MESSAGE(xml::Document::load(dir.write("bomb.xml", bomb), false), xml::XmlError,
                         "Entitätsverweise bilden eine Schleife oder wachsen zu stark (Zeile 1, Spalte 5)\r\n"
                         "Linie: 1\r\n<?xml version=\"1.0\"?>");
}

// Documents built to make the program work without end: each ends at load with its reason, read from a file
// as from memory, while documents near the limits load.
TEST(XmlDocument, HostileDocumentsEndAtLoadWithTheirReason)
{
    const auto repeated = [](const std::string& text, int count) {
        std::string result;
        for (int i = 0; i < count; ++i)
            result += text;
        return result;
    };
    // One reference stands for 50,000 bytes, and 256 MiB are 268,435,456 bytes. An attribute with
    // 6000 references holds 300 million and is refused. Text in <val> also belongs to the value of
    // <r> around it and counts twice: 3000 references make 300 million and fail, 2000 make 200
    // million and load.
    const std::string entity = "<!DOCTYPE r [<!ENTITY a \"" + std::string(50000, 'S') + "\">]>\n";
    // Numbers the names from 0 upwards, because a repeated attribute name would be an error of its
    // own and hide the limit under test. The name brings its leading space along, which separates
    // the attributes.
    const auto attributes = [](int count, const char* name = " a") {
        std::string result;
        for (int i = 0; i < count; ++i)
            result += name + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        return result;
    };
    // One attribute more than allowed: a0 to a10000 are 10001. The case that must load cuts this
    // text at " a10000" and closes the tag again, which leaves exactly 10000.
    const std::string manyAttributes = "<r" + attributes(10001) + "/>";
    // The characters of these documents in EBCDIC (code page 37).
    const auto ebcdic = [](const std::string& text) {
        std::string result;
        // The letters do not form one unbroken run in EBCDIC, so each run is shifted from its own
        // start: "r" is eight places after "j" and becomes 0x91 + 8 = 0x99. Punctuation is looked
        // up by position in two strings that must stay in step. A character outside these sets
        // becomes 0x3F; the document converted here contains none.
        for (const char c : text) {
            if (c >= '0' && c <= '9')
                result += static_cast<char>(0xF0 + (c - '0'));
            else if (c >= 'a' && c <= 'i')
                result += static_cast<char>(0x81 + (c - 'a'));
            else if (c >= 'j' && c <= 'r')
                result += static_cast<char>(0x91 + (c - 'j'));
            else if (c >= 's' && c <= 'z')
                result += static_cast<char>(0xA2 + (c - 's'));
            else if (c >= 'A' && c <= 'I')
                result += static_cast<char>(0xC1 + (c - 'A'));
            else if (c >= 'J' && c <= 'R')
                result += static_cast<char>(0xD1 + (c - 'J'));
            else
                result +=
                    static_cast<char>(std::string_view(" <>?=\"./").find(c) == std::string_view::npos
                                          ? 0x3F
                                          : "\x40\x4C\x6E\x6F\x7E\x7F\x4B\x61"[std::string_view(" <>?=\"./").find(c)]);
        }
        return result;
    };
    const auto utf16 = [](const std::string& text) {
        // Starts with the byte order mark for little-endian, so each character is its byte
        // followed by a zero byte. This is right for ASCII, which is all the text passed in
        // contains.
        std::string result = "\xFF\xFE";
        for (const char c : text)
            result.append({c, '\0'});
        return result;
    };
    // Two elements with 9999 attributes each make 19,998 together, just under the 20,000 allowed
    // for the document, while each also stays under its own limit. The root is left open so that a
    // case can close it or add a third element, which brings the sum to 29,997.
    const std::string crowded = "<r><e" + attributes(9999) + "/><e" + attributes(9999) + "/>";
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: loads
    };
    // The limits are tested from both sides, so a case that must load stands near one that must
    // fail. Namespace declarations count as attributes. The last text is built with an explicit
    // length of 8, because it contains zero bytes and would otherwise end before its first
    // character.
    const Case cases[] = {
        // 3,000 references to 50,000 bytes, in two elements' values: 300 MB to copy for one pass over them.
        {"entity text in element values", entity + "<r><val>" + repeated("&a;", 3000) + "</val></r>",
         "Die Entitätsverweise des Dokuments ergeben zu viel Text: mehr als 256 MiB in seinen Textwerten"},
        {"entity text in an attribute value", entity + "<r v=\"" + repeated("&a;", 6000) + "\"/>",
         "Die Entitätsverweise des Dokuments ergeben zu viel Text: mehr als 256 MiB in seinen Textwerten"},
        {"entity text in a namespace name", entity + "<p:r xmlns:p=\"urn:" + repeated("&a;", 6000) + "\"/>",
         "Die Entitätsverweise des Dokuments ergeben zu viel Text: mehr als 256 MiB in seinen Textwerten"},
        {"entity text within the limit", entity + "<r><val>" + repeated("&a;", 2000) + "</val></r>", nullptr},
        {"too many attributes", manyAttributes, "Ein Element hat mehr als 10000 Attribute"},
        {"as many attributes as allowed", manyAttributes.substr(0, manyAttributes.rfind(" a10000")) + "/>", nullptr},
        {"too many namespace declarations", "<r" + attributes(10001, " xmlns:p") + "/>",
         "Ein Element hat mehr als 10000 Attribute"},
        // Counted as the parser reads them, whatever the encoding.
        {"too many attributes in EBCDIC", ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?>" + manyAttributes),
         "Ein Element hat mehr als 10000 Attribute"},
        {"too many attributes in UTF-16", utf16(manyAttributes), "Ein Element hat mehr als 10000 Attribute"},
        // ... and wherever the markup stands: a quote in a comment or an entity value is no attribute's,
        // a start tag in a comment no element's, and one in an entity's text counts.
        {"a quote in a comment before the root", "<!---> <x y=\" -->" + manyAttributes,
         "Ein Element hat mehr als 10000 Attribute"},
        {"a quote in an entity value", "<!DOCTYPE r [<!ENTITY q '\"'>]>" + manyAttributes,
         "Ein Element hat mehr als 10000 Attribute"},
        {"attributes inside a comment", "<r><!---> <x" + attributes(10001) + "> --></r>", nullptr},
        {"attributes in an entity's text", "<!DOCTYPE r [<!ENTITY e '<x" + attributes(10001) + "/>'>]><r>&e;</r>",
         "Ein Element hat mehr als 10000 Attribute"},
        // The document as a whole: elements of many attributes count together.
        {"two elements of many attributes", crowded + "</r>", nullptr},
        {"three elements of many attributes", crowded + "<e" + attributes(9999) + "/></r>",
         "Zu viele Attribute: die Elemente mit mehr als 100 Attributen haben zusammen mehr als 20000"},
        // Markup that is no start tag holds no attributes, however many "=" it shows.
        {"equal signs outside start tags",
         "<r><!--" + repeated(" a=b", 20000) + "--><![CDATA[" + repeated("x=y", 20000) + "]]]><?p " +
             repeated("c=d ", 20000) + "?>" + repeated("x=y", 20000) + "<s t=\">" + repeated("=", 20000) + "\"/></r>",
         nullptr},
        {"UTF-16 without mark or declaration", std::string("\0<\0r\0/\0>", 8),
         "Die Kodierung des Dokuments ist nicht zu erkennen: es beginnt mit einem Nullbyte, ohne Byte-Order-Mark "
         "und ohne XML-Deklaration\r\nLinie: 1\r\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("hostile.xml", c.text);
        // Both ways in must give the same result for the same bytes. They also differ in the flag
        // for blank text, so the limits are shown to hold with and without it.
        for (const bool fromFile : {false, true}) {
            std::string error = "(no error)";
            try {
                if (fromFile)
                    xml::Document::load(path, false);
                else
                    xml::Document::parse(c.text, true);
            } catch (const xml::XmlError& e) {
                error = e.what();
            }
            // The message is compared in full. The errors about a limit thus carry no position,
            // unlike those for text that is not well-formed.
            EXPECT_EQ(error, c.error ? c.error : "(no error)") << (fromFile ? "file" : "memory");
        }
    }
}

// A UTF-8 byte order mark decides the encoding, also where the declaration names another: the text is read
// as UTF-8 and written back as UTF-8, under a declaration that says so.
TEST(XmlDocument, ByteOrderMarkDecidesTheEncoding)
{
    // The bytes C3 BC are "ü" in UTF-8 but the two characters "Ã¼" in ISO-8859-1, so the document
    // shows which of the two encodings was used.
    const std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><n>M\xC3\xBCller</n></r>\n";
    for (const bool preserveWhiteSpace : {false, true}) {
        const xml::Document document = xml::Document::parse(text, preserveWhiteSpace);
        // Found only if the text was read as UTF-8. The query after it looks for "Ã¼", which would
        // be there had the declaration decided, and must find nothing.
        EXPECT_EQ(document.selectNodes("//n[contains(., '\xC3\xBC')]").size(), 1u);
        EXPECT_EQ(document.selectNodes("//n[contains(., '\xC3\x83\xC2\xBC')]").size(), 0u);
        const std::string saved = document.toText();
        // A search backwards from position 0 can match only at the start, so this tests that the
        // text begins with the declaration.
        EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << saved;
        EXPECT_NE(saved.find("M\xC3\xBCller"), std::string::npos) << saved;
    }
}

TEST(XmlDocument, DropsBlankTextForTargetsButKeepsItForTheControlFile)
{
    // One document with a blank text in each situation that matters: alone in an element, under
    // xml:space="preserve", as indentation, between elements in mixed content, and around other
    // text.
    const std::string text = "<r>\n  <a> </a>\n  <p xml:space=\"preserve\"> <b>x</b> </p>\n  <c> y </c>\n"
                             "  <m>t<b/> <i/> &amp; <!--k--></m>\n</r>\n";
    xml::Document target = xml::Document::parse(text, false);
    // Of the texts in <m>, "t" and " & " remain; the single space between <b/> and <i/> is dropped
    // even though the content is mixed.
    EXPECT_EQ(target.selectNodes("//m/text()").size(), 2u);
    EXPECT_EQ(target.selectNodes("//m/text()").item(1).value(), " & ");
    EXPECT_EQ(target.selectNodes("//a/text()").size(), 0u);
    EXPECT_EQ(target.selectNodes("/r/text()").size(), 0u);
    // xml:space="preserve" keeps the blanks before and after <b>, although the flag asks for blank
    // text to be dropped.
    EXPECT_EQ(target.selectNodes("//p/text()").size(), 2u);
    // Only texts that are blank as a whole are dropped; spaces around other characters belong to
    // the value.
    EXPECT_EQ(target.selectNodes("//c/text()").item(0).value(), " y ");

    xml::Document control = xml::Document::parse(text, true);
    EXPECT_EQ(control.toText(), text);  // no declaration in, none out; the layout stays
}

TEST(XmlDocument, SelectionIsNodesOnlyAndNamesABadExpression)
{
    xml::Document doc = xml::Document::parse("<r><a/><a/></r>", false);
    EXPECT_EQ(doc.selectNodes("//a").size(), 2u);
    // Finding nothing is a normal result, an empty list or an empty single result, and must not be
    // confused with the failures below.
    EXPECT_EQ(doc.selectNodes("//none").size(), 0u);
    EXPECT_FALSE(doc.selectOne("//none"));
    struct Case {
        const char* expression;
        const char* messageStart;
    };
    // Three kinds of failure are kept apart: a valid expression whose result is a number, text or
    // truth value, a text that is no expression, and a prefix without a binding. In the case with
    // 'x:y' the prefix named is "b", because a colon inside a string literal is no prefix.
    for (const Case& c : {Case{"count(//a)", "XPath-Ausdruck liefert keine Knoten: \"count(//a)\""},
                          Case{"'text'", "XPath-Ausdruck liefert keine Knoten: \"'text'\""},
                          Case{"1 = 1", "XPath-Ausdruck liefert keine Knoten: \"1 = 1\""},
                          Case{"//a[", "Ungültiger XPath-Ausdruck: \"//a[\""},
                          Case{"//x:a", "Nicht gebundenes Namensraumpräfix \"x\": \"//x:a\""},
                          Case{"//a[@t='x:y'] | //b:c", "Nicht gebundenes Namensraumpräfix \"b\""},
                          Case{"child::", "Ungültiger XPath-Ausdruck"}, Case{"", "Ungültiger XPath-Ausdruck: \"\""}}) {
        SCOPED_TRACE(c.expression);
        try {
            doc.selectNodes(c.expression);
            FAIL();
        } catch (const xml::XmlError& error) {
            // Only the start is compared, since a message may go on after the part given in the
            // table.
            EXPECT_EQ(std::string(error.what()).rfind(c.messageStart, 0), 0u) << error.what();
        }
    }
}

TEST(XmlDocument, ExpressionCheckFailsAsTheEvaluationWould)
{
    const xml::Document document = xml::Document::parse("<r><a/></r>", false);
    xml::Namespaces bindings;
    bindings.bind("o", "urn:o");
    // Turns an action into its message, or into a marker if nothing is thrown, so that check and
    // evaluation can be compared as plain strings.
    const auto failure = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const xml::XmlError& error) {
            return std::string(error.what());
        }
        return std::string("(no error)");
    };
    // A text that is no expression is refused whatever prefixes it uses, bound or not.
    for (const char* expression : {"//[", "//a[", "((", "//a[@n='x]", "//a[b]]", "//a!", "", "//o:a[", "//a[1]]",
                                   "//z:a[", "count(//z:a", "//a[z:f(]"}) {
        // The message of the real evaluation is the yardstick, and the check has to repeat it word
        // for word. Expressions such as "//z:a[" have an unbound prefix as well, but the broken
        // syntax is reported first.
        const std::string evaluated = failure([&] { document.selectNodes(expression, &bindings); });
        EXPECT_EQ(evaluated.rfind("Ungültiger XPath-Ausdruck: ", 0), 0u) << evaluated;
        EXPECT_EQ(failure([&] { xml::checkExpression(expression, &bindings); }), evaluated);
    }
    // What only an evaluation finds, or what depends on the prefixes the document binds, passes.
    for (const char* expression : {"//a", "count(//a)", "undefined()", "//z:a", "z:f(//a)", "//a[$z:v]"})
        EXPECT_EQ(failure([&] { xml::checkExpression(expression, &bindings); }), "(no error)") << expression;
}

TEST(XmlDocument, PrefixesAreTheNamesTheXPathTokenizerReads)
{
    // A prefix is read with the characters of a name that the rest of the expression handling knows:
    // letters beyond ASCII, digits, "-", "." and "_". Bound ones select, an unbound one is named whole.
    const xml::Document document = xml::Document::parse("<r xmlns:k=\"urn:k\"><k:n/></r>", false);
    // All five prefixes stand for the namespace of the one element <k:n>, so each expression with
    // a bound prefix finds exactly that element, whatever prefix the document uses.
    xml::Namespaces bindings;
    for (const char* prefix : {"kundé", "ö", "a-b", "x.1", "_p"})
        bindings.bind(prefix, "urn:k");
    struct Case {
        const char* expression;
        int count;            // -1: fails
        const char* unbound;  // the prefix named, or none: the text is no expression
    };
    // The element has no attributes, so the case with "or" matches through its not(...) half, and
    // both prefixes in it must be resolved. "//n" finds nothing, because a name without prefix
    // means no namespace. In "$v-1:x" the prefix is "v-1", as a name goes on over "-" and digits.
    // The last three are no expressions, so no prefix is named for them.
    const Case cases[] = {
        {"//kundé:n", 1, nullptr},
        {"//ö:n", 1, nullptr},
        {"//a-b:n", 1, nullptr},
        {"//x.1:n", 1, nullptr},
        {"//_p:n[@a-b:t or not(@x.1:t)]", 1, nullptr},
        {"//n['q:x' = \"z:y\"] | child::n | descendant::n", 0, nullptr},
        {"//kundö:n", -1, "kundö"},
        {"//ü:n", -1, "ü"},
        {"//a-c:n", -1, "a-c"},
        {"//x.2:n", -1, "x.2"},
        {"//_p:n[@a-c:t]", -1, "a-c"},
        {"//_p:n[$v-1:x]", -1, "v-1"},
        {"//a-c:n[", -1, nullptr},
        {"//_p:n:q", -1, nullptr},
        {"//_p:n[ü:]", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        std::string evaluated = "(no error)";
        try {
            // For a case that must fail, -1 becomes the largest std::size_t. Should the selection
            // succeed after all, no size equals it and the test fails here.
            EXPECT_EQ(document.selectNodes(c.expression, &bindings).size(), static_cast<std::size_t>(c.count));
        } catch (const xml::XmlError& error) {
            evaluated = error.what();
        }
        std::string checked = "(no error)";
        try {
            xml::checkExpression(c.expression, &bindings);
        } catch (const xml::XmlError& error) {
            checked = error.what();
        }
        if (c.count >= 0) {
            EXPECT_EQ(evaluated, "(no error)");
            EXPECT_EQ(checked, "(no error)");
        } else if (c.unbound) {
            EXPECT_EQ(evaluated,
                      "Nicht gebundenes Namensraumpräfix \"" + std::string(c.unbound) + "\": \"" + c.expression + "\"");
            EXPECT_EQ(checked, "(no error)");  // the document may bind it
        } else {
            // Syntax errors do not depend on the document, so here the check must fail too, and
            // with the same text as the evaluation.
            EXPECT_EQ(evaluated.rfind("Ungültiger XPath-Ausdruck: \"" + std::string(c.expression) + "\"", 0), 0u)
                << evaluated;
            EXPECT_EQ(checked, evaluated);
        }
    }
}

TEST(XmlDocument, LocalNameMatchNamesTheNamespaces)
{
    // The same local name "kunde" occurs in two namespaces, once through the default namespace and
    // once through a prefix. A plain "//kunde" selects neither, and matchByLocalName tells where
    // such names would be found.
    const xml::Document document = xml::Document::parse(
        "<kunden xmlns=\"urn:k\" xmlns:x=\"urn:x\"><kunde id=\"1\"><name>A</name></kunde><x:kunde/></kunden>", false);
    xml::Namespaces bindings;
    bindings.bind("x", "urn:x");
    struct Case {
        const char* expression;
        // In this table 0 stands for an empty optional; a match that counts zero nodes is not
        // expected in any case.
        std::size_t count;  // 0: no match at all
        std::vector<std::string> namespaces;
    };
    const Case cases[] = {
        {"//kunde", 2, {"urn:k", "urn:x"}},
        {"//kunde/@id", 1, {"urn:k"}},  // an attribute counts with the element that holds it
        {"/kunden/kunde/name/text()", 1, {"urn:k"}},
        {"//x:kunde", 0, {}},       // no unprefixed name
        {"//nichts", 0, {}},        // nothing by local name either
        {"count(//kunde)", 0, {}},  // no node set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // "//x:kunde" gives no match although it selects an element: with no unprefixed name in
        // it, ignoring namespaces would change nothing.
        const std::optional<xml::LocalNameMatch> match = document.matchByLocalName(c.expression, &bindings);
        ASSERT_EQ(match.has_value(), c.count > 0);
        if (match) {
            // The count is of selected nodes, the list of namespaces behind them. For the text()
            // case the one text counts, with the namespace of the element around it.
            EXPECT_EQ(match->count, c.count);
            EXPECT_EQ(match->namespaceNames, c.namespaces);
        }
    }
}

TEST(XmlDocument, ValuesAreSetAsPlainText)
{
    xml::Document doc = xml::Document::parse("<r a=\"1\"><t>x</t><![CDATA[c]]><!--k--><?pi d?></r>", false);
    // In the XPath data model a CDATA section is a text node, so "/r/text()" reaches the "c" here;
    // <r> has no other text child.
    for (const char* path : {"/r/@a", "//t/text()", "/r/text()", "//comment()", "//processing-instruction()"})
        doc.selectOne(path)->setValue("A & B <C>");
    // The value reads back exactly as it was set. Escaping happens on saving, so "&amp;" must not
    // appear in the tree.
    EXPECT_EQ(doc.selectOne("/r/@a")->value(), "A & B <C>");
    const std::string text = doc.toText();
    EXPECT_NE(text.find("a=\"A &amp; B &lt;C&gt;\""), std::string::npos) << text;
    EXPECT_NE(text.find("<t>A &amp; B &lt;C&gt;</t>"), std::string::npos) << text;
    // CDATA sections, comments and processing instructions know no references, so their text is
    // written as it is. Escaping it there would change the content.
    EXPECT_NE(text.find("<![CDATA[A & B <C>]]>"), std::string::npos) << text;
    EXPECT_NE(text.find("<!--A & B <C>-->"), std::string::npos) << text;
    EXPECT_NE(text.find("<?pi A & B <C>?>"), std::string::npos) << text;

    // Elements and the document node hold children, not a value of their own, so both refuse
    // instead of replacing their content.
    EXPECT_THROW_MESSAGE(doc.selectOne("//t")->setValue("x"), xml::XmlError,
                         "Knoten hat keinen Wert, der gesetzt werden kann");
    EXPECT_THROW_MESSAGE(doc.documentNode().setValue("x"), xml::XmlError,
                         "Knoten hat keinen Wert, der gesetzt werden kann");
}

// The saver writes control characters and stray bytes as they are, which would make the output no XML.
TEST(XmlDocument, RefusesCharactersXmlCannotHold)
{
    const std::string original = "<r a=\"1\"><t>x</t><!--k--></r>\n";
    xml::Document doc = xml::Document::parse(original, false);
    xml::Node root = *doc.documentElement();
    struct Case {
        std::string value;
        const char* message;
    };
    // Two reasons are told apart. U+0001, U+001B and U+FFFE are properly encoded but not allowed
    // in XML, and the message names the character. A lone 0xFC and an encoded surrogate are no
    // UTF-8 at all. The first literal is split because "b" would otherwise be read as part of the
    // hexadecimal escape.
    const Case cases[] = {
        {"a\x01"
         "b",
         "Wert enthält ein in XML unzulässiges Zeichen: U+0001"},
        {"\x1b[0m", "Wert enthält ein in XML unzulässiges Zeichen: U+001B"},
        {"\xEF\xBF\xBE", "Wert enthält ein in XML unzulässiges Zeichen: U+FFFE"},
        {"M\xFCller", "Wert ist kein gültiges UTF-8"},
        {"\xED\xA0\x80", "Wert ist kein gültiges UTF-8"},
    };
    // Every way used here to bring text into the tree gets the same values, so a check missing
    // from one of them shows up. The nodes are selected anew on each call.
    const std::vector<std::function<void(const std::string&)>> uses = {
        [&](const std::string& v) { doc.selectOne("/r/@a")->setValue(v); },
        [&](const std::string& v) { doc.selectOne("//t/text()")->setValue(v); },
        [&](const std::string& v) { doc.selectOne("//comment()")->setValue(v); },
        [&](const std::string& v) { root.setAttribute("b", v); },
        [&](const std::string& v) { root.appendText(v); },
    };
    for (const Case& c : cases) {
        for (std::size_t use = 0; use < uses.size(); ++use) {
            SCOPED_TRACE(c.value + " in use " + std::to_string(use));
            try {
                uses[use](c.value);
                // A failure that does not leave the test, so the remaining combinations of value
                // and use are still tried.
                ADD_FAILURE() << "accepted";
            } catch (const xml::XmlError& error) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
    // After all the refused calls the document is unchanged: no attribute "b", no added text and
    // the old values. The refusal must therefore come before the tree is touched. The line breaks
    // are only the indentation of the saver.
    EXPECT_EQ(doc.toText(), "<r a=\"1\">\n  <t>x</t>\n  <!--k-->\n</r>\n");
    root.setAttribute("b", "\t\r\n\xF0\x9D\x84\x9E\xEF\xBF\xBD");  // tab, CR, LF and every plane are fine
    EXPECT_EQ(root.attribute("b"), "\t\r\n\xF0\x9D\x84\x9E\xEF\xBF\xBD");
}

TEST(XmlDocument, AttributesByQualifiedName)
{
    xml::Document doc = xml::Document::parse("<r xmlns:p=\"urn:p\" p:a=\"1\" a=\"2\" xml:lang=\"de\"/>", false);
    xml::Node root = *doc.documentElement();
    // "p:a" and "a" are different attributes with the same local name. Without bindings the prefix
    // is taken as the document declares it, and "xml:lang" works without a declaration.
    EXPECT_EQ(root.attribute("p:a"), "1");
    EXPECT_EQ(root.attribute("a"), "2");
    EXPECT_EQ(root.attribute("xml:lang"), "de");
    EXPECT_FALSE(root.attribute("b"));
    root.setAttribute("b", "x & y");
    // An existing attribute takes the new value; a second one of the same name would not be
    // well-formed.
    root.setAttribute("a", "3");
    EXPECT_EQ(root.attribute("b"), "x & y");
    EXPECT_EQ(root.attribute("a"), "3");
    // Nothing, a space inside, a digit in front and a markup character: none is an XML name.
    // Attributes and elements must refuse them with the same message.
    for (const char* bad : {"", "a b", "1a", "<"}) {
        SCOPED_TRACE(bad);
        const std::string message = "Ungültiger Name: \"" + std::string(bad) + "\"";
        EXPECT_THROW_MESSAGE(root.setAttribute(bad, "v"), xml::XmlError, message);
        EXPECT_THROW_MESSAGE(root.appendElement(bad), xml::XmlError, message);
    }
    EXPECT_THROW_MESSAGE(doc.selectOne("//@a")->setAttribute("x", "1"), xml::XmlError,
                         "Knoten kann keine Attribute aufnehmen");
}

TEST(XmlDocument, RemoveNeedsAParent)
{
    xml::Document doc = xml::Document::parse("<r id=\"1\"><a><b/></a></r>", false);
    // An attribute is refused like the document node. As in the DOM, it is no child of its element
    // and counts as having no parent.
    EXPECT_THROW_MESSAGE(doc.selectOne("//@id")->remove(), xml::XmlError,
                         "Knoten ohne Elternknoten kann nicht gelöscht werden");
    EXPECT_THROW_MESSAGE(doc.documentNode().remove(), xml::XmlError,
                         "Knoten ohne Elternknoten kann nicht gelöscht werden");
    doc.selectOne("//b")->remove();
    // The query runs on the changed tree, so a removed node is gone from the next selection.
    EXPECT_EQ(doc.selectNodes("//b").size(), 0u);
    // Removing the root element is allowed, and the document then reports that it has none. The
    // steps below depend on this state.
    doc.documentElement()->remove();
    EXPECT_FALSE(doc.documentElement());
    // A document without root element takes a new one, but never a second.
    doc.documentNode().appendElement("neu");
    EXPECT_TRUE(doc.selectOne("/neu"));
    EXPECT_THROW_MESSAGE(doc.documentNode().appendElement("zwei"), xml::XmlError,
                         "Knoten kann kein Kindelement aufnehmen");
    // Neither do an attribute or a text.
    xml::Document other = xml::Document::parse("<r id=\"1\">t</r>", false);
    for (const char* path : {"//@id", "//text()"})
        EXPECT_THROW_MESSAGE(other.selectOne(path)->appendElement("x"), xml::XmlError,
                             "Knoten kann kein Kindelement aufnehmen")
            << path;
}

TEST(XmlDocument, NewElementStaysOutsideADefaultNamespace)
{
    xml::Document doc = xml::Document::parse("<o:r xmlns:o=\"urn:o\" xmlns=\"urn:d\"><k/></o:r>", false);
    xml::Node element = doc.selectOne("/*/*")->appendElement("note");
    element.appendText("a & b");
    doc.documentElement()->appendElement("top");
    const std::string text = doc.toText();
    // The new element is in no namespace. Without xmlns="" in the saved text, the next reader
    // would put it into the surrounding "urn:d".
    EXPECT_NE(text.find("<note xmlns=\"\">a &amp; b</note>"), std::string::npos) << text;

    xml::Document again = xml::Document::parse(text, false);
    // An unprefixed name in XPath selects only elements without a namespace, so these matches
    // prove that both elements stayed outside "urn:d" after saving.
    EXPECT_EQ(again.selectNodes("//note").size(), 1u);
    EXPECT_EQ(again.selectNodes("/*/top").size(), 1u);

    xml::Document plain = xml::Document::parse("<r><k/></r>", false);
    plain.selectOne("//k")->appendElement("note");
    // Where no default namespace is in scope there is nothing to cancel, and no declaration may be
    // added.
    EXPECT_EQ(plain.toText().find("xmlns"), std::string::npos);
}

TEST(XmlDocument, SavesIndentedInTheDeclaredByteEncoding)
{
    TempDir dir;
    // Latin-1 stays in its bytes.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><n>M\xFCller</n><m/></r>\n";
    xml::Document doc = xml::Document::load(dir.write("l1.xml", latin1), false);
    doc.save(dir.file("out.xml"));
    // The byte 0xFC stays one byte. Indentation is added between elements but not inside <n>,
    // where it would become part of the text.
    EXPECT_EQ(readBytes(dir.file("out.xml")),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>\n  <n>M\xFCller</n>\n  <m/>\n</r>\n");

    // UTF-16 is saved as UTF-8, and the declaration says so.
    std::string utf16 = "\xFF\xFE";
    // The first 256 code points of Unicode are those of Latin-1, so one byte followed by a zero
    // byte gives the right little-endian unit for "ü" as well.
    for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>\xFC</r>")) {
        utf16 += c == '\xFC' ? '\xFC' : c;
        utf16 += '\0';
    }
    xml::Document wide = xml::Document::load(dir.write("u16.xml", utf16), false);
    EXPECT_EQ(wide.toText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\xC3\xBC</r>\n");

    // Without a declared encoding the text is UTF-8, umlauts as they are.
    xml::Document none = xml::Document::parse("<?xml version=\"1.0\"?><r>ä</r>", false);
    // A declaration without encoding gets one on saving. This differs from a document without any
    // declaration, which is saved without one.
    EXPECT_EQ(none.toText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>ä</r>\n");

    // A DOCTYPE with internal entities is kept as the document has it.
    xml::Document typed =
        xml::Document::parse("<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY f \"Firma\">]>\n<r>&f; X</r>", false);
    // The reference "&f;" is written as a reference and not as its text, so the entity declaration
    // has to be saved with it.
    EXPECT_NE(typed.toText().find("<!DOCTYPE r [\n<!ENTITY f \"Firma\">\n]>\n<r>&f; X</r>"), std::string::npos)
        << typed.toText();

    EXPECT_THROW_MESSAGE(doc.save(dir.file("kein/ordner.xml")), xml::XmlError,
                         "Datei kann nicht geschrieben werden: \"" + dir.file("kein/ordner.xml") +
                             "\": Datei oder Ordner nicht gefunden");
}

// A namespace name is spelt in the tree as an attribute's value is, whatever references the file used:
// rules select by it, the root's bindings carry it, and the saved text gives every reader the same name.
TEST(XmlDocument, NamespaceNamesHaveOneSpelling)
{
    struct Case {
        std::string text;
        std::string name;
    };
    // References are resolved once and no further: "&amp;#65;" gives the text "&#65;" and not "A".
    // In the case with entities, "&#38;#38;" becomes "&#38;" when e is declared and "&" when it is
    // used, so f yields "x&y&".
    const Case cases[] = {
        {"<p:r xmlns:p=\"urn:x&amp;y\"/>", "urn:x&y"},
        {"<p:r xmlns:p=\"urn:x&#38;y\"/>", "urn:x&y"},
        {"<p:r xmlns:p=\"urn:x&#x26;y&#38;#38;\"/>", "urn:x&y&#38;"},
        {"<p:r xmlns:p=\"urn:a&amp;#65;b\"/>", "urn:a&#65;b"},
        {"<p:r xmlns:p=\"urn:&lt;&quot;&#9;&gt;\"/>", "urn:<\"\t>"},
        {"<!DOCTYPE p:r [<!ENTITY e \"x&#38;#38;y\"><!ENTITY f \"&e;&amp;\">]><p:r xmlns:p=\"urn:&f;\"/>", "urn:x&y&"},
        {"<p:r xmlns:p=\"urn:plain\"/>", "urn:plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const xml::Document doc = xml::Document::parse(c.text, false);
        EXPECT_EQ(doc.rootNamespaces().all(), (std::vector<std::pair<std::string, std::string>>{{"p", c.name}}));
        // The name is put between single quotes in the expression. This works because no name in
        // the table contains one, while a double quote does occur.
        EXPECT_EQ(doc.selectNodes("/*[namespace-uri()='" + c.name + "']").size(), 1u);
        xml::Namespaces bound;
        bound.bind("p", c.name);
        EXPECT_EQ(doc.selectNodes("/p:r", &bound).size(), 1u);
        // The saved text names the same namespace.
        const xml::Document again = xml::Document::parse(doc.toText(), false);
        // Saving has to escape the name so that one round of reading restores it; an "&" written
        // bare would break the text or change the name.
        EXPECT_EQ(again.selectNodes("/p:r", &bound).size(), 1u) << doc.toText();
    }
    // A declaration set by a rule is a plain value: its "&" is no reference.
    xml::Namespaces bindings;
    bindings.bind("q", "urn:a&#65;b");
    xml::Document doc = xml::Document::parse("<r/>", false);
    // The prefix is declared first, so the attribute set next finds "q" bound to the right
    // namespace and needs no declaration of its own.
    doc.documentElement()->setAttribute("xmlns:q", "urn:a&#65;b");
    doc.documentElement()->setAttribute("q:n", "1", &bindings);
    const std::string text = doc.toText();
    // The "&" is escaped although "&#65;" looks like a character reference. Written bare, it would
    // be read back as "urn:aAb", another namespace.
    EXPECT_NE(text.find("<r xmlns:q=\"urn:a&amp;#65;b\" q:n=\"1\"/>"), std::string::npos) << text;
    EXPECT_EQ(xml::Document::parse(text, false).selectNodes("/r/@q:n", &bindings).size(), 1u) << text;
}

TEST(XmlDocument, BoundPrefixesSelectAndCreateInTheirNamespace)
{
    xml::Document doc = xml::Document::parse("<r xmlns=\"urn:o\" xmlns:p=\"urn:p\"><k p:a=\"1\"/><p:m/></r>", false);
    xml::Namespaces bindings;
    bindings.bind("o", "urn:o");
    bindings.bind("o", "urn:ignored");  // the first binding holds
    bindings.bind("q", "urn:p");
    EXPECT_EQ(doc.selectNodes("//o:k", &bindings).size(), 1u);
    // The document calls the namespace "p" and the bindings call it "q"; only the namespace name
    // has to agree.
    EXPECT_EQ(doc.selectNodes("//q:m | //o:k/@q:a", &bindings).size(), 2u);
    EXPECT_EQ(doc.selectNodes("//k", &bindings).size(), 0u);
    // The default namespace is not listed: an unprefixed name in XPath never refers to it, so it
    // gives no usable prefix.
    EXPECT_EQ(doc.rootNamespaces().all(), (std::vector<std::pair<std::string, std::string>>{{"p", "urn:p"}}));

    // Without bindings the name "k" alone would find nothing, as the element is in "urn:o";
    // local-name() ignores the namespace.
    xml::Node k = *doc.selectOne("//*[local-name()='k']");
    EXPECT_EQ(k.attribute("q:a", &bindings), "1");  // the namespace counts, not the prefix written
    EXPECT_FALSE(k.attribute("q:a"));
    k.setAttribute("q:a", "2", &bindings);  // the same attribute
    // An attribute without prefix is in no namespace, so the default declaration of "urn:o" cannot
    // serve here as it does for the element in the next line.
    k.setAttribute("o:b", "3", &bindings);  // no prefixed declaration of urn:o: declared anew
    k.appendElement("o:note", &bindings);   // the default namespace in scope serves
    k.appendElement("q:x", &bindings);
    k.appendElement("plain", &bindings);
    const std::string text = doc.toText();
    // The existing attribute keeps its prefix "p" and takes the new value; only "urn:o" is
    // declared anew, on the element that needs it.
    EXPECT_NE(text.find("<k xmlns:o=\"urn:o\" p:a=\"2\" o:b=\"3\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<note/>"), std::string::npos) << text;
    // The element asked for as "q:x" is written with the prefix already in scope for its
    // namespace, so "q" never enters the document.
    EXPECT_NE(text.find("<p:x/>"), std::string::npos) << text;
    EXPECT_NE(text.find("<plain xmlns=\"\"/>"), std::string::npos) << text;

    xml::Document again = xml::Document::parse(text, false);
    // One match each for the note, the x element and the attribute b: after reading the text
    // again, all three are in the namespaces they were created in.
    EXPECT_EQ(again.selectNodes("//o:note | //q:x | //o:k/@o:b", &bindings).size(), 3u);
    EXPECT_EQ(again.selectNodes("/o:r/o:k/plain", &bindings).size(), 1u);

    // A prefix taken by another namespace where the attribute goes is not shadowed: a fresh one is declared.
    xml::Document clash = xml::Document::parse("<o:r xmlns:o=\"urn:other\"/>", false);
    clash.documentElement()->setAttribute("o:b", "1", &bindings);
    // Redeclaring "o" on this element would move the element itself into another namespace, since
    // its own name uses that prefix. The new prefix is therefore "o1".
    EXPECT_NE(clash.toText().find("<o:r xmlns:o=\"urn:other\" xmlns:o1=\"urn:o\" o1:b=\"1\"/>"), std::string::npos)
        << clash.toText();
    // A prefix with nothing after the colon is refused as a name, even though the prefix is bound.
    EXPECT_THROW_MESSAGE(clash.documentElement()->appendElement("o:", &bindings), xml::XmlError,
                         "Ungültiger Name: \"o:\"");
}
