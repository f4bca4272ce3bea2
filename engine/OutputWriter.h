// The output stage: save, line pass, output file beside the target.
#pragma once

#include "engine/Phases.h"

#include <string>

namespace engine {

std::string intermediateFileName(const std::string& targetFileName);  // target + "_temp.xml"
std::string outputFileName(const std::string& targetFileName);        // target + "_dorvexed.xml"

// Shows "Speichern...", saves `doc` to the intermediate file, releases it, runs the line pass into the
// output file and deletes the intermediate file. The output file is completed under a temporary name and
// renamed into place, so an earlier output file is never emptied or half-written. On failure nothing
// partial is left behind and the error is thrown.
void writeOutput(xml::Document doc, const std::string& targetFileName, const StatusFunction& showStatus,
                 const std::function<void()>& checkpoint);

}  // namespace engine
