#include "xml/XmlDocument.h"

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

#include <cctype>
#include <cerrno>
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

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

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
    // The first characters of the line, not cutting a UTF-8 character in two.
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < lineText.size() && characters < kLineTextLength) {
        ++end;
        while (end < lineText.size() && (static_cast<unsigned char>(lineText[end]) & 0xC0) == 0x80)
            ++end;
        ++characters;
    }
    message.append(lineText, 0, end);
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
            } else if (current == line && result.size() < kLineTextLength * 4) {
                result += c;
            }
        }
    }
    if (!result.empty() && result.back() == '\r')
        result.pop_back();
    return result;
}

struct FirstError {
    bool seen = false;
    std::string message;
    int line = 0;
    int code = 0;
};

void captureFirstError(void* data, xmlErrorPtr error)
{
    auto* first = static_cast<FirstError*>(data);
    if (first->seen || !error || error->level < XML_ERR_ERROR)
        return;
    first->seen = true;
    first->message = error->message ? error->message : "";
    first->line = error->line;
    first->code = error->code;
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
    bool preserveWhiteSpace = false;
    bool hadDeclaration = true;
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

void checkName(std::string_view name)
{
    std::string text(name);
    if (text.empty() || text.size() != std::strlen(text.c_str()) || xmlValidateName(toXml(text), 0) != 0)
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

void checkQualifiedName(std::string_view name)
{
    const auto [prefix, local] = splitName(name);
    std::string p(prefix);
    std::string l(local);
    if (p.empty() || l.empty() || xmlValidateNCName(toXml(p), 0) != 0 || xmlValidateNCName(toXml(l), 0) != 0)
        throw XmlError(std::string(kInvalidName) + ": " + quoted(name));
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

}  // namespace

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
    case XML_ATTRIBUTE_NODE: setAttributeValue(reinterpret_cast<xmlAttrPtr>(m_raw), value); return;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_PI_NODE:
    case XML_COMMENT_NODE:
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
    const std::string* uri = boundNamespace(name, bindings);
    xmlAttrPtr attr = uri ? findNamespacedAttribute(m_raw, splitName(name).second, *uri) : findAttribute(m_raw, name);
    if (!attr)
        return std::nullopt;
    return Node(reinterpret_cast<xmlNodePtr>(attr)).value();
}

void Node::setAttribute(std::string_view name, std::string_view value, const Namespaces* bindings)
{
    if (m_raw->type != XML_ELEMENT_NODE)
        throw XmlError(kNoAttributes);
    checkName(name);
    if (const std::string* uri = boundNamespace(name, bindings)) {
        checkQualifiedName(name);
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
    const std::string* uri = boundNamespace(name, bindings);
    if (uri)
        checkQualifiedName(name);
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
    return Node(element);
}

void Node::appendText(std::string_view text)
{
    if (m_raw->type != XML_ELEMENT_NODE)
        throw XmlError(kNoChildElement);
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
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadIO(context.get(), readCallback, closeNothing, &source,
                                                       path.c_str(), nullptr, parseOptions(preserveWhiteSpace)));
    if (source.stopped)
        throw XmlError(kCancelled);
    if (source.error)
        throw XmlError(files::failureText(files::Failure::ReadFile, path, source.error));
    if (!doc || !context->wellFormed) {
        int line = firstError.seen ? firstError.line : (context->input ? context->input->line : 0);
        std::string reason = firstError.message.empty() ? std::string(kNotWellFormed) : firstError.message;
        throw XmlError(loadMessage(reason, line, lineOfFile(path, line)));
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
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()),
                                                           nullptr, nullptr, parseOptions(preserveWhiteSpace)));
    if (!doc || !context->wellFormed) {
        int line = firstError.seen ? firstError.line : 0;
        std::string reason = firstError.message.empty() ? std::string(kNotWellFormed) : firstError.message;
        throw XmlError(loadMessage(reason, line, lineOf(text, line)));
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
    return evaluate(expression, rewriteForSpeed(expression), bindings);
}

NodeList Document::selectNodesAsWritten(std::string_view expression, const Namespaces* bindings) const
{
    return evaluate(expression, std::string(expression), bindings);
}

NodeList Document::evaluate(std::string_view expression, const std::string& text, const Namespaces* bindings) const
{
    struct ContextFree {
        void operator()(xmlXPathContextPtr context) const noexcept { xmlXPathFreeContext(context); }
    };
    std::unique_ptr<xmlXPathContext, ContextFree> context(xmlXPathNewContext(m_doc));
    if (!context)
        throw XmlError("Speicher reicht nicht aus");
    FirstError firstError;
    context->error = captureFirstError;
    context->userData = &firstError;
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
        // A valid expression can still fail on a large document: out of memory, or a node set past
        // libxml2's limit of ten million nodes.
        const bool outOfRoom = firstError.seen && firstError.code == XML_ERR_NO_MEMORY;
        std::string message = std::string(outOfRoom ? kXPathFailed : kInvalidXPath) + ": " + quoted(expression);
        if (firstError.seen && !firstError.message.empty()) {
            std::string reason = firstError.message;
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
                reason.pop_back();
            message += " (" + reason + ")";
        }
        throw XmlError(message);
    }
    if (result->type != XPATH_NODESET)
        throw XmlError(std::string(kNoNodeSet) + ": " + quoted(expression));
    return NodeList(std::move(result));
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
