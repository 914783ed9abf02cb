// The agent's frame page and its navigation header: page templates "dtxFrame.xml" and
// "nav.xml" rendered through "dtxFrame.xsl" and "dtxnav.xsl" in the request's language. Made
// per request; one request's thread uses each object.
#pragma once

#include "agent/core/requesthandler.h"

// The frame page, at "/cgi-bin/ktagent/cgi" and "/ktagent".
class GETNavUIHandler : public RequestHandler {
public:
    explicit GETNavUIHandler(CEcb* ecb);
    ~GETNavUIHandler() override;
    int Handle() override;
};

// The header frame: host name, user level, operator links and the lite repository's links.
class GETNavHeaderHandler : public RequestHandler {
public:
    explicit GETNavHeaderHandler(CEcb* ecb);
    ~GETNavHeaderHandler() override;
    int Handle() override;
};
