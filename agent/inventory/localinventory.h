// The local inventory document (the host's `softwareInventory` as the host itself knows it,
// built from the component pass), the build shared by the requests that need it at the same
// time, and the retrieval of the whole inventory, local or extended by the repository. All run
// on request worker threads; documents they return belong to the handler passed in and die with
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <xercesc/dom/DOMDocument.hpp>

#include "foundation/ustring.h"

class RequestHandler;
class SmCfg;

namespace inv_handler {

// Builds the local document: the component pass (which holds no inventory lock: its SNMP phase
// has a lock of its own), then under the InventoryLock writes "vertbls.xml", prunes and copies
// the ignore list and sets the snmp-failed and CPLD flags. `model` (may be null) receives the
// server's model text the pass read. Null when no component was collected (nothing logged). A
// caught exception is reported and ends the build: the document comes back as far as it was
// built. Only a failure to take the lock reaches the caller.
xercesc::DOMDocument* getLocalInventoryDOM(RequestHandler& handler, uString* model = nullptr);

// One local build as the requests that share it receive it: the document as written by the DOM
// writer (UTF-8) and the model text its pass read.
struct LocalBuild {
    std::string document;
    uString model;
};

// The local build this request shares; null when no local document was built. A request takes
// the build under way when it arrives (or runs one itself), or, with `fresh`, only one that
// begins after it asked: requests that need the inventory at the same time cost one build. The
// build runs on the thread of the request that starts it (its events carry that request's task
// id); a failure to take the lock reaches every request that shares it.
std::shared_ptr<const LocalBuild> sharedLocalBuild(RequestHandler& handler, bool fresh = false);
// The build's document read into a document owned by `handler`; null when it cannot be read.
xercesc::DOMDocument* localDocument(const LocalBuild& build, RequestHandler& handler);
// Shared local builds begun so far, and requests waiting for one now (for tests).
std::uint64_t localBuildsStarted();
int localBuildsWaiting();

// The whole inventory into `document`, the local build shared and the repository asked with the
// settings as given (its answer not cached, as they may be unsaved): 2 with the extended
// document, 1 with the local one when no repository is configured, 0 when no local document was
// built (event 101, `document` untouched) or the extension failed without an error code, any
// other value the extension's error code (with the local document).
int getInventoryDOM(RequestHandler& handler, xercesc::DOMDocument*& document, SmCfg& settings);

}  // namespace inv_handler
