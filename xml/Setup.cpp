// Setting libxml2 up: once for the program, and per thread for the time it works with documents.
#include "xml/DocumentInternals.h"

#include "xml/select/InTwoHalves.h"
#include "xml/select/LibraryThread.h"

#include <libxml/parser.h>

namespace xml {

namespace {

// Nothing is ever fetched from outside, whatever a document refers to.
xmlParserInputPtr refuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

}  // namespace

void initialise()
{
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternal);
}

// libxml2 would print its complaints on stderr; the program reports failures itself.
ThreadSetup::ThreadSetup() { LibraryThread::begin(); }
ThreadSetup::~ThreadSetup() { LibraryThread::end(); }

OneCoreOnly::OneCoreOnly() : m_before(keepToOneCore(true)) {}
OneCoreOnly::~OneCoreOnly() { keepToOneCore(m_before); }

}  // namespace xml
