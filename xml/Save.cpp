// Saving a document: the encoding it is written in, namespace names escaped for the time of the save, and
// the text going to a file or into memory.
#include "xml/DocumentInternals.h"

#include "files/Descriptor.h"
#include "files/Replace.h"

#include <libxml/encoding.h>
#include <libxml/xmlsave.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace xml {

namespace {

const char* const kEncodingNotWritable = "Kodierung kann nicht geschrieben werden: ";

// The context that libxml2 passes back to writeCallback. It carries the destination in and the
// outcome out, because the callback itself can only return a number. The pointers are borrowed and
// must stay valid until saveTo returns.
struct WriteTarget {
    int fd = -1;
    const CancelCheck* cancelled = nullptr;
    // The nonzero result of a failed write, kept for the message; 0 as long as no write has
    // failed.
    int error = 0;
    // Kept apart from `error` so that a cancelled save is not reported as a failed write.
    bool stopped = false;
    // When set, the text is collected here and neither `fd` nor `cancelled` is looked at.
    std::string* memory = nullptr;
    const std::string* path = nullptr;  // named in a failure's message
    const std::function<void()>* beforeChangingTree = nullptr;
};

// Returns the number of bytes taken, or -1 to tell libxml2 that the output failed; the reason is
// left in the target for saveTo.
int writeCallback(void* context, const char* buffer, int length)
{
    auto* target = static_cast<WriteTarget*>(context);
    if (target->memory) {
        target->memory->append(buffer, static_cast<std::size_t>(length));
        return length;
    }
    // Asked before each piece goes to the file. Both the pointer and the check behind it may be
    // empty, so both are tested before the call.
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
    // Encodes a sample with the handler and compares the bytes with the input. An unknown encoding
    // counts as unsuitable, and saveEncoding then falls back to UTF-8.
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding.c_str());
    if (!handler)
        return false;
    // Holds the punctuation that declarations, tags, character references, comments and CDATA
    // sections are made of, and a line break. An encoding with two bytes per character already
    // fails on the length.
    const std::string probe = "<?xml version=\"1.0\" encoding='x'?>\r\n<a b=\"&#;\"/> [-]:_";
    xmlBufferPtr in = xmlBufferCreate();
    xmlBufferPtr out = xmlBufferCreate();
    xmlBufferAdd(in, toXml(probe), static_cast<int>(probe.size()));
    const int written = xmlCharEncOutFunc(handler, out, in);
    // A negative count is a failed conversion; the output is then not compared at all.
    const bool same = written >= 0 && std::string(reinterpret_cast<const char*>(xmlBufferContent(out)),
                                                  static_cast<std::size_t>(xmlBufferLength(out))) == probe;
    xmlBufferFree(in);
    xmlBufferFree(out);
    xmlCharEncCloseFunc(handler);
    return same;
}

// libxml2 writes a namespace name as it is: one holding "<", "&" or a quote would make the output no XML.
// While the document is saved such names stand in their escaped form, as an attribute's value is written.
// Readers beside the save (see Document::writeTo) are waited for before the first name is changed.
class EscapedNamespaceNames {
public:
    // Collects first and changes afterwards, so the waiting callback runs at most once, before the
    // first change, and not at all when no name needs escaping.
    EscapedNamespaceNames(xmlDocPtr doc, const std::function<void()>* beforeChangingTree)
    {
        std::vector<xmlNsPtr> found;
        // Walks the tree in document order without recursion, so deep nesting does not use up the
        // stack.
        for (xmlNodePtr node = xmlDocGetRootElement(doc); node;) {
            for (xmlNsPtr ns = node->type == XML_ELEMENT_NODE ? node->nsDef : nullptr; ns; ns = ns->next)
                if (ns->href && needsEscape(ns->href))
                    found.push_back(ns);
            // Only elements are entered: the child pointer of an entity reference leads to the
            // entity's declaration, outside this part of the tree.
            if (node->type == XML_ELEMENT_NODE && node->children) {
                node = node->children;
                continue;
            }
            // Climbs until a node has a next sibling. Above the root there is no element, so the
            // node becomes null and the walk ends.
            while (node && !node->next)
                node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
            if (node)
                node = node->next;
        }
        if (!found.empty() && beforeChangingTree && *beforeChangingTree)
            (*beforeChangingTree)();
        for (xmlNsPtr ns : found)
            m_changed.emplace_back(ns, std::exchange(ns->href, escaped(ns->href)));
    }
    // Runs on every way out of saveTo, exceptions included. The original pointers go back into the
    // tree and the escaped copies, which xmlStrdup allocated, are freed.
    ~EscapedNamespaceNames()
    {
        for (auto& [ns, original] : m_changed)
            xmlFree(const_cast<xmlChar*>(std::exchange(ns->href, original)));
    }
    EscapedNamespaceNames(const EscapedNamespaceNames&) = delete;
    EscapedNamespaceNames& operator=(const EscapedNamespaceNames&) = delete;

private:
    // Must list the same characters as the cases in escaped; one missing here would leave a name
    // untouched when it holds no other.
    static bool needsEscape(const xmlChar* text)
    {
        for (; *text; ++text)
            if (std::strchr("<&\"\t\n\r", *text))
                return true;
        return false;
    }
    // Returns a new string for the caller to free: "urn:a&b" becomes "urn:a&amp;b".
    static const xmlChar* escaped(const xmlChar* text)
    {
        std::string result;
        for (; *text; ++text) {
            switch (*text) {
            case '<': result += "&lt;"; break;
            case '&': result += "&amp;"; break;  // the load has spelt out every reference
            case '"': result += "&quot;"; break;
            // Tab and line breaks become references because a reader turns raw ones in an
            // attribute's value into blanks.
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
    // Comes first so that the names stay escaped until the save context is closed.
    EscapedNamespaceNames escapedWhileSaving(doc, target.beforeChangingTree);
    const DocumentMarks* marks = marksOf(doc);
    int options = 0;
    // A document without marks is indented; one that kept its white space is not, since added
    // blanks would change its text.
    if (!marks || !marks->preserveWhiteSpace)
        options |= XML_SAVE_FORMAT;
    if (marks && !marks->hadDeclaration)
        options |= XML_SAVE_NO_DECL;
    const std::string encoding = saveEncoding(doc);
    xmlSaveCtxtPtr save = xmlSaveToIO(writeCallback, closeNothing, &target, encoding.c_str(), options);
    if (!save)
        throw XmlError(kEncodingNotWritable + encoding);
    long written = xmlSaveDoc(save, doc);
    // Closing flushes what is still buffered, so the callback can fail here too. The outcome is
    // therefore read only after both calls.
    int closed = xmlSaveClose(save);
    // Tested first because a cancelled save makes libxml2 report a failure as well.
    if (target.stopped)
        throw XmlError(kCancelled);
    const std::string path = target.path ? *target.path : std::string();
    if (target.error)
        throw XmlError(files::failureText(files::Failure::WriteFile, path, target.error));
    // What is left is a failure without a system error, hence the 0.
    if (written < 0 || closed < 0)
        throw XmlError(files::failureText(files::Failure::WriteFile, path, 0));
}

}  // namespace

// Keeps the declared encoding where possible and otherwise takes UTF-8, which can hold every
// character.
std::string saveEncoding(xmlDocPtr doc)
{
    std::string declared = fromXml(doc->encoding);
    // Only a to z are raised, independent of the locale, for the comparisons; the name returned
    // keeps its spelling.
    std::string upper;
    for (char c : declared)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // The prefixes also catch variants: "utf-16le" becomes "UTF-16LE" and leads to UTF-8. An empty
    // name ends the test before the probe.
    if (declared.empty() || upper.rfind("UTF-16", 0) == 0 || upper.rfind("UTF16", 0) == 0 ||
        upper.rfind("UCS-2", 0) == 0 || upper.rfind("UCS2", 0) == 0 || upper.rfind("UTF-32", 0) == 0 ||
        upper.rfind("UCS-4", 0) == 0 || upper.rfind("UCS4", 0) == 0 || !keepsAsciiMarkup(declared))
        return "UTF-8";
    return declared;
}

// The text goes to the descriptor that replaceFile hands to the lambda. File errors are passed on
// as XmlError, the type the rest of the save throws.
void Document::save(const std::string& path, const CancelCheck& cancelled) const
{
    const files::ReplaceTexts texts{files::Failure::WriteFile, files::Failure::WriteFile, files::Failure::FileLocked,
                                    std::nullopt};
    try {
        files::replaceFile(
            path, [&](int fd) { writeTo(fd, path, cancelled); }, texts);
    } catch (const files::FileError& error) {
        throw XmlError(error.what());
    }
}

// Although const, this may change namespace names in the tree while it runs; they are restored
// before it returns or throws.
void Document::writeTo(int fd, const std::string& path, const CancelCheck& cancelled,
                       const std::function<void()>& beforeChangingTree) const
{
    WriteTarget target{fd, &cancelled};
    target.path = &path;
    target.beforeChangingTree = &beforeChangingTree;
    saveTo(m_doc.get(), target);
}

// The bytes are in the encoding saveEncoding picks, which need not be UTF-8. There is no
// cancelling here, and nobody is told before names are changed.
std::string Document::toText() const
{
    std::string text;
    WriteTarget target;
    target.memory = &text;
    saveTo(m_doc.get(), target);
    return text;
}

}  // namespace xml
