// What the parts of the document service share (Load.cpp, Save.cpp, Nodes.cpp, XPath.cpp, Setup.cpp): the
// conversions between libxml2's text and ours, the capture of libxml2's errors, the marks a document
// carries, and the messages more than one part gives. Internal to xml/.
#pragma once

#include "xml/ParserMessages.h"
#include "xml/StatusText.h"
#include "xml/XmlDocument.h"
#include "xml/select/Accelerator.h"

#include <libxml/globals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace xml {

inline constexpr char kOutOfMemory[] = "Speicher reicht nicht aus";
inline constexpr char kUnboundPrefix[] = "Nicht gebundenes Namensraumpräfix";

inline const xmlChar* toXml(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }
inline std::string fromXml(const xmlChar* text)
{
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// The first error libxml2 reports for one piece of work: later ones only follow from it.
struct FirstError : ParserError {
    bool seen = false;
    // A conversion from the file's encoding failed: the parser saw the text only up to there and may have
    // found nothing wrong with what it saw.
    bool conversionFailed = false;
};

class AttributeBound;

// What a parser context's _private leads to; libxml2 hands it on to the contexts it makes for an entity's
// text.
struct ParserPrivate {
    FirstError* firstError = nullptr;
    AttributeBound* bound = nullptr;
};

// A structured error handler; `data` is the FirstError.
void captureFirstError(void* data, xmlErrorPtr error);

// libxml2 reports some failures to the thread's handler and not to the parser's or XPath context's: a
// conversion from the file's encoding that failed, a node set past its size limit. This catches those for
// the time of one parse or evaluation.
class ThreadErrorCapture {
public:
    explicit ThreadErrorCapture(FirstError& first) : m_handler(xmlStructuredError), m_context(xmlStructuredErrorContext)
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

// What libxml2 may read from outside a document on this thread, asked for each external resource it wants
// (a DTD, an entity, a schema's include). Nothing while none is set, which is the rule: only a schema's
// compilation sets one, for the files it names.
class ExternalResources {
public:
    // The resource as libxml2's input, or none to refuse it.
    virtual xmlParserInputPtr load(const char* url, xmlParserCtxtPtr context) = 0;

protected:
    ~ExternalResources() = default;
};

// Sets the thread's resources while it lives.
class AllowedResources {
public:
    explicit AllowedResources(ExternalResources& resources);
    ~AllowedResources();
    AllowedResources(const AllowedResources&) = delete;
    AllowedResources& operator=(const AllowedResources&) = delete;

private:
    ExternalResources* m_before;
};

// For libxml2's input and output: the program closes its files itself.
int closeNothing(void*);

// Marks stored per document in _private: how it was loaded, for the save. Document::Free deletes them
// with the document.
struct DocumentMarks {
    DocumentMarks(xmlDocPtr doc, bool preserve, bool declaration)
        : preserveWhiteSpace(preserve), hadDeclaration(declaration), accelerator(doc)
    {
    }
    bool preserveWhiteSpace = false;
    bool hadDeclaration = true;
    select::Accelerator accelerator;  // asked first for every selection, told of every edit
    std::string writable;  // the last text found writable in the save encoding: a rule sets one value many times
    std::uint64_t crowdedAttributes = 0;  // the attributes beyond the common number per element (AttributeBound.h)
};

// The marks of a document loaded by Document::load or parse; none for any other.
inline DocumentMarks* marksOf(const xmlDoc* doc) { return static_cast<DocumentMarks*>(doc->_private); }

// The accelerator of a node's document; none for a document without marks.
inline select::Accelerator* acceleratorOf(const xmlNode* node)
{
    DocumentMarks* marks = node->doc ? marksOf(node->doc) : nullptr;
    return marks ? &marks->accelerator : nullptr;
}

// The encoding the document is saved in: the declared one when the saved text can carry it as bytes,
// UTF-8 otherwise.
std::string saveEncoding(xmlDocPtr doc);

}  // namespace xml
