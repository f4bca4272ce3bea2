// Bad targets, bad rules and hostile documents, run as the window runs them: each run ends with the status
// text it should, a failed run writes nothing (an earlier output stays as it was, no file is left behind),
// and nothing outside the target is ever read or fetched.
#include "xml/StatusText.h"

#include "support/WorkerRun.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

const std::string kEarlier = "frühere Ausgabe\r\n";

std::string repeated(const std::string& text, int count)
{
    std::string result;
    for (int i = 0; i < count; ++i)
        result += text;
    return result;
}

// An entity that expands to 10^levels copies of "ha" through nested references.
std::string entityBomb(int levels)
{
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE l [\n<!ENTITY l0 \"ha\">\n";
    for (int i = 1; i <= levels; ++i)
        text += "<!ENTITY l" + std::to_string(i) + " \"" + repeated("&l" + std::to_string(i - 1) + ";", 10) + "\">\n";
    return text + "]>\n<l>&l" + std::to_string(levels) + ";</l>\n";
}

std::string nested(int depth) { return repeated("<a>", depth) + repeated("</a>", depth); }

class BadInput : public WorkerRun {
protected:
    // A failed run: the status, no report, the earlier output as it was and no other file added.
    void expectFailureWritesNothing(const std::string& targetName, const std::string& targetBytes,
                                    const std::string& status)
    {
        const std::string target = dir.write(targetName, targetBytes);
        const std::string earlier = dir.write(targetName + "_dorvexed.xml", kEarlier);
        const std::set<std::string> before = filesIn(dir.path());
        const Result result = run(target);
        EXPECT_EQ(result.last(), status);
        EXPECT_EQ(result.outcome, engine::RunOutcome::Error);
        EXPECT_EQ(readBytes(earlier), kEarlier);
        EXPECT_EQ(readBytes(target), targetBytes);
        EXPECT_EQ(filesIn(dir.path()), before);
        std::filesystem::remove(earlier);
        std::filesystem::remove(target);
    }

    // A run that ends with its report, giving the output.
    std::string expectReport(const std::string& targetBytes, const std::string& report)
    {
        const std::string target = dir.write("kunden.xml", targetBytes);
        const Result result = run(target);
        EXPECT_EQ(result.last(), report);
        EXPECT_EQ(result.outcome, engine::RunOutcome::Report);
        EXPECT_EQ(readBytes(target), targetBytes);
        EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"kunden.xml", "kunden.xml_dorvexed.xml"}));
        const std::string output = readBytes(target + "_dorvexed.xml");
        std::filesystem::remove(target + "_dorvexed.xml");
        return output;
    }
};

struct FailureCase {
    const char* name;
    std::string target;
    std::string status;
};

TEST_F(BadInput, MalformedTargetsEndWithTheParsersReasonAndWriteNothing)
{
    loadControl("<Remove xpath=\"//weg\"/>");
    // libxml2 2.9.14 takes 257 nested elements and refuses 258.
    const std::string deep = nested(258);
    const FailureCase cases[] = {
        {"tags that do not match", "<?xml version=\"1.0\"?>\n<kunden>\n<kunde>\n</kunden>\n",
         "Fehler: Start- und Endtag passen nicht zusammen: <kunde> in Zeile 3, </kunden> (Zeile 4, Spalte 10)"
         "\r\nLinie: 4\r\n</kunden>"},
        {"truncated in text", "<?xml version=\"1.0\"?>\n<r>\n  <a>Text",
         "Fehler: Daten enden vor dem Endtag des Elements <a> aus Zeile 3 (Zeile 3, Spalte 10)\r\nLinie: 3\r\n"
         "  <a>Text"},
        {"truncated in a start tag", "<r>\n<kunde",
         "Fehler: Starttag <kunde> aus Zeile 2 ist nicht abgeschlossen (Zeile 2, Spalte 7)\r\nLinie: 2\r\n<kunde"},
        {"truncated after an attribute", "<r>\n<kunde name=\"x\"",
         "Fehler: Attribute fehlerhaft oder unvollständig (Zeile 2, Spalte 16)\r\nLinie: 2\r\n<kunde name=\"x\""},
        {"end tag without '>'", "<r>\n<a></a\n</r>\n",
         "Fehler: '>' fehlt am Ende des Tags (Zeile 3, Spalte 1)\r\nLinie: 3\r\n</r>"},
        {"truncated in an attribute", "<?xml version=\"1.0\"?>\n<r>\n  <a x=\"1",
         "Fehler: Attributwert ist nicht abgeschlossen (Zeile 3, Spalte 10)\r\nLinie: 3\r\n  <a x=\"1"},
        {"truncated in a comment", "<r>\n<!-- Ende",
         "Fehler: Kommentar ist nicht abgeschlossen (Zeile 2, Spalte 10)\r\nLinie: 2\r\n<!-- Ende"},
        {"attribute given twice", "<r>\n<kunde id=\"1\" id=\"2\"/>\n</r>",
         "Fehler: Attribut id ist doppelt angegeben (Zeile 2, Spalte 21)\r\nLinie: 2\r\n<kunde id=\"1\" id=\"2\"/>"},
        {"namespace declared twice", "<r xmlns:p=\"urn:a\" xmlns:p=\"urn:b\"/>",
         "Fehler: Attribut xmlns:p ist doppelt angegeben (Zeile 1, Spalte 35)\r\nLinie: 1\r\n"
         "<r xmlns:p=\"urn:a\" xmlns:p=\"urn:b\"/>"},
        // Bytes that are no UTF-8 are shown as Windows-1252, so the status stays UTF-8.
        {"UTF-8 declared, Latin-1 bytes", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>M\xFCller \x80</r>\n",
         "Fehler: Kein gültiges UTF-8 (Bytes: 0xFC 0x6C 0x6C 0x65), die Kodierung ist in der XML-Deklaration "
         "anzugeben (Zeile 2, Spalte 5)\r\nLinie: 2\r\n<r>Müller €</r>"},
        {"unknown encoding declared", "<?xml version=\"1.0\" encoding=\"KLINGON-8\"?>\n<r/>\n",
         "Fehler: Nicht unterstützte Kodierung KLINGON-8 (Zeile 1, Spalte 41)\r\nLinie: 1\r\n"
         "<?xml version=\"1.0\" encoding=\"KLINGON-8\""},
        {"UTF-16 declared, 8-bit bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<r>x</r>\n",
         "Fehler: Als UTF-16 angegeben, aber nicht in UTF-16 geschrieben (Zeile 1, Spalte 38)\r\nLinie: 1\r\n"
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"},
        // The conversion stops at the first byte it cannot read; the parser alone would complain about
        // the end of the data there, or about nothing at all when the root was complete.
        {"EUC-JP declared, bytes it has not", "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>\n<r>\n<a>\xFF\xFF</a></r>\n",
         "Fehler: Die Bytes 0xFF 0xFF 0x3C 0x2F passen nicht zur Kodierung der Datei (Zeile 3)\r\nLinie: 3\r\n"
         "<a>ÿÿ</a></r>"},
        {"EUC-JP declared, a byte it has not after the root",
         "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>\n<r/>\n\xFF   ",
         "Fehler: Die Bytes 0xFF 0x20 0x20 0x20 passen nicht zur Kodierung der Datei (Zeile 3)\r\nLinie: 3\r\nÿ   "},
        {"invalid bytes", "<?xml version=\"1.0\"?>\n<r>\xFF\xFE</r>\n",
         "Fehler: Kein gültiges UTF-8 (Bytes: 0xFF 0xFE 0x3C 0x2F), die Kodierung ist in der XML-Deklaration "
         "anzugeben (Zeile 2, Spalte 4)\r\nLinie: 2\r\n<r>ÿþ</r>"},
        {"control byte in text",
         "<?xml version=\"1.0\"?>\n<r>a\x01"
         "b</r>\n",
         "Fehler: Unzulässiges Zeichen U+0001 im Text (Zeile 2, Spalte 5)\r\nLinie: 2\r\n<r>a\x01"
         "b</r>"},
        {"NUL in text", "<?xml version=\"1.0\"?>\n<r>a\0b</r>\n"s,
         // The line's start stops at the NUL: the message is a C string.
         "Fehler: Unzulässiges Zeichen U+0000 (Zeile 2, Spalte 5)\r\nLinie: 2\r\n<r>a"},
        {"byte 26 after the root (a DOS end of file)", "<?xml version=\"1.0\"?>\n<r/>\n\x1a",
         "Fehler: Weiterer Inhalt nach dem Wurzelelement (Zeile 3, Spalte 1)\r\nLinie: 3\r\n\x1a"},
        {"byte 26 in text",
         "<?xml version=\"1.0\"?>\n<r>a\x1a"
         "b</r>\n",
         "Fehler: Unzulässiges Zeichen U+001A im Text (Zeile 2, Spalte 5)\r\nLinie: 2\r\n<r>a\x1a"
         "b</r>"},
        {"byte 26 in an attribute", "<?xml version=\"1.0\"?>\n<r a=\"\x1a\"/>\n",
         "Fehler: Unzulässiges Zeichen in einem Attributwert (Zeile 2, Spalte 7)\r\nLinie: 2\r\n<r a=\"\x1a\"/>"},
        {"nesting past the parser's limit", deep,
         "Fehler: Zu tief verschachtelt: mehr als 256 Ebenen (Zeile 1, Spalte 772)\r\nLinie: 1\r\n" +
             deep.substr(0, 40)},
        {"empty file", "", "Fehler: Das Dokument ist leer (Zeile 1, Spalte 1)\r\nLinie: 1\r\n"},
        {"blanks only", "  \n", "Fehler: Kein Starttag gefunden, '<' fehlt (Zeile 2, Spalte 1)\r\nLinie: 2\r\n"},
        {"byte order mark only", "\xEF\xBB\xBF",
         "Fehler: Kein Starttag gefunden, '<' fehlt (Zeile 1, Spalte 1)\r\nLinie: 1\r\n\xEF\xBB\xBF"},
        {"two root elements", "<r/><s/>",
         "Fehler: Weiterer Inhalt nach dem Wurzelelement (Zeile 1, Spalte 5)\r\nLinie: 1\r\n<r/><s/>"},
        {"undeclared entity", "<r>&nope;</r>",
         "Fehler: Entität &nope; ist nicht deklariert (Zeile 1, Spalte 10)\r\nLinie: 1\r\n<r>&nope;</r>"},
        // libxml2 reports an expansion far beyond the document's size as a loop.
        {"entity bomb", entityBomb(12),
         "Fehler: Entitätsverweise bilden eine Schleife oder wachsen zu stark (Zeile 1, Spalte 5)\r\nLinie: 1\r\n"
         "<?xml version=\"1.0\"?>"},
        {"entity loop", "<!DOCTYPE l [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]>\n<l>&a;</l>\n",
         "Fehler: Entitätsverweise bilden eine Schleife oder wachsen zu stark (Zeile 1, Spalte 4)\r\nLinie: 1\r\n"
         "<!DOCTYPE l [<!ENTITY a \"&b;\"><!ENTITY b"},
        // The parser counts lines by LF alone: with CR line ends everything is line 1, shown up to its CR.
        {"CR line ends", "<?xml version=\"1.0\"?>\r<r>\r<a>\r</r>\r",
         "Fehler: Start- und Endtag passen nicht zusammen: <a> in Zeile 1, </r> (Zeile 1, Spalte 35)\r\nLinie: 1\r\n"
         "<?xml version=\"1.0\"?>"},
        {"CR line ends, Latin-1 bytes", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r<r>M\xFCller</r>\r",
         "Fehler: Kein gültiges UTF-8 (Bytes: 0xFC 0x6C 0x6C 0x65), die Kodierung ist in der XML-Deklaration "
         "anzugeben (Zeile 1, Spalte 44)\r\nLinie: 1\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
        // The parser's size limits name what is too long.
        {"name too long", "<r><" + std::string(50001, 'n') + "/></r>",
         "Fehler: Name ist zu lang: mehr als 50000 Bytes (Zeile 1, Spalte 50006)\r\nLinie: 1\r\n<r><" +
             std::string(36, 'n')},
        {"public identifier too long", "<!DOCTYPE r PUBLIC \"" + std::string(50001, 'p') + "\" \"r.dtd\"><r/>",
         "Fehler: Öffentlicher Bezeichner (PUBLIC) ist zu lang: mehr als 50000 Bytes (Zeile 1, Spalte 50022)\r\n"
         "Linie: 1\r\n<!DOCTYPE r PUBLIC \"" +
             std::string(20, 'p')},
        {"text too long", "<r>" + std::string(10000001, 't') + "</r>",
         "Fehler: Text ist zu lang: mehr als 10000000 Bytes am Stück (Zeile 1, Spalte 10000005)\r\nLinie: 1\r\n<r>" +
             std::string(37, 't')},
        {"attribute value of 11 MB", "<r a=\"" + std::string(11000000, 'v') + "\"/>",
         "Fehler: Attributwert ist zu lang: mehr als 10000000 Bytes (Zeile 1, Spalte 10000008)\r\nLinie: 1\r\n"
         "<r a=\"" +
             std::string(34, 'v')},
        {"comment too long", "<r><!--" + std::string(10000001, 'c') + "--></r>",
         "Fehler: Kommentar ist zu lang: mehr als 10000000 Bytes (Zeile 1, Spalte 10000009)\r\nLinie: 1\r\n"
         "<r><!--" +
             std::string(33, 'c')},
        {"processing instruction too long", "<r><?pi " + std::string(10000001, 'i') + "?></r>",
         "Fehler: Verarbeitungsanweisung <?pi ist zu lang: mehr als 10000000 Bytes (Zeile 1, Spalte 10000010)\r\n"
         "Linie: 1\r\n<r><?pi " +
             std::string(32, 'i')},
        {"blanks in a start tag", "<r a=\"1\"" + std::string(11000000, ' ') + "/>",
         "Fehler: Tag oder Deklaration ist zu lang: mehr als 10000000 Bytes am Stück (Zeile 1, Spalte 11000009)\r\n"
         "Linie: 1\r\n<r a=\"1\"" +
             std::string(32, ' ')},
        {"entity declaration without '>'", "<!DOCTYPE r [<!ENTITY e \"abc\" ]><r/>",
         "Fehler: Deklaration der Entität e ist nicht abgeschlossen, '>' fehlt (Zeile 1, Spalte 31)\r\nLinie: 1\r\n"
         "<!DOCTYPE r [<!ENTITY e \"abc\" ]><r/>"},
        // A failure without a German text keeps libxml2's own, on one line.
        {"rare failure", "<?xml version=\"1.0\" standalone=\"vielleicht\"?>\n<r/>\n",
         "Fehler: standalone accepts only 'yes' or 'no'\r\nLinie: 1\r\n<?xml version=\"1.0\" standalone=\"vielleic"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailureWritesNothing("kunden.xml", c.target, c.status);
    }
}

// Every status text is UTF-8 with CR LF line breaks only, whatever bytes the target or the rules hold.
TEST_F(BadInput, StatusTextsAreUtf8WithCrLfOnly)
{
    const auto expectClean = [](const std::string& status) {
        for (std::size_t i = 0; i < status.size(); ++i) {
            if (status[i] == '\r') {
                EXPECT_EQ(status.substr(i, 2), "\r\n") << status;
            } else if (status[i] == '\n') {
                EXPECT_TRUE(i > 0 && status[i - 1] == '\r') << status;
            }
        }
        std::size_t length = 0;
        for (std::size_t i = 0; i < status.size(); i += length)
            ASSERT_NE(xml::decodeUtf8(status, i, length), static_cast<char32_t>(-1)) << status;
    };
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\nM\xFC\n\rller</r>\r\n";
    struct Case {
        const char* name;
        std::string rules;
        std::string target;
        std::string status;  // empty: an error status, checked for its form only
    };
    const Case cases[] = {
        {"Latin-1 bytes with mixed line ends", "<Remove xpath=\"//a\"/>", latin1, ""},
        {"CR line ends", "<Remove xpath=\"//a\"/>", "<r>\r<a>\r" + std::string(5000, 'x') + "\r</b>\r</r>\r", ""},
        {"line breaks in an expression", "<Count xpath=\"//a&#10;[&#13;\" default=\"0\" description=\"d\"/>", "<r/>",
         "Fehler: Ungültiger XPath-Ausdruck: \"//a [ \""},
        {"line breaks in a rule's expression", "<Remove xpath=\"//@id&#13;&#10;\"/>", "<r id=\"1\"/>",
         "Fehler: Knoten ohne Elternknoten kann nicht gelöscht werden (Regel Remove, xpath \"//@id \")"},
        {"line breaks in a name", "<Insert xpath=\"/r\" node=\"a&#13;&#10;b\"/>", "<r/>",
         "Fehler: Ungültiger Name: \"a b\" (Regel Insert, xpath \"/r\")"},
        {"line breaks in a description", "<Count xpath=\"/r\" default=\"0\" description=\"zwei&#10;Zeilen&#13;\"/>",
         "<r/>", "Gelöschte XML-Knoten: 0\r\nzwei Zeilen : 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadControl(c.rules);
        const Result result = run(dir.write("kunden.xml", c.target));
        if (c.status.empty()) {
            EXPECT_EQ(result.outcome, engine::RunOutcome::Error);
            EXPECT_EQ(result.last().rfind("Fehler: ", 0), 0u) << result.last();
        } else {
            EXPECT_EQ(result.last(), c.status);
        }
        expectClean(result.last());
    }
}

TEST_F(BadInput, TargetsAtTheEdgeStillGiveTheirOutput)
{
    loadControl("<Remove xpath=\"//weg\"/>");
    struct Case {
        const char* name;
        std::string target;
        std::string output;
        const char* report = "Gelöschte XML-Knoten: 0";
    };
    const Case cases[] = {
        // Internal entities and the DOCTYPE stay as the document has them; references are not expanded.
        {"DOCTYPE with internal entities",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY f \"Firma\">\n<!ATTLIST r id ID #IMPLIED>\n]>\n"
         "<r id=\"k\">&f; X<weg/></r>\n",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE r [\r\n<!ENTITY f \"Firma\">\r\n"
         "<!ATTLIST r id ID #IMPLIED>\r\n]>\r\n<r id=\"k\">&f; X</r>\r\n",
         "Gelöschte XML-Knoten: 1"},
        {"nesting at the parser's limit", nested(257),
         repeated("<a>\r\n", 256) + "<a/>\r\n" + repeated("</a>\r\n", 256)},
        // A large entity referenced many times is not expanded, so it costs nothing.
        {"quadratic expansion",
         "<!DOCTYPE q [<!ENTITY big \"" + std::string(20000, 'x') + "\">]>\n<q>" + repeated("&big;", 5000) + "</q>\n",
         "<!DOCTYPE q [\r\n<!ENTITY big \"" + std::string(20000, 'x') + "\">\r\n]>\r\n<q>" + repeated("&big;", 5000) +
             "</q>\r\n"},
        // Latin-1 declared, UTF-8 bytes: read as Latin-1 and written back in it, so every byte stays.
        {"Latin-1 declared, UTF-8 bytes", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>M\xC3\xBCller</r>\n",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<r>M\xC3\xBCller</r>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expectReport(c.target, c.report), c.output);
    }
}

// No file outside the target is read: external entities, an external DTD, parameter entities and
// XInclude stay references in the output, and what they name never turns up in it.
TEST_F(BadInput, ExternalReferencesAreNeverRead)
{
    loadControl("<Replace xpath=\"//x\" value=\"1\"/>");
    const std::string secret = dir.write("geheim.txt", "GEHEIMER INHALT");
    const std::string dtd = dir.write("fremd.dtd", "<!ENTITY leck SYSTEM \"file://" + secret + "\">");
    const std::string url = "file://" + secret;
    struct Case {
        const char* name;
        std::string target;
        std::string status;  // the last status; the output of a report must not hold the secret
    };
    const Case cases[] = {
        {"external entity in text", "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + url + "\">]>\n<r>&e;</r>\n",
         "Gelöschte XML-Knoten: 0"},
        {"external DTD", "<!DOCTYPE r SYSTEM \"file://" + dtd + "\">\n<r>&leck;</r>\n", "Gelöschte XML-Knoten: 0"},
        {"unparsed entity",
         "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY e SYSTEM \"" + url +
             "\" NDATA n><!ATTLIST r a ENTITY #IMPLIED>]>\n<r a=\"e\"/>\n",
         "Gelöschte XML-Knoten: 0"},
        {"XInclude",
         "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + url + "\" parse=\"text\"/></r>",
         "Gelöschte XML-Knoten: 0"},
        {"external entity in an attribute", "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + url + "\">]>\n<r a=\"&e;\"/>\n",
         "Fehler: Attribute references external entity 'e'\r\nLinie: 2\r\n<r a=\"&e;\"/>"},
        {"external parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]>\n<r>&leck;</r>\n",
         "Fehler: Entität &leck; ist nicht deklariert (Zeile 2, Spalte 10)\r\nLinie: 2\r\n<r>&leck;</r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.write("kunden.xml", c.target);
        EXPECT_EQ(run(target).last(), c.status);
        EXPECT_EQ(readBytes(target + "_dorvexed.xml").find("GEHEIM"), std::string::npos);
        std::filesystem::remove(target + "_dorvexed.xml");
    }
}

// Nothing is fetched over the network: a listening socket on this machine sees no connection.
TEST_F(BadInput, NothingIsFetchedOverTheNetwork)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

    loadControl("<Remove xpath=\"//weg\"/>");
    for (const std::string& target :
         {"<!DOCTYPE r SYSTEM \"" + url + ".dtd\">\n<r><weg/></r>\n",
          "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + url + ".txt\">]>\n<r>&e;<weg/></r>\n",
          "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + url + ".xml\"/><weg/></r>"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(run(dir.write("kunden.xml", target)).last(), "Gelöschte XML-Knoten: 1");
    }
    // A connection attempt would have completed its handshake with the listening socket by now.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

TEST_F(BadInput, BadXPathInEveryPhaseEndsTheRun)
{
    struct Phase {
        const char* name;
        const char* rule;  // %s stands for the expression
    };
    const Phase phases[] = {
        {"Remove", "<Remove xpath=\"%s\"/>"},
        {"Insert", "<Insert xpath=\"%s\" node=\"n\"/>"},
        {"Replace", "<Replace xpath=\"%s\" value=\"1\"/>"},
        {"Count", "<Count xpath=\"%s\" default=\"0\" description=\"d\"/>"},
    };
    struct Expression {
        const char* text;    // as written in the control file
        const char* status;  // %s stands for the expression as read
    };
    const Expression expressions[] = {
        {"//a[", "Fehler: Ungültiger XPath-Ausdruck: \"%s\""},
        {"//a)", "Fehler: Ungültiger XPath-Ausdruck: \"%s\""},
        {"", "Fehler: Ungültiger XPath-Ausdruck: \"%s\""},
        {"   ", "Fehler: Ungültiger XPath-Ausdruck: \"%s\""},
        {"$v", "Fehler: Ungültiger XPath-Ausdruck: \"%s\""},
        {"keine-funktion()", "Fehler: Ungültiger XPath-Ausdruck: \"%s\""},
        {"//a | 1", "Fehler: Ungültiger XPath-Ausdruck: \"%s\""},
        {"count(//a)", "Fehler: XPath-Ausdruck liefert keine Knoten: \"%s\""},
        {"'Text'", "Fehler: XPath-Ausdruck liefert keine Knoten: \"%s\""},
        {"1 = 1", "Fehler: XPath-Ausdruck liefert keine Knoten: \"%s\""},
        {"string(//a)", "Fehler: XPath-Ausdruck liefert keine Knoten: \"%s\""},
        {"//x:a", "Fehler: Nicht gebundenes Namensraumpräfix \"x\": \"%s\""},
    };
    const auto fill = [](std::string pattern, const std::string& text) {
        return pattern.replace(pattern.find("%s"), 2, text);
    };
    for (const Phase& phase : phases) {
        for (const Expression& expression : expressions) {
            SCOPED_TRACE(std::string(phase.name) + " " + expression.text);
            loadControl(fill(phase.rule, expression.text));
            expectFailureWritesNothing("kunden.xml", "<r><a>t</a></r>", fill(expression.status, expression.text));
        }
    }
}

TEST_F(BadInput, RulesWithAttributesMissingOrEmpty)
{
    struct Case {
        const char* rules;
        const char* status;
        bool written;
    };
    const Case cases[] = {
        // The Remove rules are the xpath attributes themselves: a Remove without one is no rule.
        {"<Remove/><Remove xpath=\"//a\"/>", "Gelöschte XML-Knoten: 1", true},
        // A Replace rule without value is skipped, its xpath never read.
        {"<Replace xpath=\"//a[\"/>", "Gelöschte XML-Knoten: 0", true},
        {"<Insert xpath=\"//a\"/>", "Gelöschte XML-Knoten: 0", true},
        {"<Insert xpath=\"//a\" node=\"\"/>", "Fehler: Ungültiger Name: \"\" (Regel Insert, xpath \"//a\")", false},
        {"<Namespace prefix=\"p\"/>", "Fehler: Element Namespace ohne Attribut \"uri\"", false},
        {"<Namespace prefix=\"\" uri=\"urn:x\"/>", "Fehler: Ungültiges Namensraumpräfix: \"\"", false},
        {"<Namespace prefix=\"a:b\" uri=\"urn:x\"/>", "Fehler: Ungültiges Namensraumpräfix: \"a:b\"", false},
        {"<Count xpath=\"//a\" default=\"\" description=\"A\"/>", "Gelöschte XML-Knoten: 0\r\nA: 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        loadControl(c.rules);
        if (c.written) {
            expectReport("<r><a>t</a></r>", c.status);
        } else {
            expectFailureWritesNothing("kunden.xml", "<r><a>t</a></r>", c.status);
        }
    }
}

TEST_F(BadInput, TargetThatIsAFolder)
{
    loadControl("<Remove xpath=\"//a\"/>");
    const std::filesystem::path folder = dir.path() / "ordner.xml";
    std::filesystem::create_directory(folder);
    const Result result = run(folder.string());
    EXPECT_EQ(result.last(), "Fehler: Datei kann nicht gelesen werden: \"" + folder.string() + "\": Ist ein Ordner");
    EXPECT_EQ(result.outcome, engine::RunOutcome::Error);
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"ordner.xml"});
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(BadInput, NamesWithBlanksAndUmlauts)
{
    loadControl("<Remove xpath=\"//a\"/>");
    const std::filesystem::path folder = dir.path() / "Ördner mit Leerzeichen";
    std::filesystem::create_directory(folder);
    const std::string target = (folder / "Kunden Liste äöü ß.xml").string();
    {
        std::ofstream(target, std::ios::binary) << "<r><a/><b/></r>";
    }

    EXPECT_EQ(run(target).last(), "Gelöschte XML-Knoten: 1");
    EXPECT_EQ(readBytes(target + "_dorvexed.xml"), "<r>\r\n<b/>\r\n</r>\r\n");
    EXPECT_EQ(filesIn(folder),
              (std::set<std::string>{"Kunden Liste äöü ß.xml", "Kunden Liste äöü ß.xml_dorvexed.xml"}));

    // A failure names the path as it is.
    std::filesystem::remove(target + "_dorvexed.xml");
    std::filesystem::create_directory(target + "_dorvexed.xml");
    EXPECT_EQ(run(target).last(),
              "Fehler: Ausgabedatei kann nicht geschrieben werden: \"" + target + "_dorvexed.xml\": Ist ein Ordner");
    EXPECT_EQ(filesIn(folder),
              (std::set<std::string>{"Kunden Liste äöü ß.xml", "Kunden Liste äöü ß.xml_dorvexed.xml"}));
}

// A value that would break the syntax of the node it goes into, or that the file's encoding cannot write
// there, ends the run with the rule named; a value the node can hold is read back from the output as given.
TEST_F(BadInput, ValuesANodeCannotHoldEndTheRun)
{
    const std::string utf8 = "<?xml version=\"1.0\"?>\n<r><!--k--><?pi d?><t a=\"1\">x</t><c><![CDATA[c]]></c></r>\n";
    const std::string latin1 =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><!--k--><?pi d?><t a=\"1\">x</t><c><![CDATA[c]]></c></r>\n";
    const std::string replaced = "Gelöschte XML-Knoten: 0\r\nDurchgeführte Ersetzungen: 1";
    struct Case {
        std::string xpath;
        std::string value;
        const std::string& target;
        std::string status;  // empty: accepted, and the output's node holds the value
    };
    const Case cases[] = {
        {"//comment()", "a--b", utf8,
         "Fehler: Wert kann nicht in einen Kommentar geschrieben werden, er enthält \"--\": \"a--b\" "
         "(Regel Replace, xpath \"//comment()\")"},
        {"//comment()", "ab-", utf8,
         "Fehler: Wert kann nicht in einen Kommentar geschrieben werden, er endet auf \"-\": \"ab-\" "
         "(Regel Replace, xpath \"//comment()\")"},
        {"//comment()", "-", utf8,
         "Fehler: Wert kann nicht in einen Kommentar geschrieben werden, er endet auf \"-\": \"-\" "
         "(Regel Replace, xpath \"//comment()\")"},
        {"//processing-instruction()", "a?>b", utf8,
         "Fehler: Wert kann nicht in eine Verarbeitungsanweisung geschrieben werden, er enthält \"?>\": \"a?>b\" "
         "(Regel Replace, xpath \"//processing-instruction()\")"},
        {"//comment()", "-a-b <c> & ]]>", utf8, ""},
        {"//comment()", "", utf8, ""},
        {"//processing-instruction()", "a?b> ?", utf8, ""},
        {"//c/text()", "a]]>b", utf8, ""},
        {"//t/text()", "a--b?>", utf8, ""},
        // A character the encoding has not: text takes it as a reference, a comment or CDATA section cannot.
        {"//comment()", "5 €", latin1,
         "Fehler: Wert kann nicht in einen Kommentar geschrieben werden, die Kodierung der Datei (ISO-8859-1) hat "
         "kein Zeichen U+20AC: \"5 €\" (Regel Replace, xpath \"//comment()\")"},
        {"//c/text()", "€", latin1,
         "Fehler: Wert kann nicht in einen CDATA-Abschnitt geschrieben werden, die Kodierung der Datei "
         "(ISO-8859-1) hat kein Zeichen U+20AC: \"€\" (Regel Replace, xpath \"//c/text()\")"},
        {"//processing-instruction()", "ü€", latin1,
         "Fehler: Wert kann nicht in eine Verarbeitungsanweisung geschrieben werden, die Kodierung der Datei "
         "(ISO-8859-1) hat kein Zeichen U+20AC: \"ü€\" (Regel Replace, xpath \"//processing-instruction()\")"},
        {"//comment()", "Grüße", latin1, ""},
        {"//t/text()", "5 €", latin1, ""},
        {"//t/@a", "5 €", latin1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xpath + " = " + c.value);
        std::string value;
        for (char ch : c.value)
            value += ch == '&' ? "&amp;" : ch == '<' ? "&lt;" : std::string(1, ch);
        loadControl("<Replace xpath=\"" + c.xpath + "\" value=\"" + value + "\"/>");
        if (!c.status.empty()) {
            expectFailureWritesNothing("kunden.xml", c.target, c.status);
            continue;
        }
        const std::string output = expectReport(c.target, replaced);
        try {
            const xml::Document again = xml::Document::parse(output, false);
            EXPECT_EQ(again.selectOne(c.xpath)->value(), c.value) << output;
        } catch (const xml::XmlError& error) {
            ADD_FAILURE() << error.what() << "\n" << output;
        }
    }

    // Names the encoding cannot write.
    loadControl("<Insert xpath=\"/r\" node=\"Œuvre\"/>");
    expectFailureWritesNothing("kunden.xml", latin1,
                               "Fehler: Ungültiger Name: \"Œuvre\", die Kodierung der Datei (ISO-8859-1) hat kein "
                               "Zeichen U+0152 (Regel Insert, xpath \"/r\")");
    loadControl("<Insert xpath=\"/r\" attribute=\"Maßœ\" value=\"1\"/>");
    expectFailureWritesNothing("kunden.xml", latin1,
                               "Fehler: Ungültiger Name: \"Maßœ\", die Kodierung der Datei (ISO-8859-1) hat kein "
                               "Zeichen U+0153 (Regel Insert, xpath \"/r\")");
    loadControl(
        "<Insert xpath=\"/r\" node=\"Maß\" value=\"€\"/><Insert xpath=\"/r\" attribute=\"Œuvre\" value=\"€\"/>");
    // In UTF-8 they are fine.
    const std::string output = expectReport(utf8, "Gelöschte XML-Knoten: 0\r\nDurchgeführte Einfügungen: 2");
    EXPECT_NE(output.find("<r Œuvre=\"€\">"), std::string::npos) << output;
    EXPECT_NE(output.find("<Maß>€</Maß>"), std::string::npos) << output;
}

// ---- Found by fuzzing and these tests ----

// libxml2 2.9.14 writes a namespace name as it is, without escaping: a target declaring
// xmlns="urn:a&lt;b" would give an output with xmlns="urn:a<b", which is no XML. And it keeps an "&" of the
// file as "&#38;" in the name, which no rule spells so.
TEST_F(BadInput, NamespaceNamesAreReadAndWrittenAsValues)
{
    struct Case {
        std::string rules;
        std::string target;
        std::string report;
        std::string inOutput;  // as the output spells it
    };
    const std::string counts = "<Count xpath=\"/p:r\" default=\"0\" description=\"p\"/>"
                               "<Count xpath=\"/*[namespace-uri()='urn:x&amp;y']\" default=\"0\" description=\"uri\"/>";
    const std::string found = "Gelöschte XML-Knoten: 0\r\np: 1\r\nuri: 1";
    const Case cases[] = {
        {"", "<r xmlns=\"urn:a&lt;b&amp;c\"><p:x xmlns:p=\"urn:&lt;\"/></r>", "Gelöschte XML-Knoten: 0",
         "<r xmlns=\"urn:a&lt;b&amp;c\">"},
        {"<Namespace prefix=\"p\" uri=\"urn:x&amp;y\"/>" + counts, "<p:r xmlns:p=\"urn:x&amp;y\"/>", found,
         "<p:r xmlns:p=\"urn:x&amp;y\"/>"},
        {"<Namespace prefix=\"p\" uri=\"urn:x&#38;y\"/>" + counts, "<p:r xmlns:p=\"urn:x&#x26;y\"/>", found,
         "<p:r xmlns:p=\"urn:x&amp;y\"/>"},
        // Bound by the target's root, and through an entity.
        {counts, "<!DOCTYPE p:r [<!ENTITY e \"x&#38;#38;y\">]><p:r xmlns:p=\"urn:&e;\"/>", found,
         "<p:r xmlns:p=\"urn:x&amp;y\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules + " on " + c.target);
        loadControl(c.rules);
        const std::string output = expectReport(c.target, c.report);
        EXPECT_NO_THROW(xml::Document::parse(output, false)) << output;
        EXPECT_NE(output.find(c.inOutput), std::string::npos) << output;
    }
}

// An Insert name whose prefix nothing binds would be written with an undeclared prefix (<x:n/>), which no
// namespace-aware reader accepts; it ends the run as it does in an xpath.
TEST_F(BadInput, InsertNameWithAnUnboundPrefixEndsTheRun)
{
    for (const char* rule :
         {"<Insert xpath=\"//a\" node=\"x:n\"/>", "<Insert xpath=\"//a\" attribute=\"x:n\" value=\"1\"/>"}) {
        SCOPED_TRACE(rule);
        loadControl(rule);
        const std::string target = dir.write("kunden.xml", "<r><a/></r>");
        const Result result = run(target);
        EXPECT_EQ(result.outcome, engine::RunOutcome::Error) << result.last();
        EXPECT_NE(result.last().find("\"x\""), std::string::npos) << result.last();
        EXPECT_FALSE(fileExists(target + "_dorvexed.xml"));
        std::filesystem::remove(target + "_dorvexed.xml");
    }
}

// Insert names: "xmlns" and "xmlns:p" declare a namespace on the element, and what the declaration reaches
// is in that namespace for the later rules as for every reader of the output; a name that is no qualified
// name ends the run.
TEST_F(BadInput, InsertNamesAreQualifiedNamesOrNamespaceDeclarations)
{
    const std::string zero = "Gelöschte XML-Knoten: 0";
    const std::string one = zero + "\r\nDurchgeführte Einfügungen: 1";
    const std::string plain = "<r><a/><p:b xmlns:p=\"urn:p\" p:x=\"1\"/></r>";
    struct Case {
        std::string rules;
        std::string target;
        std::string status;
        std::string inOutput;  // an expression that must select one node of the output, with d, n, p, q bound
    };
    const Case cases[] = {
        {"<Insert xpath=\"/r\" attribute=\"xmlns:q\" value=\"urn:q\"/>", plain, one, "/r[namespace::q = 'urn:q']"},
        // The second finds the declaration there and leaves it.
        {"<Insert xpath=\"/r\" attribute=\"xmlns:q\" value=\"urn:q\"/>"
         "<Insert xpath=\"/r\" attribute=\"xmlns:q\" value=\"urn:z\"/>",
         plain, one, "/r[namespace::q = 'urn:q']"},
        // The default namespace takes the unprefixed elements along, for the Count rule as for the output.
        {"<Namespace prefix=\"d\" uri=\"urn:d\"/><Namespace prefix=\"p\" uri=\"urn:p\"/>"
         "<Insert xpath=\"/r\" attribute=\"xmlns\" value=\"urn:d\"/>"
         "<Count xpath=\"/d:r/d:a | /d:r/p:b[@p:x]\" default=\"0\" description=\"in d\"/>",
         plain, one + "\r\nin d: 2", "/d:r/d:a[../p:b/@p:x]"},
        {"<Insert xpath=\"/r/a\" attribute=\"xmlns\" value=\"urn:d\"/>", plain, one, "/r/d:a"},
        // An empty default namespace takes them out of an inherited one.
        {"<Insert xpath=\"/*/*[1]\" attribute=\"xmlns\" value=\"\"/>", "<r xmlns=\"urn:d\"><a><c/></a></r>", one,
         "/d:r/a/c"},
        // A prefix declared again below moves what it reaches into the new namespace.
        {"<Namespace prefix=\"n\" uri=\"urn:new\"/>"
         "<Insert xpath=\"//p:b\" attribute=\"xmlns:p\" value=\"urn:new\"/>"
         "<Count xpath=\"//n:b[@n:x]\" default=\"0\" description=\"in new\"/>",
         "<r xmlns:p=\"urn:p\"><p:b p:x=\"1\"/></r>", one + "\r\nin new: 1", "/r/n:b[@n:x]"},
        // A value is plain text: "&#65;" in it is no reference.
        {"<Insert xpath=\"/r\" attribute=\"xmlns:q\" value=\"urn:a&amp;#65;b\"/>", plain, one,
         "/r[namespace::q = 'urn:a&#65;b']"},
        {"<Insert xpath=\"/r\" attribute=\"xmlns:xml\" value=\"urn:x\"/>", plain, zero, "/r"},
        {"<Insert xpath=\"/r\" attribute=\"xmlns:q\"/>", plain, "Fehler: Regel Insert ohne Attribut \"value\"", ""},
        {"<Insert xpath=\"/r\" attribute=\"xmlns:q\" value=\"\"/>", plain,
         "Fehler: Leerer Namensraumname für Präfix \"q\" (Regel Insert, xpath \"/r\")", ""},
        {"<Insert xpath=\"/r\" attribute=\"xmlns:xmlns\" value=\"urn:x\"/>", plain,
         "Fehler: Namensraumpräfix kann nicht deklariert werden: \"xmlns\" (Regel Insert, xpath \"/r\")", ""},
        {"<Insert xpath=\"/r\" attribute=\"xmlns:q\" value=\"http://www.w3.org/2000/xmlns/\"/>", plain,
         "Fehler: Reservierter Namensraumname: \"http://www.w3.org/2000/xmlns/\" (Regel Insert, xpath \"/r\")", ""},
        {"<Insert xpath=\"/r\" node=\"xmlns:q\"/>", plain,
         "Fehler: Ungültiger Name: \"xmlns:q\" (Regel Insert, xpath \"/r\")", ""},
    };
    xml::Namespaces bindings;
    bindings.bind("d", "urn:d");
    bindings.bind("n", "urn:new");
    bindings.bind("p", "urn:p");
    bindings.bind("q", "urn:q");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules + " on " + c.target);
        loadControl(c.rules);
        if (c.inOutput.empty()) {
            expectFailureWritesNothing("kunden.xml", c.target, c.status);
            continue;
        }
        const std::string output = expectReport(c.target, c.status);
        try {
            EXPECT_EQ(xml::Document::parse(output, false).selectNodes(c.inOutput, &bindings).size(), 1u) << output;
        } catch (const xml::XmlError& error) {
            ADD_FAILURE() << error.what() << "\n" << output;
        }
    }

    for (const char* name : {":a", "a:", "a:b:c", "1a", "a::b", ""}) {
        SCOPED_TRACE(name);
        const std::string quotedName = "\"" + std::string(name) + "\"";
        loadControl("<Insert xpath=\"/r\" node=" + quotedName + "/>");
        expectFailureWritesNothing("kunden.xml", plain,
                                   "Fehler: Ungültiger Name: " + quotedName + " (Regel Insert, xpath \"/r\")");
        loadControl("<Insert xpath=\"/r\" attribute=" + quotedName + " value=\"1\"/>");
        expectFailureWritesNothing("kunden.xml", plain,
                                   "Fehler: Ungültiger Name: " + quotedName + " (Regel Insert, xpath \"/r\")");
    }
}

// A target in an encoding that is no superset of ASCII is written as UTF-8: in its own encoding, UTF-7 would
// encode the declaration itself ("+ADw?xml ...") and in EBCDIC (IBM037) the line pass would find no line
// ends. Found by fuzzing (the rule run harness: "the output is no well-formed XML").
TEST_F(BadInput, TargetsInEncodingsBeyondAsciiGiveReadableOutput)
{
    loadControl("");
    struct Case {
        const char* name;
        std::string target;
    };
    // "<?xml version="1.0" encoding="IBM037"?>\n<r>\n  <a>x</a>\n</r>\n" in EBCDIC.
    const std::string ebcdic = "\x4C\x6F\xA7\x94\x93\x40\xA5\x85\x99\xA2\x89\x96\x95\x7E\x7F\xF1\x4B\xF0\x7F"
                               "\x40\x85\x95\x83\x96\x84\x89\x95\x87\x7E\x7F\xC9\xC2\xD4\xF0\xF3\xF7\x7F\x6F\x6E"
                               "\x25\x4C\x99\x6E\x25\x40\x40\x4C\x81\x6E\xA7\x4C\x61\x81\x6E\x25\x4C\x61\x99\x6E\x25";
    const Case cases[] = {
        {"UTF-7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n<r>\n  <a>x</a>\n</r>\n"},
        {"EBCDIC", ebcdic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = expectReport(c.target, "Gelöschte XML-Knoten: 0");
        try {
            const xml::Document again = xml::Document::parse(output, false);
            EXPECT_EQ(again.selectNodes("/r/a[. = 'x']").size(), 1u);
        } catch (const xml::XmlError& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

// A stop requested while the output is saved (the window is closed then) must not be thrown through
// libxml2's C frames, which would leak the save context and its buffers (LeakSanitizer: xmlSaveToIO's
// context, xmlAllocOutputBufferInternal, xmlBufCreate): the save is told to stop instead.
TEST_F(BadInput, StopDuringTheSaveLeavesNothingAllocated)
{
    loadControl("");
    std::string body = "<r>";
    for (int i = 0; i < 20000; ++i)
        body += "<kunde id=\"" + std::to_string(i) + "\"><name>M\xC3\xBCller</name></kunde>";
    const std::string target = dir.write("kunden.xml", body + "</r>");
    for (int round = 0; round < 5; ++round) {
        const Result result = run(target, [](const std::string& text, engine::TThreadDorvex& worker) {
            if (text == "Speichern...")
                worker.requestStop();
        });
        EXPECT_EQ(result.outcome, engine::RunOutcome::Stopped);
        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"kunden.xml"});
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
