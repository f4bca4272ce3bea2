// The prefixes a rule's expression may use, as the document service hands them over: prefix and namespace
// name, the first binding of a prefix holding. Private to xml/.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xml::select {

using Bindings = std::vector<std::pair<std::string, std::string>>;

// The namespace name a prefix stands for, as libxml2 looks it up; "xml" is always bound. None for a prefix
// nothing binds.
inline const std::string* namespaceOf(const Bindings* bindings, std::string_view prefix)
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
