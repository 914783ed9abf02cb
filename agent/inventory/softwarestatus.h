// The software status behind the management host's status query: TAGSoftwareStatusHandler is
// the request carrier the query builds on its stack (never registered, never dispatched), and
// getSoftwareStatus reads the installed-software status of the extended inventory, refreshed for
// the query as the inventory page refreshes it: the local build shared with the requests under
// way, the repository's answer from an exchange begun after the query arrived, waited for no
// longer than the deadline of its arrival, and past it the status of the catalog cached last.
// Both run on the request's worker thread.
#pragma once

#include "agent/core/requesthandler.h"

class TAGSoftwareStatusHandler : public RequestHandler {
public:
    explicit TAGSoftwareStatusHandler(CEcb* ecb);
    ~TAGSoftwareStatusHandler() override;

    // Does nothing; returns 1.
    int Handle() override;
};

// 0, 1 or 2: the extended inventory's installedSoftware status value; 3 otherwise, also when
// there is no extended inventory (none by the query's deadline and none cached before).
int getSoftwareStatus(TAGSoftwareStatusHandler& handler);
