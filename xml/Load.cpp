// Loading a document from a file or from memory, the message of a failed load, and the marks a loaded
// document carries for the rest of its life.
#include "xml/AttributeBound.h"
#include "xml/DocumentInternals.h"

#include "files/Descriptor.h"
#include "xml/select/TreeWalk.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <unordered_map>

namespace xml {

namespace {

const char* const kLine = "Linie";
const char* const kNotWellFormed = "Kein wohlgeformtes XML";
constexpr std::size_t kLineTextLength = 40;

// What the elements' and attributes' text values copy of the entities' text, at most: the rules read
// those values (contains(), comparisons, a Replace's value), and each value spells its references out.
constexpr std::uint64_t kMaxEntityText = std::uint64_t(256) << 20;
const char* const kTooMuchEntityText =
    "Die Entitätsverweise des Dokuments ergeben zu viel Text: mehr als 256 MiB in seinen Textwerten";
const char* const kUnknownEncoding =
    "Die Kodierung des Dokuments ist nicht zu erkennen: es beginnt mit einem Nullbyte, ohne Byte-Order-Mark "
    "und ohne XML-Deklaration";

using OwnedDoc = std::unique_ptr<xmlDoc, Document::Free>;

bool isXmlBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isBlankText(const xmlChar* text)
{
    if (!text)
        return true;
    for (; *text; ++text)
        if (!isXmlBlank(*text))
            return false;
    return true;
}

// Drops the text nodes of white space alone, except where xml:space="preserve" holds.
// Walks without recursion: the depth of a document is the parser's business, not the stack's.
void dropBlankText(xmlDocPtr doc)
{
    xmlNodePtr node = doc->children;
    while (node) {
        xmlNodePtr next = nullptr;
        if (node->type == XML_ELEMENT_NODE && node->children) {
            next = node->children;
        } else {
            for (xmlNodePtr up = node; up && up != reinterpret_cast<xmlNodePtr>(doc); up = up->parent) {
                if (up->next) {
                    next = up->next;
                    break;
                }
            }
        }
        if (node->type == XML_TEXT_NODE && isBlankText(node->content) && node->parent &&
            node->parent->type == XML_ELEMENT_NODE && xmlNodeGetSpacePreserve(node->parent) != 1) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        }
        node = next;
    }
}

// The message of a failed load: the parser's reason, the line number and the start of that line.
std::string loadMessage(const std::string& reason, int line, const std::string& lineText)
{
    std::string message = reason;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    message += "\r\n";
    message += kLine;
    message += ": ";
    message += std::to_string(line);
    message += "\r\n";
    // The parser counts lines by LF alone, so a line of a file with CR line ends runs on to the next LF: it
    // ends at the first CR. A NUL ends it too, as the message is read as a C string.
    const std::string text = validUtf8(lineText.substr(0, lineText.find_first_of(std::string_view("\r\0", 2))));
    // The first characters of the line, not cutting a UTF-8 character in two.
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < text.size() && characters < kLineTextLength) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        ++characters;
    }
    message.append(text, 0, end);
    return message;
}

std::string lineOf(std::string_view text, int line)
{
    std::size_t start = 0;
    for (int i = 1; i < line; ++i) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos)
            return {};
        start = lf + 1;
    }
    std::size_t end = text.find('\n', start);
    std::string_view result = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    if (!result.empty() && result.back() == '\r')
        result.remove_suffix(1);
    return std::string(result);
}

// Reads the given line of a file without holding more than one buffer and that line's start.
std::string lineOfFile(const std::string& path, int line)
{
    // Not blocking: the name may no longer be the regular file that was parsed.
    const files::Descriptor file = files::openFile(path, O_RDONLY | O_NONBLOCK);
    if (!file)
        return {};
    const int fd = file.get();
    std::string result;
    char buffer[65536];
    int current = 1;
    bool done = false;
    while (!done) {
        std::size_t got = 0;
        if (files::readSome(fd, buffer, sizeof buffer, got) != 0 || got == 0)
            break;
        for (std::size_t i = 0; i < got; ++i) {
            char c = buffer[i];
            if (c == '\n') {
                if (current == line) {
                    done = true;
                    break;
                }
                ++current;
            } else if (current == line) {
                // 40 characters take at most 160 bytes; a CR ends the line shown.
                if (c == '\r' || result.size() == kLineTextLength * 4) {
                    done = true;
                    break;
                }
                result += c;
            }
        }
    }
    if (!result.empty() && result.back() == '\r')
        result.pop_back();
    return result;
}

std::string textOf(const char* text) { return text ? text : ""; }

std::uint64_t saturatedSum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturatedProduct(std::uint64_t a, std::uint64_t b)
{
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// The text each entity stands for, its own references spelt out, in bytes.
class EntityText {
public:
    std::uint64_t of(const xmlNode* reference)
    {
        const xmlNode* entity = reference->children;
        if (!entity || entity->type != XML_ENTITY_DECL)
            return 0;
        const auto known = m_lengths.find(entity);
        if (known != m_lengths.end())
            return known->second;
        m_lengths[entity] = 0;  // the parser refuses loops; this only keeps a walk from going round
        std::uint64_t length = 0;
        for (const xmlNode* top = entity->children; top; top = top->next)
            length = saturatedSum(length, below(top));
        m_lengths[entity] = length;
        return length;
    }

private:
    // The text of a node and what lies below it.
    std::uint64_t below(const xmlNode* top)
    {
        std::uint64_t length = 0;
        const xmlNode* node = top;
        while (node) {
            if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
                length = saturatedSum(length, node->content ? xmlStrlen(node->content) : 0);
            else if (node->type == XML_ENTITY_REF_NODE)
                length = saturatedSum(length, of(node));
            node = select::nextInSubtree(node, top);
        }
        return length;
    }

    std::unordered_map<const xmlNode*, std::uint64_t> m_lengths;
};

// Without substituting entities libxml2 keeps a namespace name as the parser read it from the attribute:
// an "&" of the file stays "&#38;" and an entity reference "&e;", where an attribute's value has both
// resolved. Its parts, as an attribute's value holds them.
struct NodeListFree {
    void operator()(xmlNodePtr list) const noexcept { xmlFreeNodeList(list); }
};
using NodeList = std::unique_ptr<xmlNode, NodeListFree>;

bool holdsReference(const xmlChar* name) { return name && xmlStrchr(name, '&'); }

NodeList namespaceNameParts(xmlDocPtr doc, const xmlChar* name) { return NodeList(xmlStringGetNodeList(doc, name)); }

// Every namespace name in the one spelling an attribute's value has: what the rules compare it with
// (namespace-uri(), a prefix bound in the control file) is spelt that way, and the save escapes it as it
// escapes every value.
void spellNamespaceNames(xmlDocPtr doc)
{
    const xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr node = root; node; node = select::nextInSubtree(node, root)) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next) {
            if (!holdsReference(ns->href))
                continue;
            const NodeList parts = namespaceNameParts(doc, ns->href);
            xmlChar* spelt = xmlNodeListGetString(doc, parts.get(), 1);
            if (!spelt)
                spelt = xmlStrdup(BAD_CAST "");
            if (!spelt)
                throw XmlError(kOutOfMemory);
            xmlFree(const_cast<xmlChar*>(ns->href));
            ns->href = spelt;
        }
    }
}

// How much entity text the text values of the document's elements and attributes hold together: each
// reference counts once for every element it lies in, and once for an attribute or namespace name it lies
// in.
std::uint64_t entityTextInValues(xmlDocPtr doc)
{
    if (!doc->intSubset)
        return 0;  // without a document type there are no references to expand
    EntityText entities;
    std::uint64_t total = 0;
    std::uint64_t depth = 0;  // elements around the current node
    xmlNodePtr node = xmlDocGetRootElement(doc);
    const xmlNodePtr root = node;
    while (node) {
        if (node->type == XML_ENTITY_REF_NODE)
            total = saturatedSum(total, saturatedProduct(entities.of(node), depth));
        if (node->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next)
                for (const xmlNode* part = attribute->children; part; part = part->next)
                    if (part->type == XML_ENTITY_REF_NODE)
                        total = saturatedSum(total, entities.of(part));
            for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next) {
                if (!holdsReference(ns->href))
                    continue;
                const NodeList parts = namespaceNameParts(doc, ns->href);
                for (const xmlNode* part = parts.get(); part; part = part->next)
                    if (part->type == XML_ENTITY_REF_NODE)
                        total = saturatedSum(total, entities.of(part));
            }
            if (node->children) {
                ++depth;
                node = node->children;
                continue;
            }
        }
        while (node != root && !node->next) {
            node = node->parent;
            --depth;
        }
        node = node == root ? nullptr : node->next;
        if (total > kMaxEntityText)
            break;
    }
    return total;
}

// A text that starts with a zero byte and no byte order mark: UTF-16 or UTF-32 that the parser cannot
// recognise without a mark or a declaration.
bool startsWithZeroByte(std::string_view head)
{
    return head.size() >= 2 && (head[0] == '\0' || head[1] == '\0') && head.substr(0, 2) != "\xFF\xFE" &&
           head.substr(0, 2) != "\xFE\xFF";
}

bool hasUtf8Mark(std::string_view head) { return head.substr(0, 3) == "\xEF\xBB\xBF"; }

// What the parser reads: a file, or a text in memory.
struct ReadSource {
    int fd = -1;
    std::string_view text;  // where there is no file
    const CancelCheck* cancelled = nullptr;
    xmlParserCtxtPtr parser = nullptr;
    int error = 0;
    bool stopped = false;
};

// The parser asks for more every few thousand bytes it has read, also in the midst of a start tag: the
// moment to look at its tables.
int readCallback(void* context, char* buffer, int length)
{
    auto* source = static_cast<ReadSource*>(context);
    if (source->cancelled && *source->cancelled && (*source->cancelled)()) {
        source->stopped = true;
        return -1;
    }
    if (AttributeBound* bound = source->parser ? boundOf(source->parser) : nullptr;
        bound && !bound->checkTables(source->parser))
        return -1;
    std::size_t got = 0;
    if (source->fd < 0) {
        got = std::min(source->text.size(), static_cast<std::size_t>(length));
        std::memcpy(buffer, source->text.data(), got);
        source->text.remove_prefix(got);
    } else if (const int error = files::readSome(source->fd, buffer, static_cast<std::size_t>(length), got)) {
        source->error = error;
        return -1;
    }
    return static_cast<int>(got);
}

// The parser hands its error handler the parser context; the capture sits in its _private.
void captureFirstParserError(void* data, xmlErrorPtr error)
{
    auto* context = static_cast<xmlParserCtxtPtr>(data);
    captureFirstError(static_cast<ParserPrivate*>(context->_private)->firstError, error);
}

// The line a failed load names: the first error's, or where the parser stopped when that error knows none
// (a conversion from the file's encoding that failed is reported to the thread, without a line).
int failureLine(const FirstError& firstError, xmlParserCtxtPtr context)
{
    if (firstError.seen && firstError.line > 0)
        return firstError.line;
    return context->input ? context->input->line : 0;
}

std::string failureReason(const FirstError& firstError, int line)
{
    return firstError.seen && !firstError.message.empty() ? parserReason(firstError, line) : kNotWellFormed;
}

// Never NOENT, DTDLOAD or HUGE: nothing is fetched and the parser's limits stay on.
// Without preserved white space the parser leaves out most blank text itself, which saves building and
// freeing millions of nodes in a large file; dropBlankText removes what its heuristics keep.
// A UTF-8 byte order mark decides the encoding, whatever the declaration names: libxml2 2.9 would switch
// to the declared one after the mark and read every umlaut as two characters. The saved text then declares
// UTF-8, as it is.
int parseOptions(bool preserveWhiteSpace, std::string_view head)
{
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES;
    if (!preserveWhiteSpace)
        options |= XML_PARSE_NOBLANKS;
    if (hasUtf8Mark(head))
        options |= XML_PARSE_IGNORE_ENC;
    return options;
}

struct ParserContextFree {
    void operator()(xmlParserCtxtPtr context) const noexcept { xmlFreeParserCtxt(context); }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextFree>;

ParserContext newParserContext(ParserPrivate& parserPrivate)
{
    ParserContext context(xmlNewParserCtxt());
    if (!context)
        throw XmlError(kOutOfMemory);
    // Errors go to the capture, which keeps the first one: later ones only follow from it.
    context->sax->serror = captureFirstParserError;
    context->sax->error = nullptr;
    context->sax->warning = nullptr;
    context->_private = &parserPrivate;
    AttributeBound::install(context.get());
    return context;
}

// Whether the text begins with an XML declaration. A 16-bit text is saved as UTF-8 and keeps a
// declaration, which then names the new encoding.
bool startsWithDeclaration(std::string_view head)
{
    if (head.substr(0, 3) == "\xEF\xBB\xBF")
        head.remove_prefix(3);
    if (head.substr(0, 2) == "\xFF\xFE" || head.substr(0, 2) == "\xFE\xFF")
        return true;
    if (head.size() >= 2 && (head[0] == '\0' || head[1] == '\0'))
        return true;
    return head.substr(0, 5) == "<?xml";
}

// One run of the parser over a source: `read` hands the parser context to libxml2's reader and returns
// the document it made, or none. Everything libxml2 reports on the way goes to the first error.
class Parse {
public:
    template <typename Read>
    Parse(bool preserveWhiteSpace, std::string_view head, const Read& read)
        : m_context(newParserContext(m_private)), m_head(head)
    {
        ThreadErrorCapture conversion(m_firstError);
        m_doc.reset(read(m_context.get(), parseOptions(preserveWhiteSpace, head)));
    }
    // The parser context points at m_private: the object stays where it was made.
    Parse(const Parse&) = delete;
    Parse& operator=(const Parse&) = delete;

    // What load and parse share once the parser is done: a document that is not well-formed fails with
    // the parser's reason, its line and that line's start (`lineText` gives it); a well-formed one loses
    // its blank text unless it is preserved, and gets its marks.
    OwnedDoc finish(bool preserveWhiteSpace, bool hadDeclaration, const std::function<std::string(int)>& lineText)
    {
        if (const char* exceeded = m_bound.exceeded())
            throw XmlError(exceeded);
        if (!m_doc || !m_context->wellFormed || m_firstError.conversionFailed) {
            const int line = failureLine(m_firstError, m_context.get());
            const std::string reason =
                startsWithZeroByte(m_head) ? kUnknownEncoding : failureReason(m_firstError, line);
            throw XmlError(loadMessage(reason, line, lineText(line)));
        }
        if (entityTextInValues(m_doc.get()) > kMaxEntityText)
            throw XmlError(kTooMuchEntityText);
        spellNamespaceNames(m_doc.get());
        if (!preserveWhiteSpace)
            dropBlankText(m_doc.get());
        auto marks = std::make_unique<DocumentMarks>(m_doc.get(), preserveWhiteSpace, hadDeclaration);
        marks->crowdedAttributes = m_bound.crowded();
        OwnedDoc doc(m_doc.release());
        doc->_private = marks.release();
        xmlXPathOrderDocElems(doc.get());
        return doc;
    }

private:
    // Until it has its marks the document is libxml2's alone: Document::Free would take _private for them.
    struct DocFree {
        void operator()(xmlDocPtr doc) const noexcept { xmlFreeDoc(doc); }
    };

    FirstError m_firstError;
    AttributeBound m_bound;
    ParserPrivate m_private{&m_firstError, &m_bound};
    ParserContext m_context;
    std::string m_head;  // the first bytes of the text
    std::unique_ptr<xmlDoc, DocFree> m_doc;
};

}  // namespace

void captureFirstError(void* data, xmlErrorPtr error)
{
    auto* first = static_cast<FirstError*>(data);
    if (!error || error->level < XML_ERR_ERROR)
        return;
    if (error->code == XML_I18N_CONV_FAILED)
        first->conversionFailed = true;
    if (first->seen) {
        // A conversion failure knows no line; the parser's complaint that follows it does.
        if (first->line == 0)
            first->line = error->line;
        return;
    }
    first->seen = true;
    first->domain = error->domain;
    first->code = error->code;
    first->message = textOf(error->message);
    first->str1 = textOf(error->str1);
    first->str2 = textOf(error->str2);
    first->str3 = textOf(error->str3);
    first->int1 = error->int1;
    first->line = error->line;
    first->column = error->int2;
}

int closeNothing(void*) { return 0; }

Document Document::load(const std::string& path, bool preserveWhiteSpace, const CancelCheck& cancelled)
{
    files::Descriptor file;
    try {
        file = files::openForReading(path, files::Failure::ReadFile);
    } catch (const files::FileError& error) {
        throw XmlError(error.what());
    }
    const int fd = file.get();

    char headBytes[16] = {};
    const ssize_t headSize = ::pread(fd, headBytes, sizeof headBytes, 0);
    const std::string_view head(headBytes, headSize > 0 ? std::size_t(headSize) : 0);
    const bool hadDeclaration = startsWithDeclaration(head);

    ReadSource source;
    source.fd = fd;
    source.cancelled = &cancelled;
    Parse parse(preserveWhiteSpace, head, [&](xmlParserCtxtPtr context, int options) {
        source.parser = context;
        return xmlCtxtReadIO(context, readCallback, closeNothing, &source, path.c_str(), nullptr, options);
    });
    if (source.stopped)
        throw XmlError(kCancelled);
    if (source.error)
        throw XmlError(files::failureText(files::Failure::ReadFile, path, source.error));
    return Document(parse.finish(preserveWhiteSpace, hadDeclaration, [&](int line) { return lineOfFile(path, line); }));
}

Document Document::parse(std::string_view text, bool preserveWhiteSpace)
{
    // Read in pieces like a file, so that the attribute bound looks at the parser's tables on the way.
    ReadSource source;
    source.text = text;
    Parse parse(preserveWhiteSpace, text.substr(0, 16), [&](xmlParserCtxtPtr context, int options) {
        source.parser = context;
        return xmlCtxtReadIO(context, readCallback, closeNothing, &source, nullptr, nullptr, options);
    });
    return Document(parse.finish(preserveWhiteSpace, startsWithDeclaration(text.substr(0, 16)),
                                 [&](int line) { return lineOf(text, line); }));
}

Document::Document(std::unique_ptr<_xmlDoc, Free> doc) : m_doc(std::move(doc)) {}

// The marks first: the accelerator they hold points into the document.
void Document::Free::operator()(_xmlDoc* doc) const noexcept
{
    delete marksOf(doc);
    xmlFreeDoc(doc);
}

}  // namespace xml
