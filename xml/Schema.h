// An XML Schema the output is checked against: read and compiled once, then used by every run, each with
// its own validation. No libxml2 header is included here.
#pragma once

#include "xml/XmlDocument.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

// One place where a document breaks the schema.
struct SchemaViolation {
    std::string path;    // a path that selects the node, as a rule may use it; empty where only the line is known
    int line = 0;        // the line in the checked text, 0 where unknown
    std::string reason;  // why, in German for the common kinds, libxml2's text for the rest
};

struct SchemaCheck {
    std::size_t count = 0;               // the violations found, one per node
    std::vector<SchemaViolation> first;  // the first of them, in the order found, as many as asked for
};

class Schema {
public:
    // Reads the schema file and every file it includes or imports, and compiles it. Read with the care a
    // target gets: only regular files, nothing from the network, no external entity or DTD, libxml2's limits
    // on. xs:include, xs:import and xs:redefine name local files, relative to the document that names them.
    // Throws XmlError naming the schema (as `shownName`), what failed and where.
    static Schema compile(const std::string& path, const std::string& shownName);

    Schema(Schema&&) noexcept;
    Schema& operator=(Schema&&) noexcept;
    ~Schema();

    const std::string& shownName() const;

    // Checks a document held in memory: counts the violations and keeps the first `keep` with their paths,
    // written with the bindings as the rule report writes them. Any thread; each check has its own state.
    SchemaCheck check(const Document& doc, const Namespaces* bindings, std::size_t keep) const;

    class Compiled;

private:
    explicit Schema(std::unique_ptr<Compiled> compiled);
    static _xmlDoc* rawOf(const Document& doc) { return doc.m_doc.get(); }
    std::unique_ptr<Compiled> m_compiled;

    friend class SchemaStream;
};

// Checks XML text as it goes past, piece by piece, without building a tree: for the output as it is
// written, where only whether it is valid matters (a failed check is told in detail by Schema::check).
class SchemaStream {
public:
    explicit SchemaStream(const Schema& schema);
    ~SchemaStream();
    SchemaStream(const SchemaStream&) = delete;
    SchemaStream& operator=(const SchemaStream&) = delete;

    void feed(std::string_view text);
    // The end of the text: whether it is well-formed and valid, with the first violation by its line.
    SchemaCheck finish();

private:
    class State;
    std::unique_ptr<State> m_state;
};

}  // namespace xml
