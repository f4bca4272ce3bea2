#include "xml/select/ElementIndex.h"

#include "xml/select/OtherCore.h"
#include "xml/select/TreeWalk.h"

#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

namespace xml::select {

namespace {

// Keys of the first walk lie this far apart: room for the elements appended later between two
// neighbours. The walk goes in two parts at once, the second part's keys from kSecondPart on: with fewer
// than 2^30 indexed nodes in each part every key stays below 2^62.
constexpr int kSpacingBits = 31;
constexpr std::uint64_t kMaxNodes = std::uint64_t(1) << 30;
constexpr std::uint64_t kSecondPart = std::uint64_t(1) << 61;
constexpr std::uint64_t kAfterEverything = std::uint64_t(1) << 63;
// A root element with fewer children is walked in one part: a thread costs more than it saves.
constexpr std::size_t kSplitFrom = 64;
// An appended element takes at most this step from its predecessor, so that many elements appended at
// the same place one after the other still find room.
constexpr std::uint64_t kAppendStep = std::uint64_t(1) << 20;

bool isIndexed(const xmlNode* node)
{
    return node->type == XML_ELEMENT_NODE || node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE;
}

void setOrder(xmlNode* node, std::uint64_t key)
{
    node->_private = reinterpret_cast<void*>(static_cast<std::uintptr_t>(key));
}

std::string expandedName(std::string_view localName, const std::string* namespaceName)
{
    if (!namespaceName)
        return std::string(localName);
    std::string name;
    name.reserve(namespaceName->size() + localName.size() + 2);
    name += '{';
    name += *namespaceName;
    name += '}';
    name += localName;
    return name;
}

// The expanded name of an element as a key of m_byName. An element whose namespace has no name matches
// no name test with a prefix, nor one without: its key starts with a byte no query produces.
std::string expandedName(const xmlNode* element)
{
    const std::string_view local(reinterpret_cast<const char*>(element->name));
    if (!element->ns)
        return std::string(local);
    if (!element->ns->href) {
        // Appended, not "\x01" + name: GCC 12 warns of an overlapping copy there in an optimised build.
        std::string name(1, '\x01');
        name += local;
        return name;
    }
    const std::string uri(reinterpret_cast<const char*>(element->ns->href));
    return expandedName(local, &uri);
}

}  // namespace

// The nodes of one name in document order, and what changed since. A removed node is freed at once:
// only its address is kept, never read again. An address can come back for a new node; before a node is
// appended to a bucket its removals are settled, so that an address in `removed` always means the
// node that was removed.
struct ElementIndex::Bucket {
    std::vector<xmlNodePtr> nodes;                              // settled, in document order
    std::vector<std::pair<std::uint64_t, xmlNodePtr>> pending;  // appended since, with their keys, in any order
    std::vector<const xmlNode*> removed;                        // left the tree since
};

// The buckets of one interned local name: without a namespace and by namespace name.
struct ElementIndex::NameSlot {
    Bucket* withoutNamespace = nullptr;
    std::vector<std::pair<std::string, Bucket*>> byNamespace;
};

ElementIndex::ElementIndex(xmlDoc* doc) : m_doc(doc) { build(); }

ElementIndex::~ElementIndex() = default;

std::uint64_t ElementIndex::orderOf(const xmlNode* node)
{
    if (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE)
        return 0;
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node->_private));
}

// One part of the first walk: the nodes it numbers, by bucket, before they go into the index.
class ElementIndex::Walk {
public:
    explicit Walk(std::uint64_t firstKey) : m_nextKey(firstKey) {}

    // The node alone, without what lies below it.
    void visit(xmlNodePtr node)
    {
        if (!isIndexed(node))
            return;
        if (++m_count >= kMaxNodes)
            throw std::length_error("too many nodes");
        setOrder(node, m_nextKey);
        m_nextKey += std::uint64_t(1) << kSpacingBits;
        std::vector<xmlNodePtr>* bucket = &comments;
        if (node->type == XML_PI_NODE) {
            bucket = &instructions;
        } else if (node->type == XML_ELEMENT_NODE) {
            // The buckets of the names met last: no node is freed during the walk, so the addresses of its
            // name and namespace stand for them.
            Recent& seen =
                m_recent[((reinterpret_cast<std::uintptr_t>(node->name) ^ reinterpret_cast<std::uintptr_t>(node->ns)) >>
                          4) &
                         63];
            if (seen.name != node->name || seen.ns != node->ns || !seen.nodes)
                seen = {node->name, node->ns, &elements[expandedName(node)]};
            bucket = seen.nodes;
        }
        bucket->push_back(node);
    }

    // The node and everything below it, in document order, without recursion. Only elements are
    // entered: an entity reference's children are its declaration, shared with the document type.
    void subtree(xmlNodePtr top)
    {
        xmlNodePtr node = top;
        while (node) {
            visit(node);
            node = nextInSubtree(node, top);
        }
    }

    std::unordered_map<std::string, std::vector<xmlNodePtr>> elements;  // by expanded name
    std::vector<xmlNodePtr> comments;
    std::vector<xmlNodePtr> instructions;

private:
    struct Recent {
        const xmlChar* name = nullptr;
        const xmlNs* ns = nullptr;
        std::vector<xmlNodePtr>* nodes = nullptr;
    };
    std::array<Recent, 64> m_recent{};
    std::uint64_t m_nextKey;
    std::uint64_t m_count = 0;
};

void ElementIndex::build()
{
    m_byName.clear();
    m_byInternedName.clear();
    m_comments = std::make_unique<Bucket>();
    m_instructions = std::make_unique<Bucket>();
    m_broken = false;

    m_coversCommentsAndInstructions = true;
    for (xmlNodePtr child = m_doc->children; child; child = child->next)
        if (child->type == XML_DTD_NODE && child->children)
            m_coversCommentsAndInstructions = false;

    // Two parts in document order, walked at once: the root element and the first half of its children,
    // then the rest. Walking is mostly waiting for memory, and two cores wait for twice as much.
    xmlNodePtr root = xmlDocGetRootElement(m_doc);
    std::size_t children = 0;
    for (xmlNodePtr child = root ? root->children : nullptr; child; child = child->next)
        ++children;
    xmlNodePtr middle = nullptr;
    if (children >= kSplitFrom) {
        middle = root->children;
        for (std::size_t i = 0; i < children / 2; ++i)
            middle = middle->next;
    }
    Walk first(std::uint64_t(1) << kSpacingBits);
    Walk second(kSecondPart);
    try {
        const auto walkFirst = [&] {
            if (!middle) {
                for (xmlNodePtr top = m_doc->children; top; top = top->next)
                    first.subtree(top);
            } else {
                for (xmlNodePtr before = m_doc->children; before != root; before = before->next)
                    first.visit(before);
                first.visit(root);
                for (xmlNodePtr child = root->children; child != middle; child = child->next)
                    first.subtree(child);
            }
        };
        const auto walkSecond = [&] {
            if (!middle)
                return;
            for (xmlNodePtr child = middle; child; child = child->next)
                second.subtree(child);
            for (xmlNodePtr after = root->next; after; after = after->next)
                second.visit(after);
        };
        if (middle)
            onBothCores(walkFirst, walkSecond);
        else
            walkFirst();
    } catch (const std::length_error&) {
        m_broken = true;
        return;
    }

    // The first part's nodes, then the second's, each bucket at its final size.
    std::unordered_map<std::string, std::size_t> sizes;
    for (Walk* part : {&first, &second})
        for (const auto& [name, nodes] : part->elements)
            sizes[name] += nodes.size();
    for (const auto& [name, size] : sizes) {
        auto bucket = std::make_unique<Bucket>();
        bucket->nodes.reserve(size);
        for (Walk* part : {&first, &second}) {
            auto found = part->elements.find(name);
            if (found != part->elements.end()) {
                bucket->nodes.insert(bucket->nodes.end(), found->second.begin(), found->second.end());
                std::vector<xmlNodePtr>().swap(found->second);
            }
        }
        m_byName.emplace(name, std::move(bucket));
    }
    for (Walk* part : {&first, &second}) {
        m_comments->nodes.insert(m_comments->nodes.end(), part->comments.begin(), part->comments.end());
        m_instructions->nodes.insert(m_instructions->nodes.end(), part->instructions.begin(), part->instructions.end());
    }
}

ElementIndex::Bucket* ElementIndex::bucketFor(const xmlNode* element, bool create)
{
    auto byString = [&]() -> Bucket* {
        std::string name = expandedName(element);
        auto found = m_byName.find(name);
        if (found != m_byName.end())
            return found->second.get();
        if (!create)
            return nullptr;
        return m_byName.emplace(std::move(name), std::make_unique<Bucket>()).first->second.get();
    };

    // A name from the document's dictionary stays at its address while the document lives, and no
    // other text of the dictionary has that address: the pointer stands for the text.
    NameSlot* slot = nullptr;
    auto interned = m_byInternedName.find(static_cast<const void*>(element->name));
    if (interned != m_byInternedName.end()) {
        slot = interned->second.get();
    } else if (m_doc->dict && xmlDictOwns(m_doc->dict, element->name) == 1) {
        slot = m_byInternedName.emplace(static_cast<const void*>(element->name), std::make_unique<NameSlot>())
                   .first->second.get();
    } else {
        return byString();
    }

    if (!element->ns) {
        if (!slot->withoutNamespace)
            slot->withoutNamespace = byString();
        return slot->withoutNamespace;
    }
    const char* uri = reinterpret_cast<const char*>(element->ns->href);
    if (!uri)
        return byString();
    for (const auto& [name, bucket] : slot->byNamespace)
        if (name == uri)
            return bucket;
    Bucket* bucket = byString();
    if (bucket)
        slot->byNamespace.emplace_back(uri, bucket);
    return bucket;
}

ElementIndex::Bucket* ElementIndex::find(std::string_view localName, const std::string* namespaceName) const
{
    auto found = m_byName.find(expandedName(localName, namespaceName));
    return found == m_byName.end() ? nullptr : found->second.get();
}

const std::vector<xmlNodePtr>& ElementIndex::settled(Bucket& bucket)
{
    if (!bucket.removed.empty()) {
        std::sort(bucket.removed.begin(), bucket.removed.end());
        auto wasRemoved = [&](const xmlNode* node) {
            return std::binary_search(bucket.removed.begin(), bucket.removed.end(), node);
        };
        std::erase_if(bucket.nodes, wasRemoved);
        std::erase_if(bucket.pending, [&](const auto& entry) { return wasRemoved(entry.second); });
        bucket.removed.clear();
        bucket.removed.shrink_to_fit();
    }
    if (!bucket.pending.empty()) {
        std::sort(bucket.pending.begin(), bucket.pending.end());
        std::vector<xmlNodePtr> nodes;
        nodes.reserve(bucket.nodes.size() + bucket.pending.size());
        auto settledNode = bucket.nodes.begin();
        for (const auto& [key, node] : bucket.pending) {
            while (settledNode != bucket.nodes.end() && orderOf(*settledNode) < key)
                nodes.push_back(*settledNode++);
            nodes.push_back(node);
        }
        nodes.insert(nodes.end(), settledNode, bucket.nodes.end());
        bucket.nodes = std::move(nodes);
        bucket.pending.clear();
        bucket.pending.shrink_to_fit();
    }
    return bucket.nodes;
}

const std::vector<xmlNodePtr>& ElementIndex::elements(std::string_view localName, const std::string* namespaceName)
{
    static const std::vector<xmlNodePtr> none;
    Bucket* bucket = find(localName, namespaceName);
    return bucket ? settled(*bucket) : none;
}

std::size_t ElementIndex::countOf(std::string_view localName, const std::string* namespaceName) const
{
    const Bucket* bucket = find(localName, namespaceName);
    if (!bucket)
        return 0;
    return bucket->nodes.size() + bucket->pending.size() - bucket->removed.size();
}

const std::vector<xmlNodePtr>& ElementIndex::comments() { return settled(*m_comments); }

const std::vector<xmlNodePtr>& ElementIndex::processingInstructions() { return settled(*m_instructions); }

void ElementIndex::removing(xmlNodePtr top)
{
    if (m_broken)
        return;
    xmlNodePtr node = top;
    while (node) {
        if (isIndexed(node)) {
            Bucket* bucket = node->type == XML_COMMENT_NODE ? m_comments.get()
                             : node->type == XML_PI_NODE    ? m_instructions.get()
                                                            : bucketFor(node, false);
            if (!bucket || orderOf(node) == 0) {  // a node the index never saw: it no longer knows the tree
                m_broken = true;
                return;
            }
            bucket->removed.push_back(node);
        }
        node = nextInSubtree(node, top);
    }
}

void ElementIndex::appended(xmlNodePtr element)
{
    if (m_broken)
        return;
    xmlNodePtr parent = element->parent;
    // The indexed node before it in document order (an element, comment or processing instruction): the
    // last one below its parent, else the parent. Keys rise through every kind alike.
    std::uint64_t before = 0;
    {
        xmlNodePtr last = parent;
        xmlNodePtr child = element->prev;
        while (true) {
            while (child && !isIndexed(child))
                child = child->prev;
            if (!child)
                break;
            last = child;
            child = child->type == XML_ELEMENT_NODE ? child->last : nullptr;
        }
        before = orderOf(last);
    }
    // The indexed node after it: the first one after its parent's subtree.
    std::uint64_t after = kAfterEverything;
    for (xmlNodePtr up = parent; up && up->type == XML_ELEMENT_NODE; up = up->parent) {
        xmlNodePtr sibling = up->next;
        while (sibling && !isIndexed(sibling))
            sibling = sibling->next;
        if (sibling) {
            after = orderOf(sibling);
            break;
        }
    }
    if ((parent->type == XML_ELEMENT_NODE && before == 0) || after <= before + 1) {
        // No room left here (or a neighbour without a key): number the whole document afresh.
        build();
        return;
    }
    Bucket* bucket = bucketFor(element, true);
    if (!bucket->removed.empty())
        settled(*bucket);  // the element may have the address of a node removed from it
    const std::uint64_t key = before + std::min((after - before) / 2, kAppendStep);
    setOrder(element, key);
    bucket->pending.emplace_back(key, element);
}

}  // namespace xml::select
