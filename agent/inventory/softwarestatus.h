// The software status behind the management host's status query: TAGSoftwareStatusHandler is
// the request carrier the query builds on its stack (never registered, never dispatched), and
// getSoftwareStatus reads the installed-software status of the extended inventory, rebuilt for
// the query; queries that arrive while a rebuild runs share the next one, and none waits for
// the repository past the deadline of its arrival. Both run on the request's worker thread.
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
// there is no extended inventory (none by the query's deadline included).
int getSoftwareStatus(TAGSoftwareStatusHandler& handler);
