// Stand-in for the web management host's CGI front end: builds a request document, sends it to
// the agent's "socket0" from its own numbered socket and reads the reply (inline or through the
// reply file). One FrontEnd object is one front-end process: use it from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cgifront {

// What a request carries: server variables (CGI variables, "HTTP_" headers) and body blocks.
struct Request {
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> data;
};

// Standard base64 without line breaks.
std::string base64(const std::string& bytes);
// The request document: <request> with base64 <var name="..">..</var> and <data>..</data>.
std::string requestDocument(const Request& request);

// One request datagram: the header (Ipc::MessageHeader: seq 1, last 1, length, 0, flags,
// sockname) + body.
std::string makeDatagram(const std::string& body, std::uint32_t flags, std::uint32_t sockname);

struct Reply {
    std::uint32_t datagramFlags = 0;  // Ipc::kReplyInline or Ipc::kReplyFile
    std::uint32_t prefixFlags = 0;    // Ipc::kPrefixFileHandOver: body is a file to send
    std::string header;               // CGI header text, ending in an empty line
    std::string body;
    std::string replyFile;  // path named by a flags-2 datagram, else empty
    std::string raw;        // the reply datagram as received

    // The code of the "Status:" line, 0 when there is none.
    int status() const;
    // Value of a header line (name compared without regard to case), "" when absent.
    std::string headerValue(const std::string& name) const;
};

class FrontEnd {
public:
    // Binds "socket" + N in socketDir (default: the agent's socket directory under the root)
    // with the first free N from a number derived from the process id. Throws on failure.
    explicit FrontEnd(const std::string& socketDir = "");
    ~FrontEnd();
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    unsigned long number() const { return number_; }
    const std::string& socketDir() const { return dir_; }

    // Sends a document inline, or through the request file "request" + N when viaFile or when
    // it is larger than a datagram's body may be (Ipc::kMaxBody).
    bool send(const std::string& document, bool viaFile = false);
    // Sends any bytes as one datagram to "socket0".
    bool sendDatagram(const std::string& datagram);
    // Waits up to timeoutMs for one reply datagram; false on time-out or a bad reply.
    bool receive(Reply& reply, int timeoutMs);
    // send + receive.
    bool exchange(const std::string& document, Reply& reply, int timeoutMs, bool viaFile = false);
    bool exchange(const Request& request, Reply& reply, int timeoutMs, bool viaFile = false);

    // Why the last call failed.
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    unsigned long number_ = 0;
    std::string dir_;
    std::string path_;
    std::string error_;
};

// The default socket directory: "/opt/qv/ktagent/etc/sm/cache/cgi" under the root.
std::string defaultSocketDir();

}  // namespace cgifront
