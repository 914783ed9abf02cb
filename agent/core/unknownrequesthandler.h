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

// False when the page file the front end would send for filePath (a result of pageFilePath)
// exists (a link too) and its real path does not lie inside the page folder ("sm" of the
// configuration directory); paths of the application ("/ktagent/...") lie directly in that
// folder. When true, handedOver is the path to hand over: that real path, or filePath itself
// when it names nothing there (left to the front end).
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
