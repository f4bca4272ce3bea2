// Reading and compiling an XML Schema, and checking a tree or a text as it streams past against it.
#include "xml/Schema.h"

#include "files/Descriptor.h"
#include "xml/DocumentInternals.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

namespace xml {

namespace {

// Together with the next two texts this forms the start of a message in SchemaFiles::where.
const char* const kLineAt = " (Zeile ";
const char* const kIncludedFile = ", Datei ";
const char* const kSchema = "Schema ";
const char* const kNotASchema = "kein XML-Schema: das Wurzelelement ist nicht xs:schema";
const char* const kFromNetwork = "aus dem Netz wird nichts gelesen: ";
const char* const kNotNamed =
    "gelesen werden nur lokale Dateien, die xs:include, xs:import oder xs:redefine nennt, nicht: ";
const char* const kTooManyDocuments = "mehr als 50 Schemadokumente eingebunden";
const char* const kTooLarge = "Schemadokument größer als 16 MiB";
const char* const kNotCompiled = "lässt sich nicht übersetzen";
// Counts the main document too, so 49 further loads are possible.
constexpr std::size_t kMaxDocuments = 50;
// 16,777,216 bytes, well within the int that libxml2's memory functions take as a size.
constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

// The reasons of the common violations.
const char* const kNotExpected = "Element ist hier nicht erlaubt";
const char* const kExpected = "; erwartet: ";
const char* const kMissingChild = "Pflichtelement fehlt: ";
const char* const kMissingAttribute = "Pflichtattribut fehlt: ";
const char* const kAttributeNotAllowed = "Attribut ist hier nicht erlaubt: ";
const char* const kValue = "Wert ";
const char* const kNotOfType = " ist kein gültiger Wert des Typs ";
const char* const kNotOfItsType = " passt nicht zu seinem Typ";
const char* const kBreaksFacet = " verletzt die Einschränkung ";
const char* const kValueBreaksFacet = "Wert verletzt die Einschränkung ";
const char* const kUndeclaredRoot = "Wurzelelement ist im Schema nicht deklariert";
const char* const kNoText = "Text ist hier nicht erlaubt";
const char* const kNoChildren = "Kindelemente sind hier nicht erlaubt";

const char* const kXsdNamespace = "http://www.w3.org/2001/XMLSchema";

// Needed because libxml2 ends its messages with a line break, which would split the reason shown.
std::string withoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// ---- Reading ----

// The local file a URI names; none for a URI of another scheme than file.
std::optional<std::string> localPath(const std::string& uri)
{
    std::string rest;
    if (uri.rfind("file://localhost/", 0) == 0) {
        rest = uri.substr(16);
    } else if (uri.rfind("file://", 0) == 0) {
        rest = uri.substr(7);
        if (rest.empty() || rest.front() != '/')
            return std::nullopt;  // file://host/...: another machine's file
    } else if (uri.rfind("file:", 0) == 0) {
        // The form without slashes for a host: "file:/a.xsd" gives "/a.xsd".
        rest = uri.substr(5);
    } else {
        const std::size_t colon = uri.find(':');
        const std::size_t slash = uri.find('/');
        if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash))
            return std::nullopt;  // http:, ftp: and every other scheme
        // A plain path is returned as it is; percent escapes are resolved only in file URIs.
        return uri;
    }
    // Turns "%20" into a blank and the like; the length 0 lets libxml2 measure the string itself.
    // If it gives no result, the escaped form is used.
    char* unescaped = xmlURIUnescapeString(rest.c_str(), 0, nullptr);
    if (!unescaped)
        return rest;
    std::string path(unescaped);
    xmlFree(unescaped);
    return path;
}

// The file as one name, whatever way leads to it.
std::string canonical(const std::string& path) { return files::realPath(path); }

// Reads the whole file into memory, up to the limit, and reports every failure as XmlError.
std::string readSchemaFile(const std::string& path)
{
    files::Descriptor file;
    try {
        file = files::openForReading(path, files::Failure::ReadFile);
    } catch (const files::FileError& error) {
        throw XmlError(error.what());
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        std::size_t got = 0;
        // The return value is the error and `got` the number of bytes; 0 bytes without an error is
        // the end of the file.
        if (const int error = files::readSome(file.get(), buffer, sizeof buffer, got))
            throw XmlError(files::failureText(files::Failure::ReadFile, path, error));
        if (got == 0)
            return bytes;
        // Tested before appending, so the string never grows past the limit, and a file of exactly
        // 16 MiB is accepted. Counting the bytes read also covers a file that grows meanwhile.
        if (bytes.size() + got > kMaxDocumentBytes)
            throw XmlError(kTooLarge);
        bytes.append(buffer, got);
    }
}

struct DocFree {
    void operator()(xmlDocPtr doc) const noexcept { xmlFreeDoc(doc); }
};

// The files a schema's compilation may read: those that its documents name in xs:include, xs:import,
// xs:redefine and xs:override, each checked before libxml2 parses it. Anything else libxml2 asks for (a
// DTD, an external entity, a file no document names) is refused, and so is a network address even where a
// document names it: the first refusal is the compilation's failure.
class SchemaFiles final : public ExternalResources {
public:
    SchemaFiles(std::string mainFile, std::string shownName)
        : m_mainFile(std::move(mainFile)), m_shownName(std::move(shownName))
    {
    }

    // Where a message places a failure: the schema, the included file when it is another, the line.
    std::string where(const std::string& file, int line) const
    {
        std::string text = kSchema + quoted(m_shownName);
        // Compares canonical names, so the main file is not shown as an included one when libxml2
        // names it by another path.
        if (!file.empty() && canonical(file) != canonical(m_mainFile))
            text += kIncludedFile + quoted(file);
        if (line > 0)
            text += kLineAt + std::to_string(line) + ")";
        return text + ": ";
    }

    // Adds the files that one document names to the permitted ones. It has to run before libxml2
    // asks for them: compile calls it for the main document, load for each document it is about to
    // hand over.
    void allowNamedBy(xmlDocPtr doc, const std::string& file)
    {
        const xmlNodePtr root = xmlDocGetRootElement(doc);
        // Looks at the root's direct children only, where a schema keeps these elements. A
        // document without a root names nothing.
        for (xmlNodePtr node = root ? root->children : nullptr; node; node = node->next) {
            if (node->type != XML_ELEMENT_NODE || !node->ns || !xmlStrEqual(node->ns->href, BAD_CAST kXsdNamespace))
                continue;
            const std::string name = fromXml(node->name);
            if (name != "include" && name != "import" && name != "redefine" && name != "override")
                continue;
            // An xs:import may give a namespace without a location; it then names no file.
            xmlChar* location = xmlGetNoNsProp(node, BAD_CAST "schemaLocation");
            if (!location)
                continue;
            // As libxml2 resolves it: against the node's base, the document's address or an xml:base.
            xmlChar* base = xmlNodeGetBase(doc, node);
            xmlChar* uri = xmlBuildURI(location, base ? base : doc->URL);
            // When no address can be built, the location is taken as written. The text is copied
            // here, so the three libxml2 strings can be freed next.
            const std::string resolved = fromXml(uri ? uri : location);
            xmlFree(uri);
            xmlFree(base);
            xmlFree(location);
            const std::optional<std::string> path = localPath(resolved);
            // Refused as soon as a document names it, whether or not libxml2 would ever ask for
            // it.
            if (!path)
                throw XmlError(where(file, xmlGetLineNo(node)) + kFromNetwork + quoted(resolved));
            // Stored canonically, because load looks files up by that name; naming a file twice
            // has no further effect.
            m_allowed.insert(canonical(*path));
        }
    }

    // Answers libxml2's request for an external resource. Null means refused, and the reason waits
    // in m_refusal until compile reads it.
    xmlParserInputPtr load(const char* url, xmlParserCtxtPtr context) override
    {
        // After the first refusal nothing more is loaded, so the message kept is the one that
        // caused the failure.
        if (m_refusal)
            return nullptr;
        const std::string uri = url ? url : "";
        try {
            const std::optional<std::string> path = localPath(uri);
            if (!path)
                throw XmlError(where({}, 0) + kFromNetwork + quoted(uri));
            // Two spellings of a path that lead to the same file get the same name here, and that
            // name is also the one read below.
            const std::string file = canonical(*path);
            if (!m_allowed.count(file))
                throw XmlError(where({}, 0) + kNotNamed + quoted(uri));
            // Counts loads, not distinct files: a document requested twice counts twice. From a
            // start of 1, the 50th load makes 51 and is refused.
            if (++m_documents > kMaxDocuments)
                throw XmlError(where({}, 0) + kTooManyDocuments);
            std::string bytes;
            try {
                // Parsed only for the exceptions it may throw; its result is dropped. The inner
                // catch adds which file is at fault before the outer one stores the message.
                bytes = readSchemaFile(file);
                Document::parse(bytes, true);  // the target's checks and messages
            } catch (const XmlError& error) {
                throw XmlError(where(file, 0) + error.what());
            }
            // A second, short-lived tree, used just to find the files this document names. It gets
            // the file's path as its address so that relative locations are resolved from there.
            const std::unique_ptr<xmlDoc, DocFree> doc(
                xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), file.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES));
            if (doc)
                allowNamedBy(doc.get(), file);
            // libxml2 receives the very bytes that were examined above, so a change to the file in
            // between makes no difference.
            xmlParserInputBufferPtr buffer =
                xmlParserInputBufferCreateMem(bytes.data(), static_cast<int>(bytes.size()), XML_CHAR_ENCODING_NONE);
            if (!buffer)
                throw XmlError(kOutOfMemory);
            xmlParserInputPtr input = xmlNewIOInputStream(context, buffer, XML_CHAR_ENCODING_NONE);
            // The buffer belongs to the input only once that exists; until then it has to be freed
            // here.
            if (!input) {
                xmlFreeParserInputBuffer(buffer);
                throw XmlError(kOutOfMemory);
            }
            input->filename = reinterpret_cast<const char*>(xmlStrdup(toXml(file)));  // the included file's base
            return input;
        } catch (const std::exception& error) {
            // An exception must not pass through libxml2's C code, so it ends here as a stored
            // text.
            m_refusal = error.what();
            return nullptr;
        }
    }

    const std::optional<std::string>& refusal() const { return m_refusal; }

private:
    std::string m_mainFile;
    std::string m_shownName;
    // Canonical paths, filled by allowNamedBy.
    std::set<std::string> m_allowed;
    // Starts at 1 for the main document, which compile reads without going through load.
    std::size_t m_documents = 1;
    std::optional<std::string> m_refusal;
};

// The first error of the schema's compilation, with the file it lies in.
struct CompileError {
    // A flag of its own, since an error may come without a message, a file or a line.
    bool seen = false;
    std::string message;
    std::string file;
    int line = 0;
};

// Skips warnings and everything after the first error. The strings are copied because the record
// is libxml2's and does not outlast the call.
void captureCompileError(void* data, xmlErrorPtr error)
{
    auto* first = static_cast<CompileError*>(data);
    if (!error || error->level < XML_ERR_ERROR || first->seen)
        return;
    first->seen = true;
    first->message = withoutLineEnd(error->message ? error->message : "");
    first->file = error->file ? error->file : "";
    first->line = error->line;
    // Some errors carry no line but a node, which knows its own.
    if (first->line == 0 && error->node)
        first->line = xmlGetLineNo(static_cast<xmlNodePtr>(error->node));
}

// ---- Checking ----

// libxml2's text after the node it names ("Element 'kunde', attribute 'id': ").
std::string_view withoutNodeName(std::string_view text)
{
    // In "Element 'a': Missing" the mark "': " begins at 10, so the rest starts at 13, with
    // "Missing". Text without the mark stays whole.
    if (text.rfind("Element '", 0) == 0) {
        const std::size_t end = text.find("': ");
        if (end != std::string_view::npos)
            return text.substr(end + 3);
    }
    return text;
}

// What stands between `open` and `close` after `from`; none when either is missing.
std::optional<std::string> between(std::string_view text, std::string_view open, std::string_view close,
                                   std::size_t from = 0)
{
    // The closing mark is searched for behind the opening one, so the two may be equal: with a
    // quote for both, "The attribute 'id' is" gives "id".
    const std::size_t begin = text.find(open, from);
    if (begin == std::string_view::npos)
        return std::nullopt;
    const std::size_t end = text.find(close, begin + open.size());
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(text.substr(begin + open.size(), end - begin - open.size()));
}

// substr cuts off at the end of the text, so a text shorter than `start` simply compares unequal.
bool startsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The reason of a violation: German for the common kinds, libxml2's text for the rest.
std::string reasonOf(const std::string& message)
{
    // Owns the characters that the views below point into, so it has to live until the function
    // returns.
    const std::string english = withoutLineEnd(message);
    const std::string_view text = withoutNodeName(english);
    // From "Expected is ( name )." this takes "name", and the first branch gives "Element ist hier
    // nicht erlaubt; erwartet: name".
    const std::optional<std::string> expected = between(text, "( ", " )");
    if (startsWith(text, "This element is not expected."))
        return kNotExpected + (expected ? kExpected + *expected : std::string());
    // Without a list in brackets there is nothing to name, and the English text is returned at the
    // end.
    if (startsWith(text, "Missing child element(s).") && expected)
        return kMissingChild + *expected;
    // Several messages begin with "The attribute '", so what follows the name has to be tested as
    // well.
    if (startsWith(text, "The attribute '") && text.find("' is required but missing.") != std::string_view::npos)
        return kMissingAttribute + quoted(between(text, "'", "'").value_or(""));
    if (startsWith(text, "The attribute '") && text.find("' is not allowed.") != std::string_view::npos)
        return kAttributeNotAllowed + quoted(between(text, "'", "'").value_or(""));
    if (startsWith(text, "[facet '")) {
        // The first quoted part of the text is the facet's name, as in "[facet 'maxLength']".
        const std::string facet = between(text, "'", "'").value_or("");
        const std::size_t valueAt = text.find("The value '");
        if (valueAt != std::string_view::npos) {
            // 11 is the length of "The value '", so `rest` starts with the value itself.
            const std::string_view rest = text.substr(valueAt + 11);
            const std::size_t valueEnd = rest.find("' ");
            if (valueEnd != std::string_view::npos)
                return kValue + quoted(rest.substr(0, valueEnd)) + kBreaksFacet + quoted(facet);
        }
        return kValueBreaksFacet + quoted(facet);  // a length: libxml2 names no value
    }
    // Searches from the end, so a value that itself contains these words is kept whole. For "'x1'
    // is not a valid value of the ..." the closing quote is at 3, and 2 characters from position 1
    // give "x1".
    if (const std::size_t notValid = text.rfind("' is not a valid value of the ");
        startsWith(text, "'") && notValid != std::string_view::npos) {
        const std::string value = quoted(text.substr(1, notValid - 1));
        // The type is looked for only behind the value, whose own text could otherwise be taken
        // for it. A type without a name leads to the general wording.
        const std::string_view type = text.substr(notValid);
        if (const std::optional<std::string> name = between(type, "type '", "'"))
            return kValue + value + kNotOfType + *name;
        return kValue + value + kNotOfItsType;
    }
    if (startsWith(text, "No matching global declaration available for the validation root"))
        return kUndeclaredRoot;
    if (startsWith(text, "Character content other than whitespace is not allowed"))
        return kNoText;
    if (startsWith(text, "Element content is not allowed"))
        return kNoChildren;
    return std::string(text);
}

// The violations of one check. libxml2 may report one fault of a node twice (a facet, then the type the
// facet restricts): a node counts once, with its first report.
struct Violations {
    // Passed on when a node's path is built; null when no bindings are given.
    const Namespaces* bindings = nullptr;
    // Limits how many violations are stored, not how many are counted.
    std::size_t keep = 0;
    SchemaCheck check;
    // Only compared, never followed.
    const void* lastNode = nullptr;
};

// libxml2 names the element of a faulty attribute, and the attribute only in its text ("Element 'kunde',
// attribute '{urn:x}id': "): the attribute itself, where the element has it.
xmlNodePtr violatingNode(xmlNodePtr node, const char* message)
{
    // Returns the node it was given unless the text names an attribute that the element really
    // has.
    const std::string_view text = message ? message : "";
    if (node->type != XML_ELEMENT_NODE || !startsWith(text, "Element '"))
        return node;
    const std::optional<std::string> named = between(text, "', attribute '", "': ");
    if (!named)
        return node;
    std::string local = *named;
    std::string uri;
    // "{urn:x}id" is split into the namespace "urn:x" and the local name "id"; without braces the
    // namespace stays empty.
    if (!local.empty() && local.front() == '{' && local.find('}') != std::string::npos) {
        uri = local.substr(1, local.find('}') - 1);
        local.erase(0, local.find('}') + 1);
    }
    // Both parts have to agree, since an element may have attributes with the same local name in
    // different namespaces.
    for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next)
        if (fromXml(attribute->name) == local && (attribute->ns ? fromXml(attribute->ns->href) : std::string()) == uri)
            return reinterpret_cast<xmlNodePtr>(attribute);
    return node;
}

// Called by libxml2 for each report of a check; warnings are left out.
void collectViolation(void* data, xmlErrorPtr error)
{
    auto* violations = static_cast<Violations*>(data);
    if (!error || error->level < XML_ERR_ERROR)
        return;
    const xmlNodePtr node = error->node ? violatingNode(static_cast<xmlNodePtr>(error->node), error->message) : nullptr;
    // Only the report directly before is remembered, so repeated reports merge when they follow
    // one another. Reports without a node are each counted.
    if (node && node == violations->lastNode)
        return;
    violations->lastNode = node;
    ++violations->check.count;
    // Counting goes on after the list is full, so the total stays right; with `keep` at 0 there is
    // only a total.
    if (violations->check.first.size() >= violations->keep)
        return;
    SchemaViolation violation;
    if (node)
        violation.path = Node(node).path(violations->bindings);
    // Taken from the report, so it is there even when no node, and therefore no path, is known.
    violation.line = error->line;
    violation.reason = reasonOf(error->message ? error->message : "");
    violations->check.first.push_back(std::move(violation));
}

struct ValidFree {
    void operator()(xmlSchemaValidCtxtPtr context) const noexcept { xmlSchemaFreeValidCtxt(context); }
};
using ValidContext = std::unique_ptr<xmlSchemaValidCtxt, ValidFree>;

}  // namespace

// Holds the compiled schema together with the document it came from, so that neither outlives the
// other's use.
class Schema::Compiled {
public:
    Compiled(std::string shownName, Document document, xmlSchemaPtr schema)
        : m_shownName(std::move(shownName)), m_document(std::move(document)), m_schema(schema)
    {
    }
    // The body runs before the members are destroyed, so the schema is freed while its document
    // still exists.
    ~Compiled() { xmlSchemaFree(m_schema); }
    // A copy would free the same schema twice.
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    const std::string& shownName() const { return m_shownName; }
    xmlSchemaPtr schema() const { return m_schema; }

private:
    std::string m_shownName;
    Document m_document;  // the schema's main document, which the compiled schema was read from
    xmlSchemaPtr m_schema;
};

Schema::Schema(std::unique_ptr<Compiled> compiled) : m_compiled(std::move(compiled)) {}
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;
// These members are defined here, where Compiled is a complete type, as its unique_ptr needs for
// deleting it.
Schema::~Schema() = default;

// Not to be called on a Schema that has been moved from, as its pointer is null.
const std::string& Schema::shownName() const { return m_compiled->shownName(); }

// Loads the main document, checks its root, permits the files it names and then lets libxml2
// compile it. Failures at each stage become an XmlError that begins with the schema's name.
Schema Schema::compile(const std::string& path, const std::string& shownName)
{
    SchemaFiles files(path, shownName);
    std::optional<Document> main;
    try {
        main.emplace(Document::load(path, true));
    } catch (const XmlError& error) {
        throw XmlError(files.where({}, 0) + error.what());
    }
    const xmlDocPtr raw = rawOf(*main);
    const xmlNodePtr root = xmlDocGetRootElement(raw);
    // Both name and namespace count: an element called "schema" from another namespace is rejected
    // too. Without a root the message has no line.
    if (!root || !root->ns || !xmlStrEqual(root->ns->href, BAD_CAST kXsdNamespace) ||
        !xmlStrEqual(root->name, BAD_CAST "schema"))
        throw XmlError(files.where({}, root ? xmlGetLineNo(root) : 0) + kNotASchema);
    // Must come before the compilation, which would otherwise be refused the first file it
    // includes.
    files.allowNamedBy(raw, path);

    CompileError first;
    xmlSchemaPtr schema = nullptr;
    {
        // The block limits this object to the compilation; it is gone before the result is looked
        // at.
        const AllowedResources allowed(files);
        xmlSchemaParserCtxtPtr context = xmlSchemaNewDocParserCtxt(raw);
        if (!context)
            throw XmlError(kOutOfMemory);
        // Has to be set before parsing starts, or the first error would be missed.
        xmlSchemaSetParserStructuredErrors(context, captureCompileError, &first);
        schema = xmlSchemaParse(context);
        xmlSchemaFreeParserCtxt(context);
    }
    // A schema pointer alone is no proof of success: a refusal or an error may have been recorded
    // as well. Such a schema is freed before throwing, because nothing owns it yet.
    if (files.refusal() || !schema || first.seen) {
        if (schema)
            xmlSchemaFree(schema);
        // The refusal comes first, since an error from libxml2 that follows from it would only say
        // that something could not be loaded.
        if (files.refusal())
            throw XmlError(*files.refusal());
        if (first.seen)
            throw XmlError(files.where(first.file, first.line) + first.message);
        throw XmlError(files.where({}, 0) + kNotCompiled);
    }
    // From here on the document and the schema have one owner.
    return Schema(std::make_unique<Compiled>(shownName, std::move(*main), schema));
}

// Validates the whole tree. `keep` limits the violations described, while the count covers all
// that were reported.
SchemaCheck Schema::check(const Document& doc, const Namespaces* bindings, std::size_t keep) const
{
    const ValidContext context(xmlSchemaNewValidCtxt(m_compiled->schema()));
    if (!context)
        throw XmlError(kOutOfMemory);
    Violations violations{bindings, keep, {}, nullptr};
    xmlSchemaSetValidStructuredErrors(context.get(), collectViolation, &violations);
    // 0 means valid, a positive number invalid, a negative one an internal failure.
    const int result = xmlSchemaValidateDoc(context.get(), rawOf(doc));
    if (result < 0 && violations.check.count == 0)
        throw XmlError(kOutOfMemory);  // an internal failure of the validator: nothing else makes it give up
    // Makes sure that a count of 0 is returned for valid documents only.
    if (result > 0 && violations.check.count == 0)
        violations.check.count = 1;  // invalid, without a report that said why
    return violations.check;
}

// ---- Streaming ----

class SchemaStream::State {
public:
    // Builds the chain for a check without a tree: the push parser sends its events to the
    // validator, which reports to collectViolation. If a step fails, the constructor throws and
    // the destructor does not run, so it has to release what no member releases by itself.
    explicit State(xmlSchemaPtr schema) : m_context(xmlSchemaNewValidCtxt(schema))
    {
        if (!m_context)
            throw XmlError(kOutOfMemory);
        // A stream describes just its first violation and counts the others.
        m_violations.keep = 1;
        xmlSchemaSetValidStructuredErrors(m_context.get(), collectViolation, &m_violations);
        // libxml2's own handlers for what a document type declares, none that builds a tree.
        xmlSAXVersion(&m_sax, 2);
        // The handlers for content are cleared so that elements and text are not gathered into a
        // tree; memory then does not grow with the length of the text.
        m_sax.startElementNs = nullptr;
        m_sax.endElementNs = nullptr;
        m_sax.startElement = nullptr;
        m_sax.endElement = nullptr;
        m_sax.characters = nullptr;
        m_sax.ignorableWhitespace = nullptr;
        m_sax.cdataBlock = nullptr;
        m_sax.comment = nullptr;
        m_sax.processingInstruction = nullptr;
        m_sax.reference = nullptr;
        m_sax.warning = nullptr;
        m_sax.error = nullptr;
        m_sax.fatalError = nullptr;
        m_sax.serror = nullptr;  // the parser's complaints go to the thread's handler: see feed
        // Created without a first piece of text; the options below are thus in force before
        // anything is parsed.
        m_parser = xmlCreatePushParserCtxt(&m_sax, nullptr, nullptr, 0, nullptr);
        if (!m_parser)
            throw XmlError(kOutOfMemory);
        xmlCtxtUseOptions(m_parser, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES);
        // Takes the addresses of the parser's own handler and user data, because the plug replaces
        // both with its own.
        m_plug = xmlSchemaSAXPlug(m_context.get(), &m_parser->sax, &m_parser->userData);
        if (!m_plug) {
            // Freed by hand, unlike the validation context, which its smart pointer releases.
            xmlFreeParserCtxt(m_parser);
            throw XmlError(kOutOfMemory);
        }
    }
    ~State()
    {
        // The plug goes first, as it still refers to the parser and to the validation context; the
        // latter is a member and is destroyed after this body. A document the parser has begun is
        // not freed with the parser.
        xmlSchemaSAXUnplug(m_plug);
        if (m_parser->myDoc)
            xmlFreeDoc(m_parser->myDoc);
        xmlFreeParserCtxt(m_parser);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void feed(const char* bytes, int size, bool last)
    {
        // Set up anew for each piece and ended with it, so the thread's handler is not taken over
        // between two calls.
        const ThreadErrorCapture capture(m_parserError);
        // The return value is not needed: result reads from the parser whether the text was
        // well-formed.
        xmlParseChunk(m_parser, bytes, size, last ? 1 : 0);
    }

    // Text that is not well-formed counts as one more violation. It is described only when the
    // list is empty, so an earlier violation stays the first. Each call adds to the count, so it
    // is to be called once.
    SchemaCheck result()
    {
        if (!m_parser->wellFormed || m_parserError.seen) {
            ++m_violations.check.count;
            if (m_violations.check.first.empty())
                m_violations.check.first.push_back(
                    {{}, m_parserError.line, parserReason(m_parserError, m_parserError.line)});
        }
        return m_violations.check;
    }

private:
    // Declared first and so destroyed last of the members.
    ValidContext m_context;
    Violations m_violations;
    FirstError m_parserError;
    // Zeroed first, then filled by xmlSAXVersion.
    xmlSAXHandler m_sax{};
    xmlParserCtxtPtr m_parser = nullptr;
    xmlSchemaSAXPlugPtr m_plug = nullptr;
};

// Uses the compiled schema without owning it: the Schema has to outlive the stream.
SchemaStream::SchemaStream(const Schema& schema) : m_state(std::make_unique<State>(schema.m_compiled->schema())) {}
SchemaStream::~SchemaStream() = default;

void SchemaStream::feed(std::string_view text)
{
    while (!text.empty()) {
        // xmlParseChunk takes its size as an int. A text of 3 GiB goes in as three pieces of
        // 1,073,741,823 bytes and one of 3. A piece may end within a character or a tag, since the
        // parser keeps the unfinished rest for the next call.
        const std::size_t piece = std::min<std::size_t>(text.size(), INT_MAX / 2);
        m_state->feed(text.data(), static_cast<int>(piece), false);
        text.remove_prefix(piece);
    }
}

SchemaCheck SchemaStream::finish()
{
    // The empty last piece tells the parser that the text is over; only then can it notice an
    // element that was never closed. Nothing may be fed after it.
    m_state->feed(nullptr, 0, true);
    return m_state->result();
}

}  // namespace xml
