/*
 * Silences libxml2 on the calling thread with handlers that do nothing; end() passes null, which
 * restores the library's default reporting, not handlers set before begin().
 */
#include "xml/select/LibraryThread.h"

#include <libxml/globals.h>
#include <libxml/xmlerror.h>

namespace xml::select {

namespace {

void silentGeneric(void*, const char*, ...) {}
void silentStructured(void*, xmlErrorPtr) {}

}  // namespace

void LibraryThread::begin()
{
    xmlSetGenericErrorFunc(nullptr, silentGeneric);
    xmlSetStructuredErrorFunc(nullptr, silentStructured);
}

void LibraryThread::end()
{
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

}  // namespace xml::select
