// GETMsgHandler: the message page. It shows one text of the message table with its arguments,
// an optional link, detail text and redirection parameters, rendered through "msg.xsl". Served
// at "/ktagent/msg" from the query, and made through that route by the handler services (sharing
// another handler's request) for that handler's message and error replies. One request's thread
// uses it.
#pragma once

#include "agent/core/dispatchconst.h"  // MsgPage: the page's parameter names
#include "agent/core/requesthandler.h"

class GETMsgHandler : public RequestHandler {
public:
    explicit GETMsgHandler(CEcb* ecb);
    ~GETMsgHandler() override;

    // Renders and sends the page; falls back to message 971, then to a fixed text.
    int Handle() override;
};
