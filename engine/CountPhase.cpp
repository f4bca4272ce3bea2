#include "engine/IntegerText.h"
#include "engine/Phases.h"
#include "xml/StatusText.h"

namespace engine {

void runCountPhase(RunContext& run, std::string& report)
{
    forEachRuleSelection(run, Phase::Count, [&](const Rule& rule, const xml::NodeList& targets) {
        if (!rule.defaultText)
            throw std::runtime_error(missingAttributeMessage("Count", "default"));
        const long long actual = static_cast<long long>(targets.size());
        if (actual == readIntegerText(*rule.defaultText, 0))
            return;  // description is not needed then
        if (!rule.description)
            throw std::runtime_error(missingAttributeMessage("Count", "description"));
        // One line per unmet rule, also for a description that holds line breaks.
        report += xml::oneLine(*rule.description) + ": " + std::to_string(actual) + "\r\n";
    });
}

}  // namespace engine
