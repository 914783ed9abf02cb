// GETMsgHandler: the message page. It shows one text of the message table with its arguments,
// an optional link, detail text and redirection parameters, rendered through "msg.xsl". Served
// at "/ktagent/msg" from the query, and built on another handler's stack (sharing its request)
// for that handler's message and error replies. One request's thread uses it.
#pragma once

#include "agent/core/requesthandler.h"

// Parameter names of the message page, shared with the functions that delegate to it.
namespace MsgPage {
constexpr char kMessageId[] = "messageId";
constexpr char kLinkHref[] = "linkHref";
constexpr char kDetailInfo[] = "detailInfo";
constexpr char kRedirParams[] = "redirParams";
}  // namespace MsgPage

class GETMsgHandler : public RequestHandler {
public:
    explicit GETMsgHandler(CEcb* ecb);
    // A delegate that answers other's request.
    explicit GETMsgHandler(const RequestHandler& other);
    ~GETMsgHandler() override;

    // Renders and sends the page; falls back to message 971, then to a fixed text.
    int Handle() override;
};
