// A plain HTTP peer on 127.0.0.1 for tests that need answers the stand-in does not give: each
// request (head, and a body of its Content-Length) is recorded and answered with the bytes a
// function returns for it, then the connection is closed. One thread serves the connections
// one after another; the object may be read from the test's thread while it serves.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class AnswerServer {
public:
    // The whole answer (status line, headers, blank line, body) to one request.
    using Answer = std::function<std::string(const std::string& request)>;

    // answer lives as long as the server; it runs on the server's thread.
    explicit AnswerServer(Answer answer);
    ~AnswerServer();
    AnswerServer(const AnswerServer&) = delete;
    AnswerServer& operator=(const AnswerServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    // Every request received so far, in order.
    std::vector<std::string> requests() const;
    // The last request received ("" before the first).
    std::string lastRequest() const;

private:
    void serve();

    Answer answer_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace testsupport
