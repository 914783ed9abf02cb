#include "agent/inventory/softwarestatus.h"

#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/localinventory.h"
#include "agent/inventory/sharedrun.h"
#include "foundation/smcfg.h"
#include "foundation/xpath.h"

TAGSoftwareStatusHandler::TAGSoftwareStatusHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

TAGSoftwareStatusHandler::~TAGSoftwareStatusHandler() = default;

int TAGSoftwareStatusHandler::Handle() { return 1; }

namespace {

constexpr int kNoStatus = 3;

int buildSoftwareStatus(TAGSoftwareStatusHandler& handler, inv_handler::Deadline deadline) {
    SmCfg settings(nullptr);
    xercesc::DOMDocument* local = inv_handler::getLocalInventoryDOM(handler);
    xercesc::DOMDocument* extended = local
                                         ? inv_handler::getExtendedInventoryDOM(
                                               local, handler, settings, nullptr, nullptr, deadline)
                                         : nullptr;
    if (!extended) return kNoStatus;
    const std::string value = getXPathValue(
        extended, "/softwareInventory/installedSoftware/status/@value", uString(), "/");
    if (value == "0") return 0;
    if (value == "1") return 1;
    if (value == "2") return 2;
    return kNoStatus;
}

// Queries that come in while a rebuild runs share the next one (which still begins after
// them) instead of each queueing a rebuild of its own behind the inventory lock; each waits
// until the deadline of its arrival, and answers "no status" past it.
SharedRun& statusRebuilds() {
    static SharedRun* runs = new SharedRun;  // lives for the whole process
    return *runs;
}

}  // namespace

int getSoftwareStatus(TAGSoftwareStatusHandler& handler) {
    const inv_handler::Deadline deadline = inv_handler::repositoryDeadline();
    return statusRebuilds().run(
        [&handler, deadline] { return buildSoftwareStatus(handler, deadline); }, deadline,
        kNoStatus);
}
