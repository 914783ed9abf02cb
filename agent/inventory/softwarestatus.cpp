#include "agent/inventory/softwarestatus.h"

#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/localinventory.h"
#include "foundation/smcfg.h"
#include "foundation/xpath.h"

TAGSoftwareStatusHandler::TAGSoftwareStatusHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

TAGSoftwareStatusHandler::~TAGSoftwareStatusHandler() = default;

int TAGSoftwareStatusHandler::Handle() { return 1; }

int getSoftwareStatus(TAGSoftwareStatusHandler& handler) {
    SmCfg settings(nullptr);
    xercesc::DOMDocument* local = inv_handler::getLocalInventoryDOM(handler);
    xercesc::DOMDocument* extended =
        local ? inv_handler::getExtendedInventoryDOM(local, handler, settings, nullptr, nullptr)
              : nullptr;
    if (!extended) return 3;
    const std::string value = getXPathValue(
        extended, "/softwareInventory/installedSoftware/status/@value", uString(), "/");
    if (value == "0") return 0;
    if (value == "1") return 1;
    if (value == "2") return 2;
    return 3;
}
