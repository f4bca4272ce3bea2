#include "engine/Phases.h"

namespace engine {

int runRemovePhase(RunContext& run)
{
    int removed = 0;
    forEachRule(run, Phase::Remove, [&](const Rule&, xml::Node target) {
        target.remove();  // fails for a node without parent: an attribute or the document
        ++removed;
    });
    return removed;
}

}  // namespace engine
