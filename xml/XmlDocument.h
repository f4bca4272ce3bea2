// The XML document service: a thin RAII layer over libxml2 with exactly the operations the program uses.
// No libxml2 header is included here; callers see standard types only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _xmlDoc;
struct _xmlNode;
struct _xmlXPathObject;

namespace xml {

// A failure of the document service; what() is the message shown after "Fehler: ".
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called between pieces of long work (loading, saving); returns true when the work should stop.
using CancelCheck = std::function<bool()>;
// The message of work stopped on request, by a CancelCheck or between the rules of a run.
inline constexpr char kCancelled[] = "Abgebrochen";

// Prepares the library once for the whole program; call on the main thread before any worker starts.
void initialise();

// Per-thread set-up: the library reports nothing on stderr on this thread while the object lives.
class ThreadSetup {
public:
    ThreadSetup();
    ~ThreadSetup();
    ThreadSetup(const ThreadSetup&) = delete;
    ThreadSetup& operator=(const ThreadSetup&) = delete;
};

// While it lives, selections made on the calling thread keep to its core, where they would otherwise hand
// half of their work to the other one: that core has work of its own meanwhile.
class OneCoreOnly {
public:
    OneCoreOnly();
    ~OneCoreOnly();
    OneCoreOnly(const OneCoreOnly&) = delete;
    OneCoreOnly& operator=(const OneCoreOnly&) = delete;

private:
    bool m_before;
};

enum class NodeKind {
    Element,
    Attribute,
    Text,
    CData,
    EntityReference,
    ProcessingInstruction,
    Comment,
    Document,
    DocumentType,
    Namespace,
    Other,
};

// Prefixes bound to namespace names, for XPath expressions and for the names of new nodes.
// The first binding of a prefix holds; later ones for the same prefix are ignored.
class Namespaces {
public:
    void bind(std::string prefix, std::string uri);
    // The namespace name of a prefix, or none; "xml" is always bound.
    const std::string* find(std::string_view prefix) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return m_bindings; }

private:
    std::vector<std::pair<std::string, std::string>> m_bindings;
};

// A borrowed handle; the document owns the node. One thread at a time per document.
class Node {
public:
    explicit Node(_xmlNode* raw) : m_raw(raw) {}

    NodeKind kind() const;
    std::string name() const;  // the qualified name as written

    // The node's value: an attribute's value or the content of a text, CDATA, comment or processing
    // instruction; empty for every other kind.
    std::string value() const;
    // Sets that value as plain text (no entity references are parsed). Fails for elements, the document
    // and every other kind that has no value of its own.
    void setValue(std::string_view text);

    // The node that holds this one as a child; none for an attribute, a namespace node and the document.
    std::optional<Node> parent() const;

    // Only elements have attributes.
    bool hasAttributes() const { return kind() == NodeKind::Element; }
    // The value of the attribute with this qualified name, or none. With bindings, a name whose prefix
    // they bind means the attribute of that local name in that namespace, whatever prefix it is written with.
    // "xmlns" and "xmlns:p" give the namespace name the element itself declares ("xmlns:xml" is always there).
    std::optional<std::string> attribute(std::string_view name, const Namespaces* bindings = nullptr) const;
    // Sets the attribute so named, creating it after the existing ones when missing; a new attribute whose
    // prefix the bindings bind goes into that namespace, through a declaration in scope where there is one.
    // "xmlns" and "xmlns:p" declare a namespace on the element, and what the declaration reaches (elements
    // written without prefix, or with p) is in that namespace from then on, as the saved file will be read.
    void setAttribute(std::string_view name, std::string_view value, const Namespaces* bindings = nullptr);
    // Fails where setAttribute would fail for the name alone: a node that is no element, no qualified name, a
    // character the document's encoding cannot write, a prefix the bindings do not bind, the reserved prefix
    // "xmlns" declared.
    void checkAttributeName(std::string_view name, const Namespaces* bindings = nullptr) const;

    // Takes the node with its subtree out of the document and frees it. Fails for a node without parent.
    void remove();

    // Appends a new element as last child. An element in no namespace stays in none when the document is
    // read again, also under a parent in a default namespace; one whose prefix the bindings bind goes into
    // that namespace, reusing a declaration in scope (a default one included). Fails when this node cannot
    // take an element.
    Node appendElement(std::string_view name, const Namespaces* bindings = nullptr);
    // Appends a text node (plain text) as last child of this element.
    void appendText(std::string_view text);

    // A path that selects this node and no other, as a rule may use it: "/kunden/kunde[2]/ort",
    // "/kunden/kunde[1]/@id", "/kunden/comment()". A position is given where a sibling matches the same
    // step. A name in a namespace is written with a prefix the bindings bind to it, the node's own first;
    // where none does, by its local name ("*[local-name()='order']"), and an attribute so named also by
    // its namespace where its element has another of that local name. A node of the document type's
    // internal subset has no path: its step and "(in der DTD)" ("comment() (in der DTD)").
    std::string path(const Namespaces* bindings = nullptr) const;

    _xmlNode* raw() const { return m_raw; }
    bool operator==(const Node& other) const { return m_raw == other.m_raw; }

private:
    _xmlNode* m_raw;
};

// The nodes an expression selected, in document order, fixed at the call.
class NodeList {
public:
    struct Free {
        void operator()(_xmlXPathObject* object) const noexcept;
    };
    explicit NodeList(std::unique_ptr<_xmlXPathObject, Free> result);

    std::size_t size() const;
    Node item(std::size_t index) const;
    // For a loop that edits the nodes from the last to the first, at `index`: asks the memory early for the
    // nodes a few places before it and for what an edit reads through them, so that the cache misses of
    // several nodes overlap. Changes nothing; the nodes before `index` must still be in the document.
    void prefetchBefore(std::size_t index) const;

private:
    std::unique_ptr<_xmlXPathObject, Free> m_result;
};

// Compiles the expression as selectNodes with these bindings would, without a document, and throws the
// XmlError that selectNodes would throw for a text that is no expression. A text that uses a prefix the
// bindings leave unbound passes: the document it is evaluated on may bind it, and the evaluation then
// decides. Failures that only an evaluation finds (an unknown function, a result that is no node set) are
// left to it.
void checkExpression(std::string_view expression, const Namespaces* bindings = nullptr);

// The expression with each name test that names elements without a prefix ("order", "child::order",
// "ancestor::order") replaced by what `replace` makes of the name. Names of attributes and namespace nodes,
// prefixed names, "*" and node type tests stay. None when the text is no complete expression or holds no
// such name test.
std::optional<std::string> replaceUnprefixedElementNames(std::string_view expression,
                                                         const std::function<std::string(std::string_view)>& replace);

// What an expression would select if its unprefixed element names were matched by local name alone, in
// any namespace.
struct LocalNameMatch {
    std::size_t count = 0;
    // The namespace names of the selected elements, or of the elements that hold the selected attributes
    // and texts, each once, in document order of their first node.
    std::vector<std::string> namespaceNames;
};

// Where a path that selects nothing stops selecting: its longest leading part that still selects nodes,
// and what the next step or predicate finds there instead of what it looks for.
struct SelectionMiss {
    std::string matched;           // that leading part as written; "/" for the document node
    std::size_t matchedCount = 0;  // the nodes it selects
    std::string missing;           // the name the next step or predicate looks for, as written, without "@"
    bool attributes = false;       // it looks for an attribute: `missing` and the names in `present` are such
    bool descendants = false;      // it looks below the matched nodes at every depth, not only at their children
    // Without values, no node of that name is there, and `present` holds the names there are instead,
    // nearest in spelling first. With values, a predicate compares such nodes with a value none of them
    // holds, and `present` holds their values, most frequent first.
    bool values = false;
    std::vector<std::string> present;
    bool morePresent = false;  // there are more names or values than `present` holds
};

class Document {
public:
    // Reads a file. With preserveWhiteSpace the text nodes of white space alone stay (the file's layout
    // is saved back unchanged); without it they are dropped, except under xml:space="preserve".
    // Nothing is fetched from outside: no DTD, no external entity, no network. Only a regular file is
    // read: a FIFO or device of that name is refused at once, never waited on.
    static Document load(const std::string& path, bool preserveWhiteSpace, const CancelCheck& cancelled = {});
    // The same from text in memory.
    static Document parse(std::string_view text, bool preserveWhiteSpace);

    // Frees the document with the marks the program keeps in its _private field (the element index
    // among them).
    struct Free {
        void operator()(_xmlDoc* doc) const noexcept;
    };

    Document(Document&& other) noexcept = default;
    Document& operator=(Document&& other) noexcept = default;
    ~Document() = default;

    // All nodes the expression selects, the document node being the context. An expression whose
    // result is no node set (a number, text or truth value) is a failure.
    // The bindings make the expression's prefixes known; a prefix nothing binds is a failure naming it.
    // Expressions that start with "//name", "//comment()" and their kin go through an index of the
    // elements by name that the first such selection builds and the editing functions of Node keep up to
    // date (IndexedSelect.h); others are evaluated in a form libxml2 walks faster (XPathRewrite.h). The
    // nodes are the same in the same order. The index keeps its marks in the nodes' _private fields.
    NodeList selectNodes(std::string_view expression, const Namespaces* bindings = nullptr) const;
    // The expression evaluated exactly as written.
    NodeList selectNodesAsWritten(std::string_view expression, const Namespaces* bindings = nullptr) const;
    // What the expression would select with its element names matched by local name; none when it has no
    // unprefixed element name, or that form selects nothing or fails.
    std::optional<LocalNameMatch> matchByLocalName(std::string_view expression,
                                                   const Namespaces* bindings = nullptr) const;
    // Why an expression that selects nothing here does so, for a location path whose leading steps go down
    // the child, descendant and attribute axes: where it stops selecting, and for a step or a simple
    // predicate ("@a", "name", "@a='v'", "name='v'") what is there instead. None for any other form. Only
    // for an expression that selectNodes found to select nothing with these bindings. `present` holds at
    // most `maxPresent` entries. Bounded on large documents: a few leading parts of the path are selected,
    // and only so many names or values gathered.
    std::optional<SelectionMiss> diagnoseMiss(std::string_view expression, const Namespaces* bindings,
                                              std::size_t maxPresent) const;
    // The first selected node in document order, or none.
    std::optional<Node> selectOne(std::string_view expression) const;

    // The prefixed namespace declarations of the root element, in document order.
    Namespaces rootNamespaces() const;

    Node documentNode() const;
    std::optional<Node> documentElement() const;

    // Writes the whole document as indented text to the file, replacing it at once (files::replaceFile). The
    // encoding is the one the document declares, UTF-8 when it declares none or a 16-bit one (the output
    // needs a byte encoding).
    void save(const std::string& path, const CancelCheck& cancelled = {}) const;
    // The same text into a file the caller has opened; `path` is what a failure's message names. Other
    // threads may read the document meanwhile (select, count): the save changes nothing in it, except that
    // namespace names holding "<", "&", a quote or a line break stand escaped while it writes, and before
    // it changes the first of them it calls `beforeChangingTree`, which waits for those readers to finish.
    void writeTo(int fd, const std::string& path, const CancelCheck& cancelled = {},
                 const std::function<void()>& beforeChangingTree = {}) const;
    // The same text as save writes, in memory.
    std::string toText() const;

private:
    friend class Schema;  // checks the tree itself
    explicit Document(std::unique_ptr<_xmlDoc, Free> doc);
    // Messages name `expression`, as the user wrote it; `evaluated` is what libxml2 gets.
    std::unique_ptr<_xmlXPathObject, NodeList::Free> evaluate(std::string_view expression, const std::string& evaluated,
                                                              const Namespaces* bindings) const;
    std::unique_ptr<_xmlDoc, Free> m_doc;
};

}  // namespace xml
