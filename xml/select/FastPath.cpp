// The steps after a first step, evaluated as libxml2 collects them (FastPredicate.h).
#include "xml/select/FastPredicate.h"

#include "xml/select/Compiler.h"
#include "xml/select/Evaluator.h"

#include <utility>

namespace xml {

using fast::Compiler;
using fast::Path;
using fast::Step;
using fast::Unsupported;
using fast::withoutDocumentType;

std::optional<FastPath> FastPath::compile(const std::vector<xpath::Step>& steps, std::size_t from, bool firstAsChild,
                                          std::string_view text, xmlDocPtr doc, const select::Bindings* bindings)
{
    if (from >= steps.size() || !withoutDocumentType(doc))
        return std::nullopt;
    try {
        Compiler compiler(doc, bindings, text);
        auto path = std::make_unique<Path>();
        for (std::size_t i = from; i < steps.size(); ++i) {
            Step next = compiler.step(steps[i], true);
            if (next.axis != fast::Axis::Child && next.axis != fast::Axis::Attribute)
                throw Unsupported{};
            if (steps[i].afterDoubleSlash && !(i == from && firstAsChild)) {
                // descendant-or-self::node()/child::x becomes the descendant axis only without predicates.
                if (next.axis != fast::Axis::Child || !next.filters.empty())
                    throw Unsupported{};
                next.axis = fast::Axis::Descendant;
            }
            path->steps.push_back(std::move(next));
        }
        return FastPath(std::move(path));
    } catch (const Unsupported&) {
        return std::nullopt;
    }
}

FastPath::FastPath(std::unique_ptr<Path> steps) : m_steps(std::move(steps)) {}
FastPath::FastPath(FastPath&&) noexcept = default;
FastPath& FastPath::operator=(FastPath&&) noexcept = default;
FastPath::~FastPath() = default;

void FastPath::collect(std::vector<_xmlNode*>& nodes) const { fast::Evaluator().collect(*m_steps, nodes); }

}  // namespace xml
