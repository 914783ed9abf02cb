// The software status behind the management host's status query: TAGSoftwareStatusHandler is
// the request carrier the query builds on its stack (never registered, never dispatched), and
// getSoftwareStatus reads the installed-software status of the extended inventory on the query's
// own road: the local build (shared with the requests under way) extended by the repository
// with the request document alone, no catalog stamp sent, neither cache file written. The
// repository's answer comes from an exchange begun after the query arrived, waited for no longer
// than the deadline of its arrival; past it, or when the answer is refused, the status of the
// newest catalog read for the repository set: the one cached last, or a later answer to a status
// query's own call (kept in memory). Both run on the request's worker thread.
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
// there is no extended inventory (none by the query's deadline and none read before).
int getSoftwareStatus(TAGSoftwareStatusHandler& handler);
