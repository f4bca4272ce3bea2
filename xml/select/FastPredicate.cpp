// Predicates compiled once (Compiler.h) and tested on many nodes (Evaluator.h, FromBelow.h).
#include "xml/select/FastPredicate.h"

#include "xml/select/Compiler.h"
#include "xml/select/Evaluator.h"
#include "xml/select/FromBelow.h"

#include <utility>

namespace xml::select {

struct FastPredicate::Conditions {
    std::vector<Condition> all;
};

std::optional<FastPredicate> FastPredicate::compile(const std::vector<ExprPtr>& predicates, std::string_view text,
                                                    xmlDocPtr doc, const Bindings* bindings)
{
    if (predicates.empty() || !withoutDocumentType(doc))
        return std::nullopt;
    Compiler compiler(doc, bindings, text);
    auto conditions = std::make_unique<Conditions>();
    for (const ExprPtr& predicate : predicates) {
        std::optional<Condition> condition = compiler.predicate(*predicate);
        if (!condition)
            return std::nullopt;
        conditions->all.push_back(std::move(*condition));
    }
    return FastPredicate(std::move(conditions));
}

FastPredicate::FastPredicate(std::unique_ptr<Conditions> conditions) : m_conditions(std::move(conditions)) {}
FastPredicate::FastPredicate(FastPredicate&&) noexcept = default;
FastPredicate& FastPredicate::operator=(FastPredicate&&) noexcept = default;
FastPredicate::~FastPredicate() = default;

std::vector<xmlNodePtr> FastPredicate::filter(const std::vector<xmlNodePtr>& nodes, ElementIndex& index) const
{
    return FromBelow(index).filter(m_conditions->all, nodes);
}

bool FastPredicate::holdsFor(const xmlNode* node) const
{
    Evaluator evaluator;
    for (const Condition& condition : m_conditions->all)
        if (!evaluator.holds(condition, node))
            return false;
    return true;
}

}  // namespace xml::select
