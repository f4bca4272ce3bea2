// Walking a subtree in document order without recursion. Private to xml/.
#pragma once

#include <libxml/tree.h>

namespace xml::select {

// The node after `node` in document order within the subtree of `top`, or none past it. Only elements are
// entered: an entity reference's children are its declaration, shared with the document type.
template <typename NodePointer>
NodePointer nextInSubtree(NodePointer node, const xmlNode* top)
{
    if (node->type == XML_ELEMENT_NODE && node->children)
        return node->children;
    while (node != top && !node->next)
        node = node->parent;
    return node == top ? nullptr : node->next;
}

}  // namespace xml::select
