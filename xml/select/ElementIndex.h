// The elements of a document by name, and its comments and processing instructions, each in document
// order: what "//name" selects without walking the document. Private to xml/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace xml::select {

// Built once by a walk over the document, then kept up to date by the node-editing functions of
// Nodes.cpp, which report every node that leaves the tree and every element they append. Nothing
// else may change the tree's structure while the index lives.
//
// Every indexed node carries its place in document order in its _private field: a key that grows along
// the document, with room between neighbours for the elements appended later. libxml2's own order marks
// (xmlXPathOrderDocElems) stay as they are, so libxml2 sorts exactly as it would without the index.
//
// The index covers the nodes a "//" step can reach: the elements of the tree below the document node,
// and its comments and processing instructions. Content behind entity references is not part of it, as
// libxml2's walks do not enter it either.
class ElementIndex {
public:
    explicit ElementIndex(_xmlDoc* doc);
    ~ElementIndex();
    ElementIndex(const ElementIndex&) = delete;
    ElementIndex& operator=(const ElementIndex&) = delete;

    // The elements with this local name in this namespace (none: in no namespace), in document order.
    const std::vector<_xmlNode*>& elements(std::string_view localName, const std::string* namespaceName);
    const std::vector<_xmlNode*>& comments();
    const std::vector<_xmlNode*>& processingInstructions();  // of every target
    // How many elements of that name there are; cheap, for choosing between ways to select.
    std::size_t countOf(std::string_view localName, const std::string* namespaceName) const;

    // Whether "//comment()" and its kin select exactly the comments and processing instructions indexed
    // here: libxml2's descendant axis also walks into a document type that declares something.
    bool coversCommentsAndInstructions() const { return m_coversCommentsAndInstructions; }

    // False once the index lost track of the tree (a node it never saw left it): it must be built again.
    bool usable() const { return !m_broken; }

    // The place of an indexed node in document order; 0 for the document node.
    static std::uint64_t orderOf(const _xmlNode* node);

    // Called before the node leaves the tree with everything below it (and is freed).
    void removing(_xmlNode* node);
    // Called when elements may have changed their namespace (a declaration was added or changed): the
    // index no longer knows which bucket they belong in and is built again on its next use.
    void namespacesChanged() { m_broken = true; }
    // Called after a new element without children was appended as the last child of an element (or of
    // the document), with its namespace set.
    void appended(_xmlNode* element);

private:
    struct Bucket;
    struct NameSlot;
    class Walk;

    void build();
    Bucket* bucketFor(const _xmlNode* node, bool create);
    Bucket* find(std::string_view localName, const std::string* namespaceName) const;
    const std::vector<_xmlNode*>& settled(Bucket& bucket);

    _xmlDoc* m_doc;
    bool m_broken = false;
    bool m_coversCommentsAndInstructions = false;
    // By expanded name: "local" without a namespace, "{uri}local" in one.
    std::unordered_map<std::string, std::unique_ptr<Bucket>> m_byName;
    // The same buckets by the name's pointer into the document's dictionary, which lives as long as the
    // document: most lookups then cost one pointer hash.
    std::unordered_map<const void*, std::unique_ptr<NameSlot>> m_byInternedName;
    std::unique_ptr<Bucket> m_comments;
    std::unique_ptr<Bucket> m_instructions;
};

}  // namespace xml::select
