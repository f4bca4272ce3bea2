// Setting libxml2 up: once for the program, and per thread for the time it works with documents.
#include "xml/DocumentInternals.h"

#include <libxml/parser.h>

namespace xml {

namespace {

// libxml2 would print its complaints on stderr; the program reports failures itself.
void silentGeneric(void*, const char*, ...) {}
void silentStructured(void*, xmlErrorPtr) {}

// Nothing is ever fetched from outside, whatever a document refers to.
xmlParserInputPtr refuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

}  // namespace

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

}  // namespace xml
