#include "agent/inventory/softwarestatus.h"

#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/localcache.h"

TAGSoftwareStatusHandler::TAGSoftwareStatusHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

TAGSoftwareStatusHandler::~TAGSoftwareStatusHandler() = default;

int TAGSoftwareStatusHandler::Handle() { return 1; }

int getSoftwareStatus(TAGSoftwareStatusHandler& handler) {
    // The repository is waited for from the query's arrival. The refresh shares its local build
    // and its exchange with the pages and queries under way; without an answer in time, the
    // status of the catalog cached last stands.
    const inv_handler::ExtensionRequest arrival;
    const std::string value = inv_handler::refresh(handler, arrival).status;
    if (value == "0") return 0;
    if (value == "1") return 1;
    if (value == "2") return 2;
    return 3;
}
