// The steps after a first step, evaluated as libxml2 collects them (FastPredicate.h).
#include "xml/select/FastPredicate.h"

#include "xml/select/Compiler.h"
#include "xml/select/Evaluator.h"

#include <utility>

namespace xml::select {

// All or nothing: the first step that does not fit gives none for the whole path, and the steps
// compiled up to then go with it.
std::optional<FastPath> FastPath::compile(const std::vector<Step>& steps, std::size_t from, bool firstAsChild,
                                          std::string_view text, xmlDocPtr doc, const Bindings* bindings)
{
    // No step left at `from` gives none, not an empty path that would hand the nodes back
    // unchanged.
    if (from >= steps.size() || !withoutDocumentType(doc))
        return std::nullopt;
    Compiler compiler(doc, bindings, text);
    auto path = std::make_unique<CompiledPath>();
    for (std::size_t i = from; i < steps.size(); ++i) {
        std::optional<CompiledStep> next = compiler.step(steps[i], true);
        if (!next || (next->axis != CompiledAxis::Child && next->axis != CompiledAxis::Attribute))
            return std::nullopt;
        // "x//b[1]" takes the first b of each parent, while descendant::b[1] would take one per x.
        // A first step with `firstAsChild` keeps its own axis, so its predicates do not matter
        // here.
        if (steps[i].afterDoubleSlash && !(i == from && firstAsChild)) {
            // descendant-or-self::node()/child::x becomes the descendant axis only without predicates.
            if (next->axis != CompiledAxis::Child || !next->filters.empty())
                return std::nullopt;
            next->axis = CompiledAxis::Descendant;
        }
        path->steps.push_back(std::move(*next));
    }
    return FastPath(std::move(path));
}

// unique_ptr needs the complete CompiledPath where it deletes one, so these members are defined
// here.
FastPath::FastPath(std::unique_ptr<CompiledPath> steps) : m_steps(std::move(steps)) {}
FastPath::FastPath(FastPath&&) noexcept = default;
FastPath& FastPath::operator=(FastPath&&) noexcept = default;
FastPath::~FastPath() = default;

void FastPath::collect(std::vector<_xmlNode*>& nodes) const { Evaluator().collect(*m_steps, nodes); }

}  // namespace xml::select
