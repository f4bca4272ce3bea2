// The prefixes a rule's expression may use, as the document service hands them over: prefix and namespace
// name, the first binding of a prefix holding. Private to xml/.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xml::select {

using Bindings = std::vector<std::pair<std::string, std::string>>;

// The namespace name a prefix stands for, as libxml2 looks it up; "xml" is always bound. None for a prefix
// nothing binds.
const std::string* namespaceOf(const Bindings* bindings, std::string_view prefix);

}  // namespace xml::select
