#include "engine/Phases.h"
#include "xml/StatusText.h"

#include <mutex>

namespace engine {

namespace {

const char* const kNoControlDocument = "Keine Steuerdatei geladen";
const char* const kOf = " von ";
const char* const kEllipsis = "...";

struct PhaseTraits {
    const char* ruleList;
    const char* ruleName;
    const char* progressVerb;  // none: the phase shows no progress
    bool skipWithoutValue;
};

PhaseTraits traitsOf(Phase phase)
{
    switch (phase) {
    case Phase::Remove: return {"//Remove/@xpath", "Remove", "Lösche ", false};
    case Phase::Insert: return {"//Insert", "Insert", nullptr, false};
    case Phase::Replace: return {"//Replace", "Replace", "Ersetze ", true};
    case Phase::Count: return {"//Count", "Count", "Zähle ", false};
    }
    return {};
}

Rule readRule(xml::Node ruleNode, Phase phase)
{
    Rule rule;
    if (phase == Phase::Remove) {  // the rule list holds the xpath attributes themselves
        rule.xpath = ruleNode.value();
        return rule;
    }
    rule.xpath = ruleNode.attribute("xpath");
    rule.value = ruleNode.attribute("value");
    if (phase == Phase::Insert) {
        rule.attribute = ruleNode.attribute("attribute");
        rule.node = ruleNode.attribute("node");
    } else if (phase == Phase::Count) {
        rule.defaultText = ruleNode.attribute("default");
        rule.description = ruleNode.attribute("description");
    }
    return rule;
}

// Expressions and names from the control file may hold &#10; and the like: messages show them on one line.
using xml::quoted;

// The control file's Namespace elements, in document order.
void bindControlNamespaces(const xml::Document& control, xml::Namespaces& bindings)
{
    const xml::NodeList declarations = control.selectNodes("//Namespace");
    for (std::size_t i = 0; i < declarations.size(); ++i) {
        const xml::Node declaration = declarations.item(i);
        const std::optional<std::string> prefix = declaration.attribute("prefix");
        const std::optional<std::string> uri = declaration.attribute("uri");
        if (!prefix || !uri)
            throw std::runtime_error(std::string("Element Namespace ohne Attribut ") +
                                     quoted(prefix ? "uri" : "prefix"));
        if (prefix->empty() || prefix->find(':') != std::string::npos || prefix->find(' ') != std::string::npos)
            throw std::runtime_error("Ungültiges Namensraumpräfix: " + quoted(*prefix));
        bindings.bind(*prefix, *uri);
    }
}

}  // namespace

RunStopped::RunStopped() : std::runtime_error(xml::kCancelled) {}

std::string missingAttributeMessage(const char* ruleName, const char* attribute)
{
    return std::string("Regel ") + ruleName + " ohne Attribut " + quoted(attribute);
}

void forEachRuleSelection(RunContext& run, Phase phase,
                          const std::function<void(const Rule&, const xml::NodeList&)>& onSelection)
{
    const PhaseTraits traits = traitsOf(phase);
    std::unique_lock lock(run.control.lock);
    if (!run.control.doc)
        throw std::runtime_error(kNoControlDocument);
    // The list stays valid after the lock is released: a save only touches the Window element.
    const xml::NodeList rules = run.control.doc->selectNodes(traits.ruleList);
    lock.unlock();

    const std::size_t count = rules.size();
    for (std::size_t i = 0; i < count; ++i) {
        run.checkpoint();
        lock.lock();
        const Rule rule = readRule(rules.item(i), phase);
        lock.unlock();

        if (traits.skipWithoutValue && !rule.value)
            continue;
        if (traits.progressVerb && i % 10 == 9)
            run.showStatus(traits.progressVerb + std::to_string(i + 1) + kOf + std::to_string(count) + kEllipsis);
        if (!rule.xpath)
            throw std::runtime_error(missingAttributeMessage(traits.ruleName, "xpath"));

        const xml::NodeList targets = run.target.selectNodes(*rule.xpath, &run.namespaces);
        if (run.ruleReport) {  // before the phase changes the target: a Remove's paths name what it removes
            const std::vector<std::string> lines = ruleReportLines(run, traits.ruleName, *rule.xpath, targets);
            run.ruleReport->insert(run.ruleReport->end(), lines.begin(), lines.end());
        }
        try {
            onSelection(rule, targets);
        } catch (const xml::XmlError& error) {
            // Name the rule whose target refused the operation.
            throw RuleError(std::string(error.what()) + " (Regel " + traits.ruleName + ", xpath " +
                            quoted(*rule.xpath) + ")");
        }
    }
}

void readNamespaces(RunContext& run)
{
    std::unique_lock lock(run.control.lock);
    if (run.control.doc)
        bindControlNamespaces(*run.control.doc, run.namespaces);
    lock.unlock();
    const xml::Namespaces declaredByTarget = run.target.rootNamespaces();
    for (const auto& [prefix, uri] : declaredByTarget.all())
        run.namespaces.bind(prefix, uri);
}

std::optional<std::string> firstRuleFault(const xml::Document* control)
{
    if (!control)
        return std::nullopt;  // the run reports the missing control document itself
    try {
        // Only the control file's prefixes are known yet; the target's root may bind more.
        xml::Namespaces bindings;
        bindControlNamespaces(*control, bindings);
        for (const Phase phase : {Phase::Remove, Phase::Insert, Phase::Replace, Phase::Count}) {
            const PhaseTraits traits = traitsOf(phase);
            const xml::NodeList rules = control->selectNodes(traits.ruleList);
            for (std::size_t i = 0; i < rules.size(); ++i) {
                // As forEachRuleSelection and the phases take each rule, up to its selection.
                const Rule rule = readRule(rules.item(i), phase);
                if (traits.skipWithoutValue && !rule.value)
                    continue;
                if (!rule.xpath)
                    throw std::runtime_error(missingAttributeMessage(traits.ruleName, "xpath"));
                xml::checkExpression(*rule.xpath, &bindings);
                if (phase == Phase::Count && !rule.defaultText)
                    throw std::runtime_error(missingAttributeMessage(traits.ruleName, "default"));
            }
        }
    } catch (const std::exception& error) {
        return error.what();
    }
    return std::nullopt;
}

void forEachRule(RunContext& run, Phase phase, const std::function<void(const Rule&, xml::Node)>& onTarget)
{
    forEachRuleSelection(run, phase, [&](const Rule& rule, const xml::NodeList& targets) {
        // From the last to the first: inner nodes go before the nodes that hold them.
        for (std::size_t n = targets.size(); n-- > 0;) {
            if ((n & 0xFFF) == 0)
                run.checkpoint();
            targets.prefetchBefore(n);
            onTarget(rule, targets.item(n));
        }
    });
}

}  // namespace engine
