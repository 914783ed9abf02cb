// GETHelpHandler: "/ktagent/help" answers with a temporary redirection to the help start page
// in the request's language (the "help" folder of the page resources, with the usual language
// fallback). Made per request; one request's thread uses it.
#pragma once

#include "agent/core/requesthandler.h"

class GETHelpHandler : public RequestHandler {
public:
    explicit GETHelpHandler(CEcb* ecb);
    ~GETHelpHandler() override;
    // Status 307 with "Location: /ktagent/<help folder>/Start.htm"; no body.
    int Handle() override;
};
