// UnknownRequestHandler: the handler of a request that no registered route serves. It hands
// a static file to the front end, or answers with the not-found page or the not-allowed reply
// of the request's kind, after logging the request. Lives for one request.
#pragma once

#include "agent/core/requesthandler.h"

class UnknownRequestHandler : public RequestHandler {
public:
    explicit UnknownRequestHandler(CEcb* ecb);
    ~UnknownRequestHandler() override;

    int Handle() override;

private:
    void SendNotFoundPage();
    void SendNotAllowed();
};
