// libxml2's errors held back while the accelerator tries a form: a failure there only sends the expression
// the usual way, where libxml2 reports it. Private to xml/.
#pragma once

#include <libxml/xmlerror.h>

namespace xml::select {

inline void ignoreError(void*, xmlErrorPtr) {}

// Nothing is reported while it lives, also not to the thread's handler.
class QuietErrors {
public:
    QuietErrors() : m_handler(xmlStructuredError), m_context(xmlStructuredErrorContext)
    {
        xmlSetStructuredErrorFunc(nullptr, ignoreError);
    }
    ~QuietErrors() { xmlSetStructuredErrorFunc(m_context, m_handler); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    xmlStructuredErrorFunc m_handler;
    void* m_context;
};

}  // namespace xml::select
