// The control document shared by the window thread and the worker.
#pragma once

#include "xml/Schema.h"
#include "xml/XmlDocument.h"

#include <memory>
#include <mutex>

namespace engine {

struct ControlDocument {
    // The control document lock: guards `doc` between the window-settings save and a running worker.
    // Never held while the worker waits for the window thread.
    std::mutex lock;
    // None while the control file was missing or failed to load.
    std::unique_ptr<xml::Document> doc;
    // The schema the output is checked against, compiled once at start-up (loadSchema); none without a
    // Schema element. Only read by the runs: each check has its own state.
    std::shared_ptr<const xml::Schema> schema;
};

}  // namespace engine
