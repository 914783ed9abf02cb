// One request of the CGI front end as the extension interface sees it: the request document is
// read into server variables and body blocks, an emulated control block is filled from them, the
// registered extension procedure is called, and what it answers through the callbacks (status,
// header lines, body or a file to send) becomes the reply. Used by one worker thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/extensionblock.h"
#include "agent/core/requestbudget.h"
#include "foundation/smartptr.h"

namespace CgiObel {

// Kinds of a RequestPart.
constexpr std::int32_t kPartNone = 0;  // nothing yet, or a body written through WriteClient
constexpr std::int32_t kPartFile = 2;  // a file path for the front end to send

struct RequestPart {
    std::int32_t kind = kPartNone;
    byteBufSmartPtr_t data;
};

// Names compared without regard to case, in strcasecmp order.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Whether the head of a request document (its first bytes) shows that the caller has rights: the
// rights variable, as the last of its name among the variables that end within the head, grants
// reading or writing on some privilege. Safe from any thread.
bool headShowsRights(std::string_view head);

class HttpRequest {
public:
    // A new request object on which Parse has run, holding the request's charge on the budget
    // of work before the rights until its rights are accepted (SSF_RIGHTS_ACCEPTED) or it goes.
    // Requests are parsed concurrently.
    static smartPtr<HttpRequest, 0> Create(const std::string& text,
                                           RequestCharge charge = RequestCharge());

    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Reads the request document and fills the control block. A document that is not
    // well-formed leaves the request without variables and body; memory that runs out while it
    // is read throws (std::bad_alloc or the parser's OutOfMemoryException).
    void Parse(const std::string& text);
    // Calls the registered extension procedure; with none the status is "503" and 1 returned.
    std::uint32_t CallExtension();

    // "Status: " line, one line per response header, and an empty line.
    std::string GetResponseHeaderText() const;
    // The body written, or the path handed over (without NUL); "" when none.
    std::string GetResponseBody() const;
    std::int32_t GetResponseKind() const { return response_.kind; }

    _EXTENSION_CONTROL_BLOCK& controlBlock() { return ecb_; }

private:
    HttpRequest();

    static HttpRequest* from(HCONN conn);
    static bool GetServerVariable(HCONN conn, const char* name, void* buffer, std::uint32_t* size);
    static bool WriteClient(HCONN conn, const void* buffer, std::uint32_t* size,
                            std::uint32_t reserved);
    static bool ReadClient(HCONN conn, void* buffer, std::uint32_t* size);
    static bool ServerSupportFunction(HCONN conn, std::uint32_t request, void* buffer,
                                      std::uint32_t* size, void* dataType);

    void readDocument(const std::string& text);
    void fillControlBlock();
    const std::string* variable(const std::string& name) const;
    void setResponseHeaders(const char* status, const char* headerText);
    std::uint32_t rightsOf(const char* privilege);

    _EXTENSION_CONTROL_BLOCK ecb_;
    std::map<std::string, std::string, NoCaseLess> serverVariables_;
    std::vector<std::string> bodyBlocks_;  // the request body's blocks, decoded
    std::map<std::string, std::string, NoCaseLess> responseHeaders_;
    std::string status_;
    RequestPart response_;
    std::map<std::string, std::int32_t, NoCaseLess> rights_;
    bool parsed_ = false;
    RequestCharge charge_;
};

}  // namespace CgiObel

// Stateless; runs one request for the datagram server's worker.
class CgiRequestProcessor {
public:
    // Header text, body and reply flags (bit 0: the body is a file path) of the answer to one
    // request document, which is let go of once it is read; the request holds its charge on the
    // budget of work before the rights until its rights are accepted. An extension that answered
    // nothing at all gives status 500, never an empty reply.
    void processCgiRequest(std::string&& text, std::string& header, std::string& body,
                           std::uint32_t& flags, RequestCharge charge = RequestCharge());
};
