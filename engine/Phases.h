// The four rule phases and the skeleton they share.
#pragma once

#include "engine/ControlDocument.h"
#include "xml/XmlDocument.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine {

using StatusFunction = std::function<void(const std::string&)>;

// Thrown at a check point when the program is closing during a run.
class RunStopped : public std::runtime_error {
public:
    RunStopped();
};

// A rule whose target refused what the rule asked of it: the document service's reason, the rule named
// after it. Added where the rules are run (forEachRuleSelection), for every phase alike.
class RuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RunContext {
    ControlDocument& control;
    xml::Document& target;
    xml::Namespaces namespaces;                      // the prefixes the rules may use
    const StatusFunction& showStatus;                // never called with the control document lock held
    const std::function<void()>& checkpoint;         // throws RunStopped when the run must stop
    std::vector<std::string>* ruleReport = nullptr;  // when asked for: one line per rule, as the rules ran
};

enum class Phase { Remove, Insert, Replace, Count };

// A rule's attributes as the control document holds them, read under the lock.
struct Rule {
    std::optional<std::string> xpath;
    std::optional<std::string> attribute;
    std::optional<std::string> node;
    std::optional<std::string> value;
    std::optional<std::string> defaultText;
    std::optional<std::string> description;
};

// "Regel Count ohne Attribut "default"" and its siblings.
std::string missingAttributeMessage(const char* ruleName, const char* attribute);

// The skeleton: the phase's rules in document order, progress texts every ten rules, each rule's
// selection on the target. `onSelection` gets the whole selection (Count needs only its size).
void forEachRuleSelection(RunContext& run, Phase phase,
                          const std::function<void(const Rule&, const xml::NodeList&)>& onSelection);
// The same, handing over the selected nodes from the last to the first.
void forEachRule(RunContext& run, Phase phase, const std::function<void(const Rule&, xml::Node)>& onTarget);

// Binds the prefixes of the control file's Namespace elements, then those the target's root element
// declares; the first binding of a prefix holds.
void readNamespaces(RunContext& run);

// The check before the target is loaded: the Namespace elements, then every rule in the order a run takes
// them, with the same skips. Gives the message of the first failure that a run would meet with any target
// (a missing attribute a rule needs, an xpath that is no expression), or none. Failures that depend on
// the target are left to the run. Without a control document there is nothing to check.
std::optional<std::string> firstRuleFault(const xml::Document* control);

// The rule report's lines for a rule whose xpath made the selection `selected`, on the target as the rule
// finds it: "Remove //a: 12", then the paths of the first three nodes, indented, and how many more there
// are. For none "Remove //a: 0 Treffer", then, where matching the names by local name would have selected
// nodes, the namespace that holds them and how to bind a prefix for it; where not, how far the path still
// selects nodes and what is there instead.
std::vector<std::string> ruleReportLines(const RunContext& run, const char* ruleName, const std::string& xpath,
                                         const xml::NodeList& selected);

// Each phase returns its count for the run report.
int runRemovePhase(RunContext& run);
int runInsertPhase(RunContext& run);
int runReplacePhase(RunContext& run);
// Appends one line per unmet Count rule to `report`.
void runCountPhase(RunContext& run, std::string& report);

}  // namespace engine
