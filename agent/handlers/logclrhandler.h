// Clearing the event log: GETClrWizHandler shows the clear-log page ("/ktagent/clrlogwiz") or
// sends the saved copy of the log as a download; GETLogClrHandler ("/ktagent/logclr") saves the
// log as a text page when asked, clears it, records who did and shows the clear-log page. Both
// only for the administrator level. Made per request; one request's thread uses each object.
#pragma once

#include "agent/core/requesthandler.h"

class GETClrWizHandler : public RequestHandler {
public:
    explicit GETClrWizHandler(CEcb* ecb);
    // A delegate answering other's request with the parameters it is given.
    explicit GETClrWizHandler(const RequestHandler& other);
    ~GETClrWizHandler() override;
    int Handle() override;
};

class GETLogClrHandler : public RequestHandler {
public:
    explicit GETLogClrHandler(CEcb* ecb);
    ~GETLogClrHandler() override;
    // Clears only for a form POST; any other request gets the clear-log page.
    int Handle() override;
};
