// Setting libxml2 up: once for the program, and per thread for the time it works with documents.
#include "xml/DocumentInternals.h"

#include "xml/select/OtherCore.h"

#include <libxml/parser.h>

namespace xml {

namespace {

thread_local ExternalResources* t_allowed = nullptr;

// Nothing is ever fetched from outside, whatever a document refers to, except what a schema being compiled
// on this thread lets through.
xmlParserInputPtr refuseExternal(const char* url, const char*, xmlParserCtxtPtr context)
{
    return t_allowed ? t_allowed->load(url, context) : nullptr;
}

}  // namespace

void initialise()
{
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternal);
}

AllowedResources::AllowedResources(ExternalResources& resources) : m_before(t_allowed) { t_allowed = &resources; }
AllowedResources::~AllowedResources() { t_allowed = m_before; }

// libxml2 would print its complaints on stderr; the program reports failures itself.
ThreadSetup::ThreadSetup() { select::LibraryThread::begin(); }
ThreadSetup::~ThreadSetup() { select::LibraryThread::end(); }

OneCoreOnly::OneCoreOnly() : m_before(select::keepToOneCore(true)) {}
OneCoreOnly::~OneCoreOnly() { select::keepToOneCore(m_before); }

}  // namespace xml
