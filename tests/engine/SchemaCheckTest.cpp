/*
 * Runs the output's schema check end to end: a test puts a schema and a target into a temporary
 * folder, loads both control file and schema through start(), then runs the target and compares
 * the closing status, the outcome and the files left behind. start() has to come before run(),
 * since it fills the fixture's control object that the run works from. It hands back the message
 * of a failed load and an empty string otherwise, so the tests about loading a schema need no run.
 * Message texts are compared in full, so a changed wording in the engine fails here.
 */
#include "engine/OutputSchema.h"

#include "support/WorkerRun.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// A kunde needs the attribute id and the element name; plz is optional and has to follow name. The
// expectations below rest on this: removing plz keeps a document valid, removing name breaks it.
const char* const kKundenSchema = R"x(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="kunden">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="kunde" maxOccurs="unbounded">
          <xs:complexType>
            <xs:sequence>
              <xs:element name="name" type="xs:string"/>
              <xs:element name="plz" type="xs:integer" minOccurs="0"/>
            </xs:sequence>
            <xs:attribute name="id" type="xs:integer" use="required"/>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
    </xs:complexType>
  </xs:element>
</xs:schema>
)x";

// Valid against the schema above. The first kunde has a plz and the second has none, so a rule on
// //plz hits once and one on //kunde or //name twice; the expected counts depend on it.
const char* const kKunden = R"x(<kunden>
  <kunde id="1"><name>Anna</name><plz>80331</plz></kunde>
  <kunde id="2"><name>Bernd</name></kunde>
</kunden>)x";

// Not XML, so no output a run writes can be equal to it; a difference means that the file was
// replaced.
const char* const kEarlierOutput = "frühere Ausgabe";

class SchemaCheck : public WorkerRun {
protected:
    // The control file beside the schema, as the program start loads both; the message of a failed start.
    std::string start(const std::string& rules)
    {
        // The rules are wrapped in the root element here, so callers pass the child elements
        // alone; an empty string gives a control file without rules.
        const std::string controlFile =
            dir.write("dorvexer.xml", "<?xml version=\"1.0\"?>\n<Dorvexer>\n" + rules + "\n</Dorvexer>\n");
        // Stands outside the try block: an exception from loading the control file fails the test
        // instead of passing as a schema message.
        loadControlFile(controlFile);
        try {
            // The path of the control file goes along because the schema's file name is relative
            // and is looked up in the same folder.
            engine::loadSchema(control, controlFile);
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }
};

}  // namespace

// Each case: the schema, the rules, the target; the status at the end, how the run ended and what the output
// file holds afterwards. An earlier output lies there before every run.
TEST_F(SchemaCheck, ChecksWhatTheRunWouldWrite)
{
    // The rows share one folder and one fixture, so the loop below has to restore the starting
    // state before each of them.
    struct Case {
        const char* name;
        const char* schema;  // none: no schema file at all
        std::string rules;
        std::string target;
        // The whole text. "DIR" stands for the temporary folder, whose path is known only when the
        // test runs.
        std::string status;
        engine::RunOutcome outcome;  // Running: the start failed and no run ran
        bool written;                // the output is new; otherwise the earlier one stays
    };
    const std::string schemaElement = "<Schema file=\"kunden.xsd\"/>";
    // With elementFormDefault="qualified" the inner elements kunde and name belong to urn:kunden
    // too. Without it they would have no namespace, and a target that declares urn:kunden as its
    // default namespace would not fit the schema.
    const char* const namespaceSchema = R"x(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="urn:kunden" xmlns="urn:kunden" elementFormDefault="qualified">
  <xs:element name="kunden">
    <xs:complexType><xs:sequence>
      <xs:element name="kunde" maxOccurs="unbounded">
        <xs:complexType><xs:sequence><xs:element name="name" type="xs:string"/></xs:sequence></xs:complexType>
      </xs:element>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)x";
    // The counts follow from the two kunde elements: the Insert and the Replace on @id each hit
    // both, which gives two violations. In the target that was broken before, the Remove takes the
    // plz of kunde[1]; what remains is a missing name there, and in kunde[2] a missing id and the
    // element alt, together three. Errors in the schema file itself end the start, so their
    // outcome stays Running and the message has no "Fehler:" in front.
    const Case cases[] = {
        {"stays valid", kKundenSchema, schemaElement + "<Replace xpath=\"//kunde[2]/name/text()\" value=\"Berta\"/>",
         kKunden, "Gelöschte XML-Knoten: 0\r\nDurchgeführte Ersetzungen: 1", engine::RunOutcome::Report, true},
        {"Remove drops a required element", kKundenSchema, schemaElement + "<Remove xpath=\"//kunde[2]/name\"/>",
         kKunden,
         "Fehler: Ergebnis verletzt Schema \"kunden.xsd\": 1 Verstoß, erster bei /kunden/kunde[2]: Pflichtelement "
         "fehlt: name; das Ziel selbst erfüllt das Schema",
         engine::RunOutcome::Error, false},
        {"Insert puts an element where none may stand", kKundenSchema,
         schemaElement + "<Insert xpath=\"/kunden/kunde\" node=\"notiz\" value=\"x\"/>", kKunden,
         "Fehler: Ergebnis verletzt Schema \"kunden.xsd\": 2 Verstöße, erster bei /kunden/kunde[1]/notiz: Element "
         "ist hier nicht erlaubt; das Ziel selbst erfüllt das Schema",
         engine::RunOutcome::Error, false},
        {"Replace writes a value of the wrong type", kKundenSchema,
         schemaElement + "<Replace xpath=\"//kunde/@id\" value=\"K-1\"/>", kKunden,
         "Fehler: Ergebnis verletzt Schema \"kunden.xsd\": 2 Verstöße, erster bei /kunden/kunde[1]/@id: Wert \"K-1\" "
         "ist kein gültiger Wert des Typs xs:integer; das Ziel selbst erfüllt das Schema",
         engine::RunOutcome::Error, false},
        {"the target broke the schema before the rules", kKundenSchema,
         schemaElement + "<Remove xpath=\"//kunde[1]/plz\"/>",
         "<kunden><kunde id=\"1\"><plz>1</plz></kunde><kunde><name>B</name><alt/></kunde></kunden>",
         "Fehler: Ergebnis verletzt Schema \"kunden.xsd\": 3 Verstöße, erster bei /kunden/kunde[1]: Pflichtelement "
         "fehlt: name; das Ziel verletzte das Schema schon vor den Regeln",
         engine::RunOutcome::Error, false},
        {"a missing schema file", nullptr, schemaElement, kKunden,
         "Schema \"kunden.xsd\": Datei kann nicht gelesen werden: \"DIR/kunden.xsd\": Datei oder Ordner nicht gefunden",
         engine::RunOutcome::Running, false},
        {"a schema that is no schema", "<?xml version=\"1.0\"?>\n<kunden/>\n", schemaElement, kKunden,
         "Schema \"kunden.xsd\" (Zeile 2): kein XML-Schema: das Wurzelelement ist nicht xs:schema",
         engine::RunOutcome::Running, false},
        {"a network import",
         "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
         "  <xs:import namespace=\"urn:x\" schemaLocation=\"http://example.org/x.xsd\"/>\n</xs:schema>",
         schemaElement, kKunden,
         "Schema \"kunden.xsd\" (Zeile 2): aus dem Netz wird nichts gelesen: \"http://example.org/x.xsd\"",
         engine::RunOutcome::Running, false},
        {"a namespace schema with a prefixed rule", namespaceSchema,
         schemaElement + "<Namespace prefix=\"k\" uri=\"urn:kunden\"/><Remove xpath=\"//k:kunde[2]/k:name\"/>",
         "<kunden xmlns=\"urn:kunden\"><kunde><name>A</name></kunde><kunde><name>B</name></kunde></kunden>",
         "Fehler: Ergebnis verletzt Schema \"kunden.xsd\": 1 Verstoß, erster bei /k:kunden/k:kunde[2]: "
         "Pflichtelement fehlt: {urn:kunden}name; das Ziel selbst erfüllt das Schema",
         engine::RunOutcome::Error, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A schema from the row before would otherwise hide the missing one in the row without a
        // schema. Removing a file that is not there is no error, so the first row needs no special
        // treatment.
        std::filesystem::remove(dir.file("kunden.xsd"));
        if (c.schema)
            dir.write("kunden.xsd", c.schema);
        const std::string path = target(c.target);
        // Written anew for each row, because a successful run replaces it.
        dir.write("kunden.xml_dorvexed.xml", kEarlierOutput);
        const std::string started = start(c.rules);
        std::string status = started.empty() ? "" : started;
        // Keeps this value when the start failed, which is what the table expects of such rows.
        engine::RunOutcome outcome = engine::RunOutcome::Running;
        if (started.empty()) {
            const Result result = run(path);
            status = result.last();
            outcome = result.outcome;
        }
        // Replaced in a copy, as the table is const. One replacement is enough here: no status in
        // this table has the mark twice.
        if (const std::size_t at = c.status.find("DIR"); at != std::string::npos)
            EXPECT_EQ(status, std::string(c.status).replace(at, 3, dir.path().string()));
        else
            EXPECT_EQ(status, c.status);
        EXPECT_EQ(outcome, c.outcome);
        // Compares two truth values: a successful row has to change the file, and a failed one has
        // to leave the earlier bytes as they were.
        EXPECT_EQ(output() != kEarlierOutput, c.written) << output();
        // Also shows that no intermediate file is left. Without a schema "kunden.xml" is named
        // twice, and the set keeps it once, so three names are expected instead of four.
        EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"dorvexer.xml", "kunden.xml", "kunden.xml_dorvexed.xml",
                                                              c.schema ? "kunden.xsd" : "kunden.xml"}));
    }
}

// What is checked is the text as written: the line pass trims the lines of a text that spans lines, and a
// value long enough in memory may be too short on disk.
TEST_F(SchemaCheck, ChecksTheTrimmedLines)
{
    // At least six characters, a limit that the value of the rule below meets before the trimming
    // and misses after it.
    dir.write("kunden.xsd", R"x(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="notiz"><xs:simpleType><xs:restriction base="xs:string">
    <xs:minLength value="6"/>
  </xs:restriction></xs:simpleType></xs:element>
</xs:schema>)x");
    // In memory the value is a, a line break, four spaces and b: seven characters. Trimmed it is
    // a, a line break and b: three. The break has to be written as &#10;, since an XML parser
    // turns a literal one in an attribute into a space.
    ASSERT_EQ(start("<Schema file=\"kunden.xsd\"/><Replace xpath=\"/notiz/text()\" value=\"a&#10;    b\"/>"), "");
    // Ten characters, so the target itself is valid and the message can put the violation down to
    // the rules.
    const std::string path = target("<notiz>lang genug</notiz>");
    EXPECT_EQ(run(path).last(), "Fehler: Ergebnis verletzt Schema \"kunden.xsd\": 1 Verstoß, erster bei /notiz: "
                                "Wert verletzt die Einschränkung \"minLength\"; das Ziel selbst erfüllt das Schema");
    // This test puts no earlier output there, so a refused result must not leave any file at that
    // name.
    EXPECT_FALSE(fileExists(path + "_dorvexed.xml"));
}

// The test run checks the same way and writes nothing; the rule report adds the schema's line.
TEST_F(SchemaCheck, TestRunAndRuleReport)
{
    dir.write("kunden.xsd", kKundenSchema);
    const std::string path = target(kKunden);
    // Holds the address of control and not its content at this moment, so the same inputs serve
    // both runs after start() has loaded other rules.
    engine::RunInputs inputs{path, &control};
    inputs.testRun = true;
    inputs.ruleReport = true;

    ASSERT_EQ(start("<Schema file=\"kunden.xsd\"/><Remove xpath=\"//plz\"/>"), "");
    // A single plz exists and it is optional, so the result stays valid and the report ends with
    // the schema's line.
    EXPECT_EQ(run(inputs).last(), "Probelauf: nichts geschrieben\r\nGelöschte XML-Knoten: 1\r\n"
                                  "Remove //plz: 1\r\n  /kunden/kunde[1]/plz\r\nSchema \"kunden.xsd\": gültig");

    ASSERT_EQ(start("<Schema file=\"kunden.xsd\"/><Remove xpath=\"//name\"/><Insert xpath=\"//kunde\" "
                    "attribute=\"farbe\" value=\"rot\"/>"),
              "");
    const Result failed = run(inputs);
    // Four violations, but the report lists the first three; the missing name in kunde[2] is
    // counted without a line of its own. Attributes come before the content of their element, so
    // @farbe is the first. In kunde[1] the removed name shows as a plz that stands where name is
    // expected, and it is not reported a second time as missing.
    EXPECT_EQ(failed.last(),
              "Fehler: Ergebnis verletzt Schema \"kunden.xsd\": 4 Verstöße, erster bei /kunden/kunde[1]/@farbe: "
              "Attribut ist hier nicht erlaubt: \"farbe\"; das Ziel selbst erfüllt das Schema\r\n"
              "Remove //name: 2\r\n  /kunden/kunde[1]/name\r\n  /kunden/kunde[2]/name\r\n"
              "Insert //kunde: 2\r\n  /kunden/kunde[1]\r\n  /kunden/kunde[2]\r\n"
              "Schema \"kunden.xsd\": 4 Verstöße\r\n"
              "  /kunden/kunde[1]/@farbe: Attribut ist hier nicht erlaubt: \"farbe\"\r\n"
              "  /kunden/kunde[1]/plz: Element ist hier nicht erlaubt; erwartet: name\r\n"
              "  /kunden/kunde[2]/@farbe: Attribut ist hier nicht erlaubt: \"farbe\"");
    EXPECT_EQ(failed.outcome, engine::RunOutcome::Error);
    EXPECT_FALSE(fileExists(path + "_dorvexed.xml"));
}

// A schema built to cost: each ends at once, compiled or refused with its reason.
TEST_F(SchemaCheck, HostileSchemasEndWithTheirReason)
{
    const std::string open = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n";
    const std::string close = "</xs:schema>\n";
    const auto include = [](const std::string& file) { return "  <xs:include schemaLocation=\"" + file + "\"/>\n"; };
    std::map<std::string, std::string> chain;
    // Each document includes the next, t0 to t60, which makes 61 beside the schema itself and so
    // passes the limit of 50.
    for (int i = 0; i < 60; ++i)
        chain["t" + std::to_string(i) + ".xsd"] = open + include("t" + std::to_string(i + 1) + ".xsd") + close;
    // The last one includes nothing, so the chain is refused for its length and not for a missing
    // file.
    chain["t60.xsd"] = open + close;
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // the first named kunden.xsd is the schema
        std::string message;                       // empty: it compiles
    };
    // An empty message means more than no error: the circle of includes has to end, and the huge
    // occurrence bounds must still compile. The same entity declaration is tested twice with
    // different results: in the schema itself it compiles, in an included file it is refused with
    // the path of the entity's file. For the network address the message names the included file
    // and the line in it.
    const Case cases[] = {
        {"circular includes",
         {{"kunden.xsd", open + include("b.xsd") + "  <xs:element name=\"kunden\"/>\n" + close},
          {"b.xsd", open + include("kunden.xsd") + close}},
         ""},
        {"deep includes",
         [&] {
             auto files = chain;
             files["kunden.xsd"] = open + include("t0.xsd") + close;
             return files;
         }(),
         "Schema \"kunden.xsd\": mehr als 50 Schemadokumente eingebunden"},
        {"a huge content model",
         {{"kunden.xsd", open +
                             "  <xs:element name=\"kunden\"><xs:complexType><xs:sequence maxOccurs=\"100000\">\n"
                             "    <xs:element name=\"a\" minOccurs=\"50000\" maxOccurs=\"100000\"/>\n"
                             "  </xs:sequence></xs:complexType></xs:element>\n" +
                             close}},
         ""},
        {"an external entity",
         {{"kunden.xsd", "<!DOCTYPE xs:schema [<!ENTITY e SYSTEM \"geheim.txt\">]>\n" + open +
                             "  <xs:annotation><xs:documentation>&e;</xs:documentation></xs:annotation>\n" + close},
          {"geheim.txt", "geheim"}},
         ""},
        {"an included file with an external entity",
         {{"kunden.xsd", open + include("b.xsd") + close},
          {"b.xsd", "<!DOCTYPE xs:schema [<!ENTITY e SYSTEM \"geheim.txt\">]>\n" + open +
                        "  <xs:annotation><xs:documentation>&e;</xs:documentation></xs:annotation>\n" + close},
          {"geheim.txt", "geheim"}},
         "Schema \"kunden.xsd\": gelesen werden nur lokale Dateien, die xs:include, xs:import oder xs:redefine "
         "nennt, nicht: \"DIR/geheim.txt\""},
        {"an include of a network address",
         {{"kunden.xsd", open + include("b.xsd") + close},
          {"b.xsd", open + include("https://example.org/c.xsd") + close}},
         "Schema \"kunden.xsd\", Datei \"DIR/b.xsd\" (Zeile 2): aus dem Netz wird nichts gelesen: "
         "\"https://example.org/c.xsd\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, text] : c.files)
            dir.write(name, text);
        std::string expected = c.message;
        // Goes on until no mark is left; the path is inserted as plain text.
        for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;)
            expected.replace(at, 3, dir.path().string());
        EXPECT_EQ(start("<Schema file=\"kunden.xsd\"/>"), expected);
        // The fixture lives through all rows, so after a refused schema the pointer has to be null
        // even if the row before compiled one.
        EXPECT_EQ(control.schema != nullptr, c.message.empty());
        // Several rows use the name b.xsd with other content, so nothing may be left for the next
        // row to include.
        for (const auto& [name, text] : c.files)
            std::filesystem::remove(dir.file(name));
    }
}

TEST_F(SchemaCheck, OneSchemaElementAtMost)
{
    // Neither file exists, and still the message is about the number of elements: the count is
    // checked before a file is read. A Schema element inside a group counts like one at the top.
    EXPECT_EQ(start("<Schema file=\"a.xsd\"/><Gruppe><Schema file=\"b.xsd\"/></Gruppe>"),
              "Die Steuerdatei nennt mehr als ein Schema (Element Schema)");
    EXPECT_EQ(start("<Schema/>"), "Element Schema ohne Attribut \"file\"");
    // Without a Schema element the start succeeds, and the null pointer below is the normal state
    // of a control file that asks for no check.
    EXPECT_EQ(start(""), "");
    EXPECT_EQ(control.schema, nullptr);
}
