// The event log pages: GETLogHandler shows the log a page at a time, one task's entries or one
// entry ("/ktagent/log"); POSTLogWizHandler stores the log options form ("/ktagent/logopts")
// and answers with the log preferences page. Made per request (or on another handler's stack
// to show a task's log); one request's thread uses each object.
#pragma once

#include "agent/core/requesthandler.h"

class GETLogHandler : public RequestHandler {
public:
    explicit GETLogHandler(CEcb* ecb);
    // A delegate answering other's request with the parameters it is given.
    explicit GETLogHandler(const RequestHandler& other);
    ~GETLogHandler() override;
    int Handle() override;
};

class POSTLogWizHandler : public RequestHandler {
public:
    explicit POSTLogWizHandler(CEcb* ecb);
    ~POSTLogWizHandler() override;
    int Handle() override;
};
