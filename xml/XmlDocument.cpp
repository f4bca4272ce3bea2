#include "xml/XmlDocument.h"

#include "xml/ElementIndex.h"
#include "xml/IndexedSelect.h"
#include "xml/ParserMessages.h"
#include "xml/StatusText.h"
#include "xml/XPathRewrite.h"

#include "files/Descriptor.h"
#include "files/Replace.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace xml {

namespace {

const char* const kNoValue = "Knoten hat keinen Wert, der gesetzt werden kann";
const char* const kNoParent = "Knoten ohne Elternknoten kann nicht gelöscht werden";
const char* const kNoChildElement = "Knoten kann kein Kindelement aufnehmen";
const char* const kNoAttributes = "Knoten kann keine Attribute aufnehmen";
const char* const kInvalidName = "Ungültiger Name";
const char* const kInvalidXPath = "Ungültiger XPath-Ausdruck";
const char* const kXPathFailed = "XPath-Ausdruck kann nicht ausgewertet werden";
const char* const kNoNodeSet = "XPath-Ausdruck liefert keine Knoten";
const char* const kCancelled = "Abgebrochen";
const char* const kLine = "Linie";
const char* const kNotWellFormed = "Kein wohlgeformtes XML";
const char* const kUnboundPrefix = "Nicht gebundenes Namensraumpräfix";
constexpr std::size_t kLineTextLength = 40;

const xmlChar* toXml(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }
std::string fromXml(const xmlChar* text) { return text ? std::string(reinterpret_cast<const char*>(text)) : std::string(); }

// A name, expression or path in a message: on one line and UTF-8, whatever bytes it holds.
std::string quoted(std::string_view text) { return "\"" + oneLine(text) + "\""; }

// libxml2 would print its complaints on stderr; the program reports failures itself.
void silentGeneric(void*, const char*, ...) {}
void silentStructured(void*, xmlErrorPtr) {}

// Nothing is ever fetched from outside, whatever a document refers to.
xmlParserInputPtr refuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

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

struct FirstError : ParserError {
    bool seen = false;
    // A conversion from the file's encoding failed: the parser saw the text only up to there and may have
    // found nothing wrong with what it saw.
    bool conversionFailed = false;
};

std::string textOf(const char* text) { return text ? text : ""; }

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

// libxml2 reports some failures of an evaluation, such as a node set past its size limit, to the
// thread's handler and not to the XPath context's: this catches those for the time of one evaluation.
class ThreadErrorCapture {
public:
    explicit ThreadErrorCapture(FirstError& first)
        : m_handler(xmlStructuredError), m_context(xmlStructuredErrorContext)
    {
        xmlSetStructuredErrorFunc(&first, captureFirstError);
    }
    ~ThreadErrorCapture() { xmlSetStructuredErrorFunc(m_context, m_handler); }
    ThreadErrorCapture(const ThreadErrorCapture&) = delete;
    ThreadErrorCapture& operator=(const ThreadErrorCapture&) = delete;

private:
    xmlStructuredErrorFunc m_handler;
    void* m_context;
};

struct ReadSource {
    int fd = -1;
    const CancelCheck* cancelled = nullptr;
    int error = 0;
    bool stopped = false;
};

int readCallback(void* context, char* buffer, int length)
{
    auto* source = static_cast<ReadSource*>(context);
    if (source->cancelled && *source->cancelled && (*source->cancelled)()) {
        source->stopped = true;
        return -1;
    }
    std::size_t got = 0;
    if (const int error = files::readSome(source->fd, buffer, static_cast<std::size_t>(length), got)) {
        source->error = error;
        return -1;
    }
    return static_cast<int>(got);
}

// The parser hands its error handler the parser context; the capture sits in its _private.
void captureFirstParserError(void* data, xmlErrorPtr error)
{
    auto* context = static_cast<xmlParserCtxtPtr>(data);
    captureFirstError(context->_private, error);
}

int closeNothing(void*) { return 0; }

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
int parseOptions(bool preserveWhiteSpace)
{
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES;
    if (!preserveWhiteSpace)
        options |= XML_PARSE_NOBLANKS;
    return options;
}

struct ParserContextFree {
    void operator()(xmlParserCtxtPtr context) const noexcept { xmlFreeParserCtxt(context); }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextFree>;

ParserContext newParserContext(FirstError& firstError)
{
    ParserContext context(xmlNewParserCtxt());
    if (!context)
        throw XmlError("Speicher reicht nicht aus");
    // Errors go to the capture, which keeps the first one: later ones only follow from it.
    context->sax->serror = captureFirstParserError;
    context->sax->error = nullptr;
    context->sax->warning = nullptr;
    context->_private = &firstError;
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

struct DocFree {
    void operator()(xmlDocPtr doc) const noexcept { xmlFreeDoc(doc); }
};

struct WriteTarget {
    int fd = -1;
    const CancelCheck* cancelled = nullptr;
    int error = 0;
    bool stopped = false;
    std::string* memory = nullptr;
    const std::string* path = nullptr;  // named in a failure's message
};

int writeCallback(void* context, const char* buffer, int length)
{
    auto* target = static_cast<WriteTarget*>(context);
    if (target->memory) {
        target->memory->append(buffer, static_cast<std::size_t>(length));
        return length;
    }
    if (target->cancelled && *target->cancelled && (*target->cancelled)()) {
        target->stopped = true;
        return -1;
    }
    const std::string_view bytes(buffer, static_cast<std::size_t>(length));
    if (const int error = files::writeAll(target->fd, bytes)) {
        target->error = error;
        return -1;
    }
    return length;
}

// Whether the encoding writes the characters of markup as their ASCII bytes, as the line pass and every
// reader of the output need (UTF-7 and EBCDIC do not).
bool keepsAsciiMarkup(const std::string& encoding)
{
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding.c_str());
    if (!handler)
        return false;
    const std::string probe = "<?xml version=\"1.0\" encoding='x'?>\r\n<a b=\"&#;\"/> [-]:_";
    xmlBufferPtr in = xmlBufferCreate();
    xmlBufferPtr out = xmlBufferCreate();
    xmlBufferAdd(in, toXml(probe), static_cast<int>(probe.size()));
    const int written = xmlCharEncOutFunc(handler, out, in);
    const bool same = written >= 0 && std::string(reinterpret_cast<const char*>(xmlBufferContent(out)),
                                                  static_cast<std::size_t>(xmlBufferLength(out))) == probe;
    xmlBufferFree(in);
    xmlBufferFree(out);
    xmlCharEncCloseFunc(handler);
    return same;
}

// The declared encoding when the saved text can carry it as bytes; UTF-8 otherwise.
std::string saveEncoding(xmlDocPtr doc)
{
    std::string declared = fromXml(doc->encoding);
    std::string upper;
    for (char c : declared)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (declared.empty() || upper.rfind("UTF-16", 0) == 0 || upper.rfind("UTF16", 0) == 0 ||
        upper.rfind("UCS-2", 0) == 0 || upper.rfind("UCS2", 0) == 0 || upper.rfind("UTF-32", 0) == 0 ||
        upper.rfind("UCS-4", 0) == 0 || upper.rfind("UCS4", 0) == 0 || !keepsAsciiMarkup(declared))
        return "UTF-8";
    return declared;
}

// Marks stored per document in _private: how it was loaded, for the save.
struct DocumentMarks {
    DocumentMarks(bool preserve, bool declaration) : preserveWhiteSpace(preserve), hadDeclaration(declaration) {}
    bool preserveWhiteSpace = false;
    bool hadDeclaration = true;
    std::unique_ptr<ElementIndex> index;  // made by the first selection that can use it
    std::string writable;  // the last text found writable in the save encoding: a rule sets one value many times
};

// libxml2 writes a namespace name as it is: one holding "<", "&" or a quote would make the output no XML.
// While the document is saved such names stand in their escaped form.
class EscapedNamespaceNames {
public:
    explicit EscapedNamespaceNames(xmlDocPtr doc)
    {
        for (xmlNodePtr node = xmlDocGetRootElement(doc); node;) {
            for (xmlNsPtr ns = node->type == XML_ELEMENT_NODE ? node->nsDef : nullptr; ns; ns = ns->next)
                if (ns->href && needsEscape(ns->href))
                    m_changed.emplace_back(ns, std::exchange(ns->href, escaped(ns->href)));
            if (node->type == XML_ELEMENT_NODE && node->children) {
                node = node->children;
                continue;
            }
            while (node && !node->next)
                node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
            if (node)
                node = node->next;
        }
    }
    ~EscapedNamespaceNames()
    {
        for (auto& [ns, original] : m_changed)
            xmlFree(const_cast<xmlChar*>(std::exchange(ns->href, original)));
    }
    EscapedNamespaceNames(const EscapedNamespaceNames&) = delete;
    EscapedNamespaceNames& operator=(const EscapedNamespaceNames&) = delete;

private:
    static bool needsEscape(const xmlChar* text)
    {
        for (; *text; ++text)
            if (std::strchr("<&\"\t\n\r", *text))
                return true;
        return false;
    }
    static bool isCharacterReference(const xmlChar* text)
    {
        if (text[0] != '&' || text[1] != '#')
            return false;
        std::size_t i = 2;
        const bool hex = text[i] == 'x';
        if (hex)
            ++i;
        const std::size_t digits = i;
        while (hex ? std::isxdigit(text[i]) : std::isdigit(text[i]))
            ++i;
        return i > digits && text[i] == ';';
    }
    static const xmlChar* escaped(const xmlChar* text)
    {
        std::string result;
        for (; *text; ++text) {
            switch (*text) {
            case '<': result += "&lt;"; break;
            case '&':
                // The parser keeps an ampersand of the file as the reference "&#38;", which stays as it is.
                result += isCharacterReference(text) ? "&" : "&amp;";
                break;
            case '"': result += "&quot;"; break;
            case '\t': result += "&#9;"; break;
            case '\n': result += "&#10;"; break;
            case '\r': result += "&#13;"; break;
            default: result += static_cast<char>(*text);
            }
        }
        return xmlStrdup(toXml(result));
    }
    std::vector<std::pair<xmlNsPtr, const xmlChar*>> m_changed;
};

void saveTo(xmlDocPtr doc, WriteTarget& target)
{
    EscapedNamespaceNames escapedWhileSaving(doc);
    auto* marks = static_cast<DocumentMarks*>(doc->_private);
    int options = 0;
    if (!marks || !marks->preserveWhiteSpace)
        options |= XML_SAVE_FORMAT;
    if (marks && !marks->hadDeclaration)
        options |= XML_SAVE_NO_DECL;
    const std::string encoding = saveEncoding(doc);
    xmlSaveCtxtPtr save = xmlSaveToIO(writeCallback, closeNothing, &target, encoding.c_str(), options);
    if (!save)
        throw XmlError("Kodierung kann nicht geschrieben werden: " + encoding);
    long written = xmlSaveDoc(save, doc);
    int closed = xmlSaveClose(save);
    if (target.stopped)
        throw XmlError(kCancelled);
    const std::string path = target.path ? *target.path : std::string();
    if (target.error)
        throw XmlError(files::failureText(files::Failure::WriteFile, path, target.error));
    if (written < 0 || closed < 0)
        throw XmlError(files::failureText(files::Failure::WriteFile, path, 0));
}

xmlNsPtr asNamespace(xmlNodePtr node) { return reinterpret_cast<xmlNsPtr>(node); }

std::string qualifiedName(xmlNodePtr node)
{
    std::string name = fromXml(node->name);
    if (node->ns && node->ns->prefix)
        return fromXml(node->ns->prefix) + ":" + name;
    return name;
}

xmlAttrPtr findAttribute(xmlNodePtr element, std::string_view name)
{
    for (xmlAttrPtr attr = element->properties; attr; attr = attr->next) {
        const char* local = reinterpret_cast<const char*>(attr->name);
        if (attr->ns && attr->ns->prefix) {
            std::string_view prefix(reinterpret_cast<const char*>(attr->ns->prefix));
            if (name.size() == prefix.size() + 1 + std::strlen(local) && name.substr(0, prefix.size()) == prefix &&
                name[prefix.size()] == ':' && name.substr(prefix.size() + 1) == local)
                return attr;
        } else if (name == local) {
            return attr;
        }
    }
    return nullptr;
}

// A new node's name must be a qualified name: a name without colon, or a prefix and a local name joined by
// one. libxml2 would also take ":a", "a:" or "a:b:c", which namespace-aware readers refuse.
void checkName(std::string_view name)
{
    const std::size_t colon = name.find(':');
    const std::string prefix(colon == std::string_view::npos ? std::string_view() : name.substr(0, colon));
    const std::string local(colon == std::string_view::npos ? name : name.substr(colon + 1));
    const bool valid = name.find('\0') == std::string_view::npos && xmlValidateNCName(toXml(local), 0) == 0 &&
                       (colon == std::string_view::npos || xmlValidateNCName(toXml(prefix), 0) == 0);
    if (!valid)
        throw XmlError(std::string(kInvalidName) + ": " + quoted(name));
}

// Sets an attribute's value as one plain text child; libxml2's own setters would parse entity references.
void setAttributeValue(xmlAttrPtr attr, const std::string& value)
{
    xmlNodePtr element = attr->parent;
    const bool isId = attr->atype == XML_ATTRIBUTE_ID;
    if (isId)
        xmlRemoveID(attr->doc, attr);
    xmlNodePtr text = xmlNewDocText(attr->doc, toXml(value));
    if (!text)
        throw XmlError("Speicher reicht nicht aus");
    if (attr->children)
        xmlFreeNodeList(attr->children);
    text->parent = reinterpret_cast<xmlNodePtr>(attr);
    attr->children = text;
    attr->last = text;
    if (isId && element)
        xmlAddID(nullptr, attr->doc, toXml(value), attr);
}

// A qualified name split at its colon; the prefix is empty when there is none.
std::pair<std::string_view, std::string_view> splitName(std::string_view name)
{
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos)
        return {{}, name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

// The namespace a name's prefix is bound to, or none: then the name is taken as it is written. With
// bindings, a prefix they do not bind is a failure: the name would be written with an undeclared prefix.
const std::string* boundNamespace(std::string_view name, const Namespaces* bindings)
{
    const std::string_view prefix = splitName(name).first;
    if (!bindings || prefix.empty())
        return nullptr;
    const std::string* uri = bindings->find(prefix);
    if (!uri)
        throw XmlError(std::string(kUnboundPrefix) + " " + quoted(prefix) + ": " + quoted(name));
    return uri;
}

xmlAttrPtr findNamespacedAttribute(xmlNodePtr element, std::string_view local, const std::string& uri)
{
    for (xmlAttrPtr attr = element->properties; attr; attr = attr->next)
        if (attr->ns && uri == fromXml(attr->ns->href) && local == reinterpret_cast<const char*>(attr->name))
            return attr;
    return nullptr;
}

// A prefix not in scope at `node`, starting with the one asked for: declaring it shadows nothing.
std::string freePrefix(xmlNodePtr node, const std::string& wanted)
{
    std::string prefix = wanted;
    for (int n = 1; xmlSearchNs(node->doc, node, toXml(prefix)); ++n)
        prefix = wanted + std::to_string(n);
    return prefix;
}

// The namespace to give a new node at `node`: a declaration in scope for the same name when there is one
// (for an attribute only a prefixed one), otherwise a new declaration on `node`.
xmlNsPtr namespaceFor(xmlNodePtr node, const std::string& prefix, const std::string& uri, bool forAttribute)
{
    if (uri == reinterpret_cast<const char*>(XML_XML_NAMESPACE))
        return xmlSearchNs(node->doc, node, BAD_CAST "xml");
    if (!forAttribute) {
        // The default namespace first: the element then needs no prefix at all.
        xmlNsPtr defaultNamespace = xmlSearchNs(node->doc, node, nullptr);
        if (defaultNamespace && uri == fromXml(defaultNamespace->href))
            return defaultNamespace;
        if (xmlNsPtr found = xmlSearchNsByHref(node->doc, node, toXml(uri)))
            return found;
    } else if (xmlNsPtr* inScope = xmlGetNsList(node->doc, node)) {
        xmlNsPtr chosen = nullptr;
        for (xmlNsPtr* ns = inScope; *ns; ++ns) {
            if (!(*ns)->prefix || uri != fromXml((*ns)->href))
                continue;
            if (!chosen || prefix == fromXml((*ns)->prefix))
                chosen = *ns;
        }
        xmlFree(inScope);
        if (chosen)
            return chosen;
    }
    xmlNsPtr declared = xmlNewNs(node, toXml(uri), toXml(freePrefix(node, prefix)));
    if (!declared)
        throw XmlError(std::string(kInvalidName) + ": " + quoted(prefix));
    return declared;
}

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool isNameChar(char c) { return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// The first prefix the expression uses that nothing binds, or none. String literals are skipped, and
// axis names ("child::") are no prefixes.
std::optional<std::string> unboundPrefix(std::string_view expression, const Namespaces* bindings)
{
    for (std::size_t i = 0; i < expression.size();) {
        const char c = expression[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = expression.find(c, i + 1);
            i = end == std::string_view::npos ? expression.size() : end + 1;
        } else if (isNameStart(c)) {
            std::size_t end = i;
            while (end < expression.size() && isNameChar(expression[end]))
                ++end;
            const std::string_view name = expression.substr(i, end - i);
            const bool prefix = end + 1 < expression.size() && expression[end] == ':' && expression[end + 1] != ':';
            if (prefix && name != "xml" && !(bindings && bindings->find(name)))
                return std::string(name);
            i = end;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

bool mayHoldText(std::string_view expression)
{
    for (const char* test : {"text", "comment", "processing-instruction", "node"})
        if (expression.find(test) != std::string_view::npos)
            return true;
    return false;
}

bool holdsText(const NodeList& nodes)
{
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        switch (nodes.item(i).raw()->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE: return true;
        default: break;
        }
    }
    return false;
}

// Why an expression gave no result, named by the expression as the user wrote it.
std::string failedExpressionMessage(std::string_view expression, const FirstError& firstError)
{
    // A valid expression can still fail on a large document: out of memory, or a node set past
    // libxml2's limit of ten million nodes.
    const bool outOfRoom = firstError.seen && firstError.code == XML_ERR_NO_MEMORY;
    std::string message = std::string(outOfRoom ? kXPathFailed : kInvalidXPath) + ": " + quoted(expression);
    if (firstError.seen && !firstError.message.empty()) {
        std::string reason = oneLine(firstError.message);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        message += " (" + reason + ")";
    }
    return message;
}

struct XPathContextFree {
    void operator()(xmlXPathContextPtr context) const noexcept { xmlXPathFreeContext(context); }
};
using XPathContext = std::unique_ptr<xmlXPathContext, XPathContextFree>;

// A context whose errors go to `firstError` and not to stderr.
XPathContext newXPathContext(xmlDocPtr doc, FirstError& firstError)
{
    XPathContext context(xmlXPathNewContext(doc));
    if (!context)
        throw XmlError("Speicher reicht nicht aus");
    context->error = captureFirstError;
    context->userData = &firstError;
    return context;
}

// The element that a selected node is or lies in directly: an attribute's owner, a text's parent.
xmlNodePtr elementOf(xmlNodePtr node)
{
    if (node->type == XML_ELEMENT_NODE)
        return node;
    if (node->type == XML_NAMESPACE_DECL)
        return nullptr;
    return node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
}

// ---- What a node can hold ----
// libxml2 writes the content of a comment, processing instruction or CDATA section as it is, and a name as
// it is: a value that breaks their syntax, and a character the file's encoding has not (libxml2 puts a
// character reference there, which only text and attribute values know), would give an output that is no
// XML or says something else. Such values are refused before they go in.

const char* const kNotUtf8 = "Wert ist kein gültiges UTF-8";
const char* const kNotXmlCharacter = "Wert enthält ein in XML unzulässiges Zeichen";
const char* const kNotInComment = "Wert kann nicht in einen Kommentar geschrieben werden";
const char* const kNotInProcessingInstruction = "Wert kann nicht in eine Verarbeitungsanweisung geschrieben werden";
const char* const kNotInCData = "Wert kann nicht in einen CDATA-Abschnitt geschrieben werden";
const char* const kContains = ", er enthält ";
const char* const kEndsWith = ", er endet auf ";
const char* const kEncodingLacks = ", die Kodierung der Datei ({}) hat kein Zeichen ";
constexpr std::size_t kValueShown = 40;

std::string codePoint(char32_t c)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// A value in a message: its first characters, on one line.
std::string shownValue(std::string_view value)
{
    const std::string line = oneLine(value);
    std::size_t end = 0;
    for (std::size_t characters = 0; end < line.size() && characters < kValueShown; ++characters) {
        ++end;
        while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
            ++end;
    }
    return "\"" + line.substr(0, end) + (end < line.size() ? "...\"" : "\"");
}

// Fails for bytes that are no UTF-8 and for characters XML 1.0 does not allow (control characters but
// tab, LF and CR; U+FFFE, U+FFFF): the saver would write them as they are.
void checkXmlCharacters(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 0;
        const char32_t c = decodeUtf8(text, at, length);
        if (c == static_cast<char32_t>(-1))
            throw XmlError(kNotUtf8);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF)
            throw XmlError(std::string(kNotXmlCharacter) + ": " + codePoint(c));
        at += length;
    }
}

bool isUtf8Name(const std::string& encoding)
{
    std::string upper;
    for (char c : encoding)
        if (c != '-' && c != '_')
            upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return upper == "UTF8";
}

// Whether the character goes through the encoding and back unchanged (a character the encoding has not
// comes back as a character reference).
bool roundTrips(xmlCharEncodingHandlerPtr handler, std::string_view character)
{
    xmlBufferPtr in = xmlBufferCreate();
    xmlBufferPtr encoded = xmlBufferCreate();
    xmlBufferPtr back = xmlBufferCreate();
    xmlBufferAdd(in, reinterpret_cast<const xmlChar*>(character.data()), static_cast<int>(character.size()));
    const bool same = xmlCharEncOutFunc(handler, encoded, in) >= 0 && xmlCharEncInFunc(handler, back, encoded) >= 0 &&
                      std::string_view(reinterpret_cast<const char*>(xmlBufferContent(back)),
                                        static_cast<std::size_t>(xmlBufferLength(back))) == character;
    xmlBufferFree(in);
    xmlBufferFree(encoded);
    xmlBufferFree(back);
    return same;
}

// The first character of the text that the encoding the document is saved in cannot write, with that
// encoding's name; none when it can write them all. The text is valid UTF-8.
std::optional<std::pair<char32_t, std::string>> unwritableCharacter(xmlDocPtr doc, std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80)
        ++at;
    if (at == text.size())
        return std::nullopt;  // every saved encoding writes ASCII as it is
    auto* marks = static_cast<DocumentMarks*>(doc->_private);
    if (marks && marks->writable == text)
        return std::nullopt;
    const std::string encoding = saveEncoding(doc);
    if (isUtf8Name(encoding))
        return std::nullopt;
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding.c_str());
    if (!handler)
        return std::nullopt;
    std::optional<std::pair<char32_t, std::string>> found;
    for (std::size_t length = 0; at < text.size() && !found; at += length) {
        const char32_t c = decodeUtf8(text, at, length);
        if (c >= 0x80 && !roundTrips(handler, text.substr(at, length)))
            found.emplace(c, encoding);
    }
    xmlCharEncCloseFunc(handler);
    if (marks && !found)
        marks->writable = text;
    return found;
}

std::string encodingLacks(const std::pair<char32_t, std::string>& missing)
{
    std::string text = kEncodingLacks;
    return text.replace(text.find("{}"), 2, oneLine(missing.second)) + codePoint(missing.first);
}

// Fails for a value the node's kind cannot hold; `value` has passed checkXmlCharacters.
void checkValueFits(xmlNodePtr node, const std::string& value)
{
    const char* refused = nullptr;
    std::string reason;
    if (node->type == XML_COMMENT_NODE) {
        refused = kNotInComment;
        if (value.find("--") != std::string::npos)
            reason = kContains + std::string("\"--\"");
        else if (!value.empty() && value.back() == '-')
            reason = kEndsWith + std::string("\"-\"");
    } else if (node->type == XML_PI_NODE) {
        refused = kNotInProcessingInstruction;
        if (value.find("?>") != std::string::npos)
            reason = kContains + std::string("\"?>\"");
    } else if (node->type == XML_CDATA_SECTION_NODE) {
        refused = kNotInCData;  // "]]>" is fine: the saver splits the section there
    } else {
        return;  // text and attribute values are escaped as they are saved
    }
    if (reason.empty())
        if (const auto missing = unwritableCharacter(node->doc, value))
            reason = encodingLacks(*missing);
    if (!reason.empty())
        throw XmlError(refused + reason + ": " + shownValue(value));
}

// Fails for a new node's name that the document's encoding cannot write.
void checkNameWritable(xmlDocPtr doc, std::string_view name)
{
    if (const auto missing = unwritableCharacter(doc, name))
        throw XmlError(std::string(kInvalidName) + ": " + quoted(name) + encodingLacks(*missing));
}

// ---- Namespace declarations as attributes ----
// "xmlns" and "xmlns:p" name no attribute but a namespace declaration, which libxml2 keeps apart from the
// attributes. Setting one declares the namespace on the element, and every element and attribute in its
// reach that is written with that prefix (for "xmlns": every element written without one) is moved into
// it, since that is how the output will be read.

const char* const kReservedPrefix = "Namensraumpräfix kann nicht deklariert werden";
const char* const kReservedNamespace = "Reservierter Namensraumname";
const char* const kEmptyNamespace = "Leerer Namensraumname für Präfix";
const char* const kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// The prefix a declaration's name declares (empty for the default namespace), or none for any other name.
std::optional<std::string> declaredPrefix(std::string_view name)
{
    if (name == "xmlns")
        return std::string();
    if (name.substr(0, 6) == "xmlns:")
        return std::string(name.substr(6));
    return std::nullopt;
}

bool samePrefix(const xmlChar* written, const std::string& prefix)
{
    return written ? prefix == reinterpret_cast<const char*>(written) : prefix.empty();
}

// The element's own declaration of the prefix, or none.
xmlNsPtr ownDeclaration(xmlNodePtr element, const std::string& prefix)
{
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next)
        if (samePrefix(ns->prefix, prefix))
            return ns;
    return nullptr;
}

void checkDeclaredPrefix(const std::string& prefix)
{
    if (prefix == "xmlns")
        throw XmlError(std::string(kReservedPrefix) + ": " + quoted(prefix));
}

// The next element after `node` in document order that lies below `top`, skipping the subtree of `node`.
xmlNodePtr nextElementBelow(xmlNodePtr node, xmlNodePtr top)
{
    for (; node && node != top; node = node->parent)
        for (xmlNodePtr sibling = node->next; sibling; sibling = sibling->next)
            if (sibling->type == XML_ELEMENT_NODE)
                return sibling;
    return nullptr;
}

// Moves what the declaration on `element` reaches into `ns` (none: no namespace). Walks without recursion
// and stops at elements that declare the prefix themselves.
void bindInReach(xmlNodePtr element, const std::string& prefix, xmlNsPtr ns)
{
    for (xmlNodePtr node = element; node;) {
        if (node != element && ownDeclaration(node, prefix)) {
            node = nextElementBelow(node, element);
            continue;
        }
        if (samePrefix(node->ns ? node->ns->prefix : nullptr, prefix))
            node->ns = ns;
        if (!prefix.empty())
            for (xmlAttrPtr attr = node->properties; attr; attr = attr->next)
                if (attr->ns && samePrefix(attr->ns->prefix, prefix))
                    attr->ns = ns;
        xmlNodePtr child = node->children;
        while (child && child->type != XML_ELEMENT_NODE)
            child = child->next;
        node = child ? child : nextElementBelow(node, element);
    }
}

void declareNamespace(xmlNodePtr element, const std::string& prefix, const std::string& uri)
{
    checkDeclaredPrefix(prefix);
    const std::string xmlNamespace(reinterpret_cast<const char*>(XML_XML_NAMESPACE));
    if (prefix == "xml" && uri == xmlNamespace)
        return;  // bound by definition; a declaration would change nothing
    if (prefix == "xml" || uri == xmlNamespace || uri == kXmlnsNamespace)
        throw XmlError(std::string(kReservedNamespace) + ": " + quoted(uri));
    if (!prefix.empty() && uri.empty())
        throw XmlError(std::string(kEmptyNamespace) + " " + quoted(prefix));
    xmlNsPtr ns = ownDeclaration(element, prefix);
    if (ns) {
        xmlFree(const_cast<xmlChar*>(ns->href));
        ns->href = xmlStrdup(toXml(uri));
    } else {
        ns = xmlNewNs(element, toXml(uri), prefix.empty() ? nullptr : toXml(prefix));
        if (!ns)
            throw XmlError("Speicher reicht nicht aus");
    }
    // An element in no namespace has none in libxml2's tree, not an empty one.
    bindInReach(element, prefix, uri.empty() ? nullptr : ns);
    if (ElementIndex* index = existingElementIndexOf(element))
        index->namespacesChanged();
}

}  // namespace

void checkExpression(std::string_view expression, const Namespaces* bindings)
{
    // What selectNodes hands libxml2, so that a failure reads as the evaluation's would.
    const std::string text = rewriteForSpeed(expression);
    FirstError firstError;
    XPathContext context = newXPathContext(nullptr, firstError);
    xmlXPathCompExprPtr compiled = nullptr;
    {
        ThreadErrorCapture capture(firstError);
        if (text.size() == std::strlen(text.c_str()))
            compiled = xmlXPathCtxtCompile(context.get(), toXml(text));
    }
    if (compiled) {
        xmlXPathFreeCompExpr(compiled);
        return;
    }
    // The evaluation names an unbound prefix rather than the syntax; whether the prefix is bound then
    // depends on the document.
    if (unboundPrefix(expression, bindings))
        return;
    throw XmlError(failedExpressionMessage(expression, firstError));
}

void Namespaces::bind(std::string prefix, std::string uri)
{
    if (prefix != "xml" && !find(prefix))
        m_bindings.emplace_back(std::move(prefix), std::move(uri));
}

const std::string* Namespaces::find(std::string_view prefix) const
{
    static const std::string xmlNamespace(reinterpret_cast<const char*>(XML_XML_NAMESPACE));
    if (prefix == "xml")
        return &xmlNamespace;
    for (const auto& [bound, uri] : m_bindings)
        if (bound == prefix)
            return &uri;
    return nullptr;
}

void initialise()
{
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternal);
}

ThreadSetup::ThreadSetup()
{
    xmlSetGenericErrorFunc(nullptr, silentGeneric);
    xmlSetStructuredErrorFunc(nullptr, silentStructured);
}

ThreadSetup::~ThreadSetup()
{
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

ElementIndex* elementIndexOf(xmlDocPtr doc)
{
    auto* marks = static_cast<DocumentMarks*>(doc->_private);
    if (!marks)
        return nullptr;
    if (!marks->index || !marks->index->usable())
        marks->index = std::make_unique<ElementIndex>(doc);
    return marks->index->usable() ? marks->index.get() : nullptr;
}

ElementIndex* existingElementIndexOf(const xmlNode* node)
{
    auto* marks = node->doc ? static_cast<DocumentMarks*>(node->doc->_private) : nullptr;
    return marks ? marks->index.get() : nullptr;
}

// ---- Node ----

NodeKind Node::kind() const
{
    switch (m_raw->type) {
    case XML_ELEMENT_NODE: return NodeKind::Element;
    case XML_ATTRIBUTE_NODE: return NodeKind::Attribute;
    case XML_TEXT_NODE: return NodeKind::Text;
    case XML_CDATA_SECTION_NODE: return NodeKind::CData;
    case XML_ENTITY_REF_NODE: return NodeKind::EntityReference;
    case XML_PI_NODE: return NodeKind::ProcessingInstruction;
    case XML_COMMENT_NODE: return NodeKind::Comment;
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return NodeKind::Document;
    case XML_DTD_NODE:
    case XML_DOCUMENT_TYPE_NODE: return NodeKind::DocumentType;
    case XML_NAMESPACE_DECL: return NodeKind::Namespace;
    default: return NodeKind::Other;
    }
}

std::string Node::name() const
{
    if (m_raw->type == XML_NAMESPACE_DECL)
        return fromXml(asNamespace(m_raw)->prefix);
    return qualifiedName(m_raw);
}

std::string Node::value() const
{
    switch (m_raw->type) {
    case XML_ATTRIBUTE_NODE: {
        xmlChar* text = xmlNodeListGetString(m_raw->doc, m_raw->children, 1);
        std::string result = fromXml(text);
        xmlFree(text);
        return result;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_PI_NODE:
    case XML_COMMENT_NODE: return fromXml(m_raw->content);
    case XML_NAMESPACE_DECL: return fromXml(asNamespace(m_raw)->href);
    default: return {};
    }
}

void Node::setValue(std::string_view text)
{
    const std::string value(text);
    switch (m_raw->type) {
    case XML_ATTRIBUTE_NODE:
        checkXmlCharacters(value);
        setAttributeValue(reinterpret_cast<xmlAttrPtr>(m_raw), value);
        return;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_PI_NODE:
    case XML_COMMENT_NODE:
        checkXmlCharacters(value);
        checkValueFits(m_raw, value);
        // For these kinds xmlNodeSetContent stores the text as it is.
        xmlNodeSetContent(m_raw, toXml(value));
        return;
    default: throw XmlError(kNoValue);
    }
}

std::optional<Node> Node::parent() const
{
    switch (m_raw->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_NAMESPACE_DECL:
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return std::nullopt;
    default: return m_raw->parent ? std::optional<Node>(Node(m_raw->parent)) : std::nullopt;
    }
}

std::optional<std::string> Node::attribute(std::string_view name, const Namespaces* bindings) const
{
    if (m_raw->type != XML_ELEMENT_NODE)
        return std::nullopt;
    if (const std::optional<std::string> prefix = declaredPrefix(name)) {
        if (*prefix == "xml")
            return std::string(reinterpret_cast<const char*>(XML_XML_NAMESPACE));
        const xmlNsPtr declared = ownDeclaration(m_raw, *prefix);
        return declared ? std::optional<std::string>(fromXml(declared->href)) : std::nullopt;
    }
    const std::string* uri = boundNamespace(name, bindings);
    xmlAttrPtr attr = uri ? findNamespacedAttribute(m_raw, splitName(name).second, *uri) : findAttribute(m_raw, name);
    if (!attr)
        return std::nullopt;
    return Node(reinterpret_cast<xmlNodePtr>(attr)).value();
}

void Node::checkAttributeName(std::string_view name, const Namespaces* bindings) const
{
    checkName(name);
    checkNameWritable(m_raw->doc, name);
    if (const std::optional<std::string> prefix = declaredPrefix(name))
        checkDeclaredPrefix(*prefix);
    else
        boundNamespace(name, bindings);
}

void Node::setAttribute(std::string_view name, std::string_view value, const Namespaces* bindings)
{
    if (m_raw->type != XML_ELEMENT_NODE)
        throw XmlError(kNoAttributes);
    checkAttributeName(name, bindings);
    checkXmlCharacters(value);
    if (const std::optional<std::string> prefix = declaredPrefix(name)) {
        declareNamespace(m_raw, *prefix, std::string(value));
        return;
    }
    if (const std::string* uri = boundNamespace(name, bindings)) {
        const auto [prefix, local] = splitName(name);
        xmlAttrPtr attr = findNamespacedAttribute(m_raw, local, *uri);
        if (!attr) {
            xmlNsPtr ns = namespaceFor(m_raw, std::string(prefix), *uri, true);
            attr = xmlNewNsProp(m_raw, ns, toXml(std::string(local)), nullptr);
            if (!attr)
                throw XmlError(std::string(kInvalidName) + ": " + quoted(name));
        }
        setAttributeValue(attr, std::string(value));
        return;
    }
    xmlAttrPtr attr = findAttribute(m_raw, name);
    if (!attr) {
        attr = xmlNewProp(m_raw, toXml(std::string(name)), nullptr);
        if (!attr)
            throw XmlError(std::string(kInvalidName) + ": " + quoted(name));
    }
    setAttributeValue(attr, std::string(value));
}

void Node::remove()
{
    if (!parent())
        throw XmlError(kNoParent);
    if (ElementIndex* index = existingElementIndexOf(m_raw))
        index->removing(m_raw);
    xmlUnlinkNode(m_raw);
    xmlFreeNode(m_raw);
    m_raw = nullptr;
}

Node Node::appendElement(std::string_view name, const Namespaces* bindings)
{
    const bool documentWithoutRoot = (m_raw->type == XML_DOCUMENT_NODE || m_raw->type == XML_HTML_DOCUMENT_NODE) &&
                                     !xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(m_raw));
    if (m_raw->type != XML_ELEMENT_NODE && !documentWithoutRoot)
        throw XmlError(kNoChildElement);
    checkName(name);
    if (name.substr(0, 6) == "xmlns:")  // that prefix is for declarations only
        throw XmlError(std::string(kInvalidName) + ": " + quoted(name));
    checkNameWritable(m_raw->doc, name);
    const std::string* uri = boundNamespace(name, bindings);
    const std::string created(uri ? splitName(name).second : name);
    xmlNodePtr element = xmlNewDocNode(m_raw->doc, nullptr, toXml(created), nullptr);
    if (!element)
        throw XmlError(std::string(kInvalidName) + ": " + quoted(name));
    if (uri) {
        // Placed first, so that the declarations in scope at the parent are found from the element.
        if (!xmlAddChild(m_raw, element)) {
            xmlFreeNode(element);
            throw XmlError(kNoChildElement);
        }
        xmlSetNs(element, namespaceFor(element, std::string(splitName(name).first), *uri, false));
        if (ElementIndex* index = existingElementIndexOf(element))
            index->appended(element);
        return Node(element);
    }
    if (m_raw->type == XML_ELEMENT_NODE) {
        // Under a default namespace the new element would silently join it when the file is read again.
        xmlNsPtr inherited = xmlSearchNs(m_raw->doc, m_raw, nullptr);
        if (inherited && inherited->href && inherited->href[0] != '\0')
            xmlNewNs(element, BAD_CAST "", nullptr);
    }
    if (!xmlAddChild(m_raw, element)) {
        xmlFreeNode(element);
        throw XmlError(kNoChildElement);
    }
    if (ElementIndex* index = existingElementIndexOf(element))
        index->appended(element);
    return Node(element);
}

void Node::appendText(std::string_view text)
{
    if (m_raw->type != XML_ELEMENT_NODE)
        throw XmlError(kNoChildElement);
    checkXmlCharacters(text);
    xmlNodePtr node = xmlNewDocText(m_raw->doc, toXml(std::string(text)));
    if (!node)
        throw XmlError("Speicher reicht nicht aus");
    // xmlAddChild merges a text into a text before it and frees the new node; the result is the same.
    if (!xmlAddChild(m_raw, node))
        xmlFreeNode(node);
}

// ---- NodeList ----

void NodeList::Free::operator()(_xmlXPathObject* object) const noexcept { xmlXPathFreeObject(object); }

NodeList::NodeList(std::unique_ptr<_xmlXPathObject, Free> result) : m_result(std::move(result)) {}

std::size_t NodeList::size() const
{
    xmlNodeSetPtr set = m_result ? m_result->nodesetval : nullptr;
    return set ? static_cast<std::size_t>(set->nodeNr) : 0;
}

Node NodeList::item(std::size_t index) const { return Node(m_result->nodesetval->nodeTab[index]); }

// ---- Document ----

Document Document::load(const std::string& path, bool preserveWhiteSpace, const CancelCheck& cancelled)
{
    files::Descriptor file;
    try {
        file = files::openForReading(path, files::Failure::ReadFile);
    } catch (const files::FileError& error) {
        throw XmlError(error.what());
    }
    const int fd = file.get();

    char head[16] = {};
    ssize_t headSize = ::pread(fd, head, sizeof head, 0);
    const bool hadDeclaration = headSize > 0 && startsWithDeclaration(std::string_view(head, std::size_t(headSize)));

    FirstError firstError;
    ParserContext context = newParserContext(firstError);
    ReadSource source{fd, &cancelled};
    std::unique_ptr<xmlDoc, DocFree> doc;
    {
        ThreadErrorCapture conversion(firstError);
        doc.reset(xmlCtxtReadIO(context.get(), readCallback, closeNothing, &source, path.c_str(), nullptr,
                                parseOptions(preserveWhiteSpace)));
    }
    if (source.stopped)
        throw XmlError(kCancelled);
    if (source.error)
        throw XmlError(files::failureText(files::Failure::ReadFile, path, source.error));
    if (!doc || !context->wellFormed || firstError.conversionFailed) {
        const int line = failureLine(firstError, context.get());
        throw XmlError(loadMessage(failureReason(firstError, line), line, lineOfFile(path, line)));
    }
    if (!preserveWhiteSpace)
        dropBlankText(doc.get());
    doc->_private = new DocumentMarks{preserveWhiteSpace, hadDeclaration};
    xmlXPathOrderDocElems(doc.get());
    return Document(doc.release());
}

Document Document::parse(std::string_view text, bool preserveWhiteSpace)
{
    FirstError firstError;
    ParserContext context = newParserContext(firstError);
    std::unique_ptr<xmlDoc, DocFree> doc;
    {
        ThreadErrorCapture conversion(firstError);
        doc.reset(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    parseOptions(preserveWhiteSpace)));
    }
    if (!doc || !context->wellFormed || firstError.conversionFailed) {
        const int line = failureLine(firstError, context.get());
        throw XmlError(loadMessage(failureReason(firstError, line), line, lineOf(text, line)));
    }
    if (!preserveWhiteSpace)
        dropBlankText(doc.get());
    doc->_private = new DocumentMarks{preserveWhiteSpace, startsWithDeclaration(text.substr(0, 16))};
    xmlXPathOrderDocElems(doc.get());
    return Document(doc.release());
}

Document::Document(Document&& other) noexcept : m_doc(std::exchange(other.m_doc, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept
{
    if (this != &other) {
        Document dropped(std::move(*this));
        m_doc = std::exchange(other.m_doc, nullptr);
    }
    return *this;
}

Document::~Document()
{
    if (!m_doc)
        return;
    delete static_cast<DocumentMarks*>(m_doc->_private);
    xmlFreeDoc(m_doc);
}

NodeList Document::selectNodes(std::string_view expression, const Namespaces* bindings) const
{
    if (std::optional<NodeList> indexed = selectIndexed(m_doc, expression, bindings))
        return std::move(*indexed);
    std::string faster = rewriteForSpeed(expression);
    if (faster == expression)
        return evaluate(expression, faster, bindings);
    NodeList found = evaluate(expression, faster, bindings);
    // libxml2 orders a text, comment or processing instruction by a neighbouring element, which can put
    // it before an element inside that neighbour: the order of such a result depends on the order in which
    // the nodes came, and the faster form brings them in another order. There the expression as written
    // decides. Only a node test other than a name can select such nodes.
    if (found.size() > 1 && mayHoldText(expression) && holdsText(found))
        return evaluate(expression, std::string(expression), bindings);
    return found;
}

NodeList Document::selectNodesAsWritten(std::string_view expression, const Namespaces* bindings) const
{
    return evaluate(expression, std::string(expression), bindings);
}

NodeList Document::evaluate(std::string_view expression, const std::string& text, const Namespaces* bindings) const
{
    FirstError firstError;
    XPathContext context = newXPathContext(m_doc, firstError);
    context->node = reinterpret_cast<xmlNodePtr>(m_doc);
    if (bindings)
        for (const auto& [prefix, uri] : bindings->all())
            xmlXPathRegisterNs(context.get(), toXml(prefix), toXml(uri));

    std::unique_ptr<xmlXPathObject, NodeList::Free> result;
    {
        ThreadErrorCapture capture(firstError);
        if (text.size() == std::strlen(text.c_str()))
            result.reset(xmlXPathEvalExpression(toXml(text), context.get()));
    }
    if (!result) {
        if (std::optional<std::string> prefix = unboundPrefix(expression, bindings))
            throw XmlError(std::string(kUnboundPrefix) + " " + quoted(*prefix) + ": " + quoted(expression));
        throw XmlError(failedExpressionMessage(expression, firstError));
    }
    if (result->type != XPATH_NODESET)
        throw XmlError(std::string(kNoNodeSet) + ": " + quoted(expression));
    return NodeList(std::move(result));
}

std::optional<LocalNameMatch> Document::matchByLocalName(std::string_view expression,
                                                         const Namespaces* bindings) const
{
    const std::optional<std::string> local = replaceUnprefixedElementNames(
        expression, [](std::string_view name) { return "*[local-name()='" + std::string(name) + "']"; });
    if (!local)
        return std::nullopt;
    std::optional<NodeList> nodes;
    try {
        nodes.emplace(selectNodes(*local, bindings));
    } catch (const XmlError&) {
        return std::nullopt;
    }
    if (nodes->size() == 0)
        return std::nullopt;
    LocalNameMatch match;
    match.count = nodes->size();
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        const xmlNodePtr element = elementOf(nodes->item(i).raw());
        if (!element || !element->ns || !element->ns->href || element->ns->href[0] == '\0')
            continue;
        const std::string uri = fromXml(element->ns->href);
        if (std::find(match.namespaceNames.begin(), match.namespaceNames.end(), uri) == match.namespaceNames.end())
            match.namespaceNames.push_back(uri);
    }
    return match;
}

std::optional<Node> Document::selectOne(std::string_view expression) const
{
    NodeList list = selectNodes(expression);
    if (list.size() == 0)
        return std::nullopt;
    return list.item(0);
}

Namespaces Document::rootNamespaces() const
{
    Namespaces result;
    if (xmlNodePtr root = xmlDocGetRootElement(m_doc))
        for (xmlNsPtr ns = root->nsDef; ns; ns = ns->next)
            if (ns->prefix)
                result.bind(fromXml(ns->prefix), fromXml(ns->href));
    return result;
}

Node Document::documentNode() const { return Node(reinterpret_cast<xmlNodePtr>(m_doc)); }

std::optional<Node> Document::documentElement() const
{
    xmlNodePtr root = xmlDocGetRootElement(m_doc);
    return root ? std::optional<Node>(Node(root)) : std::nullopt;
}

void Document::save(const std::string& path, const CancelCheck& cancelled) const
{
    const files::ReplaceTexts texts{files::Failure::WriteFile, files::Failure::WriteFile,
                                    files::Failure::FileLocked, std::nullopt};
    try {
        files::replaceFile(path, [&](int fd) { writeTo(fd, path, cancelled); }, texts);
    } catch (const files::FileError& error) {
        throw XmlError(error.what());
    }
}

void Document::writeTo(int fd, const std::string& path, const CancelCheck& cancelled) const
{
    WriteTarget target{fd, &cancelled};
    target.path = &path;
    saveTo(m_doc, target);
}

std::string Document::toText() const
{
    std::string text;
    WriteTarget target;
    target.memory = &text;
    saveTo(m_doc, target);
    return text;
}

}  // namespace xml
