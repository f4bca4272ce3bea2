#include "engine/Phases.h"

namespace engine {

int runReplacePhase(RunContext& run)
{
    int replaced = 0;
    // Rules without value are skipped by the skeleton.
    forEachRule(run, Phase::Replace, [&](const Rule& rule, xml::Node target) {
        target.setValue(*rule.value);
        ++replaced;  // also where the node already had that value
    });
    return replaced;
}

}  // namespace engine
