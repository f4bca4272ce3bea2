/*
 * Scans the bindings in order and returns a pointer into them, valid only while they stay
 * unchanged; "xml" points to a static string instead.
 */
#include "xml/select/Bindings.h"

#include <libxml/tree.h>

namespace xml::select {

const std::string* namespaceOf(const Bindings* bindings, std::string_view prefix)
{
    static const std::string xmlNamespace(reinterpret_cast<const char*>(XML_XML_NAMESPACE));
    if (prefix == "xml")
        return &xmlNamespace;
    if (bindings)
        for (const auto& [bound, uri] : *bindings)
            if (bound == prefix)
                return &uri;
    return nullptr;
}

}  // namespace xml::select
