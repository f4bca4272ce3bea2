// libxml2's errors held back while the accelerator tries a form: a failure there only sends the expression
// the usual way, where libxml2 reports it. Private to xml/.
#pragma once

#include "xml/select/Bindings.h"

#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>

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

struct XPathContextFree {
    void operator()(xmlXPathContextPtr context) const noexcept { xmlXPathFreeContext(context); }
};
using QuietContext = std::unique_ptr<xmlXPathContext, XPathContextFree>;

// An XPath context at the document's root that reports no error, with the rule's prefixes bound; none
// where libxml2 cannot make one.
inline QuietContext newQuietContext(xmlDocPtr doc, const Bindings* bindings)
{
    QuietContext context(xmlXPathNewContext(doc));
    if (!context)
        return context;
    context->error = ignoreError;
    context->node = reinterpret_cast<xmlNodePtr>(doc);
    if (bindings)
        for (const auto& [prefix, uri] : *bindings)
            xmlXPathRegisterNs(context.get(), reinterpret_cast<const xmlChar*>(prefix.c_str()),
                               reinterpret_cast<const xmlChar*>(uri.c_str()));
    return context;
}

}  // namespace xml::select
