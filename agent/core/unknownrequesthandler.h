// UnknownRequestHandler: the handler of a request that no registered route serves. It hands
// a static file to the front end, or answers with the not-found page or the not-allowed reply
// of the request's kind, after logging the request. Lives for one request.
#pragma once

#include <string>

#include "agent/core/requesthandler.h"

// The path a request names, as the front end may send it as a file below its page root:
// percent-decoded once, "." segments and repeated "/" dropped, starting with "/". False for a
// path that could leave the page root or name something other than a plain file path: a ".."
// segment, a "%" left after the decoding, a backslash or a control character.
bool pageFilePath(const std::string& requestPath, std::string& filePath);

// True when the page file for filePath (a result of pageFilePath) is a regular file whose real
// path lies inside the page folder ("sm" of the configuration directory); paths of the
// application ("/ktagent/...") lie directly in that folder. handedOver is then that real path.
// False when nothing is there, or a link leads out of the folder: the agent, not the front end,
// decides what may be sent.
bool pageFileServable(const std::string& filePath, std::string& handedOver);

class UnknownRequestHandler : public RequestHandler {
public:
    explicit UnknownRequestHandler(CEcb* ecb);
    ~UnknownRequestHandler() override;

    int Handle() override;

private:
    void SendNotFoundPage();
    void SendNotAllowed();
};
