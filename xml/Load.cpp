// Loading a document from a file or from memory, the message of a failed load, and the marks a loaded
// document carries for the rest of its life.
#include "xml/DocumentInternals.h"

#include "files/Descriptor.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xpath.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace xml {

namespace {

const char* const kLine = "Linie";
const char* const kNotWellFormed = "Kein wohlgeformtes XML";
constexpr std::size_t kLineTextLength = 40;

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
        throw XmlError(kOutOfMemory);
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

// One run of the parser over a source: `read` hands the parser context to libxml2's reader and returns
// the document it made, or none. Everything libxml2 reports on the way goes to the first error.
class Parse {
public:
    template <typename Read>
    Parse(bool preserveWhiteSpace, const Read& read) : m_context(newParserContext(m_firstError))
    {
        ThreadErrorCapture conversion(m_firstError);
        m_doc.reset(read(m_context.get(), parseOptions(preserveWhiteSpace)));
    }
    // The parser context points at m_firstError: the object stays where it was made.
    Parse(const Parse&) = delete;
    Parse& operator=(const Parse&) = delete;

    // What load and parse share once the parser is done: a document that is not well-formed fails with
    // the parser's reason, its line and that line's start (`lineText` gives it); a well-formed one loses
    // its blank text unless it is preserved, and gets its marks.
    OwnedDoc finish(bool preserveWhiteSpace, bool hadDeclaration, const std::function<std::string(int)>& lineText)
    {
        if (!m_doc || !m_context->wellFormed || m_firstError.conversionFailed) {
            const int line = failureLine(m_firstError, m_context.get());
            throw XmlError(loadMessage(failureReason(m_firstError, line), line, lineText(line)));
        }
        if (!preserveWhiteSpace)
            dropBlankText(m_doc.get());
        auto marks = std::make_unique<DocumentMarks>(m_doc.get(), preserveWhiteSpace, hadDeclaration);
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
    ParserContext m_context;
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

    char head[16] = {};
    ssize_t headSize = ::pread(fd, head, sizeof head, 0);
    const bool hadDeclaration = headSize > 0 && startsWithDeclaration(std::string_view(head, std::size_t(headSize)));

    ReadSource source{fd, &cancelled};
    Parse parse(preserveWhiteSpace, [&](xmlParserCtxtPtr context, int options) {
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
    Parse parse(preserveWhiteSpace, [&](xmlParserCtxtPtr context, int options) {
        return xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), nullptr, nullptr, options);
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
