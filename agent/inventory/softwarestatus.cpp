#include "agent/inventory/softwarestatus.h"

#include "foundation/smcfg.h"

TAGSoftwareStatusHandler::TAGSoftwareStatusHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

TAGSoftwareStatusHandler::~TAGSoftwareStatusHandler() = default;

int TAGSoftwareStatusHandler::Handle() { return 1; }

int getSoftwareStatus(TAGSoftwareStatusHandler&) {
    SmCfg settings(nullptr);
    // The local inventory build and its extension by the repository are not part of the agent
    // yet: without an extended inventory the status is 3.
    return 3;
}
