// Asking for candidate nodes before they are tested. Private to xml/.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <vector>

namespace xml::select {

// Candidates lie all over the memory: asking early for the nodes a few places ahead, and for what they
// point to, lets the cache misses of several candidates overlap.
inline void prefetchAhead(const std::vector<xmlNodePtr>& nodes, std::size_t i)
{
    if (i + 16 < nodes.size())
        __builtin_prefetch(nodes[i + 16]);
    if (i + 8 < nodes.size()) {
        const xmlNode* node = nodes[i + 8];
        __builtin_prefetch(node->children);
        __builtin_prefetch(node->parent);
        if (node->type == XML_ELEMENT_NODE)
            __builtin_prefetch(node->properties);
    }
}

}  // namespace xml::select
