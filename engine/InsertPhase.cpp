#include "engine/Phases.h"

namespace engine {

int runInsertPhase(RunContext& run)
{
    int inserted = 0;
    forEachRule(run, Phase::Insert, [&](const Rule& rule, xml::Node target) {
        if (rule.attribute) {  // attribute mode, also with an empty name
            // A node without attributes, then a bad name, fail first.
            target.checkAttributeName(*rule.attribute, &run.namespaces);
            if (target.attribute(*rule.attribute, &run.namespaces))
                return;  // an existing attribute keeps its value and is not counted
            if (!rule.value)
                throw std::runtime_error(missingAttributeMessage("Insert", "value"));
            target.setAttribute(*rule.attribute, *rule.value, &run.namespaces);
            ++inserted;
        } else if (rule.node) {  // node mode
            xml::Node element = target.appendElement(*rule.node, &run.namespaces);
            if (rule.value)
                element.appendText(*rule.value);  // an empty value still adds an empty text
            ++inserted;
        }
        // Neither attribute nor node: the rule adds nothing, but its xpath was still evaluated.
    });
    return inserted;
}

}  // namespace engine
