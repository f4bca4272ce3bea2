// Nodes: reading and editing them, the checks a value or name passes before it goes in, and namespaces
// (bindings for names, declarations set as attributes, the document's own).
#include "xml/AttributeBound.h"
#include "xml/DocumentInternals.h"

#include <libxml/encoding.h>
#include <libxml/valid.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace xml {

namespace {

const char* const kNoValue = "Knoten hat keinen Wert, der gesetzt werden kann";
const char* const kNoParent = "Knoten ohne Elternknoten kann nicht gelöscht werden";
const char* const kNoChildElement = "Knoten kann kein Kindelement aufnehmen";
const char* const kNoAttributes = "Knoten kann keine Attribute aufnehmen";
const char* const kInvalidName = "Ungültiger Name";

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
        throw XmlError(kOutOfMemory);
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
    DocumentMarks* marks = marksOf(doc);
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

// Before the element gets so many more attributes or declarations: the program never writes a file it
// would refuse to read.
void makeRoomForAttribute(xmlNodePtr element, std::size_t added = 1)
{
    std::uint64_t unmarked = 0;
    DocumentMarks* marks = element->doc ? marksOf(element->doc) : nullptr;
    checkRoomForAttributes(element, added, marks ? marks->crowdedAttributes : unmarked);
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
        makeRoomForAttribute(element);
        ns = xmlNewNs(element, toXml(uri), prefix.empty() ? nullptr : toXml(prefix));
        if (!ns)
            throw XmlError(kOutOfMemory);
    }
    // An element in no namespace has none in libxml2's tree, not an empty one.
    bindInReach(element, prefix, uri.empty() ? nullptr : ns);
    if (select::Accelerator* accelerator = acceleratorOf(element))
        accelerator->namespacesChanged();
}

}  // namespace

// ---- Namespaces ----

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
    if (m_raw->type != XML_ELEMENT_NODE)
        throw XmlError(kNoAttributes);
    checkName(name);
    checkNameWritable(m_raw->doc, name);
    if (const std::optional<std::string> prefix = declaredPrefix(name))
        checkDeclaredPrefix(*prefix);
    else
        boundNamespace(name, bindings);
}

void Node::setAttribute(std::string_view name, std::string_view value, const Namespaces* bindings)
{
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
            makeRoomForAttribute(m_raw, 2);  // the attribute, and a declaration for its namespace where needed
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
        makeRoomForAttribute(m_raw);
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
    if (select::Accelerator* accelerator = acceleratorOf(m_raw))
        accelerator->removing(m_raw);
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
        if (select::Accelerator* accelerator = acceleratorOf(element))
            accelerator->appended(element);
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
    if (select::Accelerator* accelerator = acceleratorOf(element))
        accelerator->appended(element);
    return Node(element);
}

void Node::appendText(std::string_view text)
{
    if (m_raw->type != XML_ELEMENT_NODE)
        throw XmlError(kNoChildElement);
    checkXmlCharacters(text);
    xmlNodePtr node = xmlNewDocText(m_raw->doc, toXml(std::string(text)));
    if (!node)
        throw XmlError(kOutOfMemory);
    // xmlAddChild merges a text into a text before it and frees the new node; the result is the same.
    if (!xmlAddChild(m_raw, node))
        xmlFreeNode(node);
}

// ---- What the document holds ----

Namespaces Document::rootNamespaces() const
{
    Namespaces result;
    if (xmlNodePtr root = xmlDocGetRootElement(m_doc.get()))
        for (xmlNsPtr ns = root->nsDef; ns; ns = ns->next)
            if (ns->prefix)
                result.bind(fromXml(ns->prefix), fromXml(ns->href));
    return result;
}

Node Document::documentNode() const { return Node(reinterpret_cast<xmlNodePtr>(m_doc.get())); }

std::optional<Node> Document::documentElement() const
{
    xmlNodePtr root = xmlDocGetRootElement(m_doc.get());
    return root ? std::optional<Node>(Node(root)) : std::nullopt;
}

}  // namespace xml
