/*
 * Serves loopback HTTP connections one at a time on a background thread. serve waits on the
 * listener, reads one request until its head and its Content-Length body are complete, stores a
 * copy under the mutex, and sends whatever the answer function returns before closing the
 * connection. A stop pipe is polled beside every socket wait, so the destructor can wake the
 * thread wherever it blocks. The thread must be joined before the descriptors it polls are closed.
 */
#include "tests/support/answerserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/tempdir.h"

namespace testsupport {

namespace {

// Waits until fd is readable; false when the stop pipe was written first.
bool readable(int fd, int stopFd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        int n = poll(p, 2, -1);
        if (n < 0) continue;
        // The stop end is checked first and never drained. So once the destructor writes its byte,
        // every later wait returns false, even when a connection is readable too.
        if (p[1].revents) return false;
        if (p[0].revents) return true;
    }
}

// The value of the Content-Length line of a request head, 0 without one.
size_t contentLength(const std::string& head) {
    static const char kName[] = "\r\ncontent-length:";
    // The search starts at the first line break, so the request line is never taken for a header.
    // kName begins with the break, so only a name at the start of a line matches, in any case. For
    // "POST / HTTP/1.1\r\nContent-Length: 5\r\n" the match is at 15, and strtoul skips the space
    // and reads 5.
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0)
            return std::strtoul(head.c_str() + at + sizeof kName - 1, nullptr, 10);
    }
    return 0;
}

}  // namespace

AnswerServer::AnswerServer(Answer answer) : answer_(std::move(answer)) {
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listener_ = listenOnLoopback(&port_);
    // The thread starts last, once the pipe, listener and port it reads are set.
    thread_ = std::thread([this] { serve(); });
}

AnswerServer::~AnswerServer() {
    char c = 0;
    (void)!write(stopPipe_[1], &c, 1);
    // Joining before the closes keeps serve from polling or accepting on a descriptor that is
    // already closed or reused.
    thread_.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::string AnswerServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> AnswerServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string AnswerServer::lastRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? std::string() : requests_.back();
}

void AnswerServer::serve() {
    while (readable(listener_, stopPipe_[0])) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept just goes back to waiting on the listener.
        if (fd < 0) continue;
        std::string request;
        size_t headEnd = std::string::npos, need = 0;
        char buf[16384];
        while (readable(fd, stopPipe_[0])) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, n);
            if (headEnd == std::string::npos) {
                // need is the full request length: the head, the four bytes of the blank line, and
                // the body. With headEnd 40 and Content-Length 5, the request is complete at 49
                // bytes.
                headEnd = request.find("\r\n\r\n");
                if (headEnd != std::string::npos)
                    need = headEnd + 4 + contentLength(request.substr(0, headEnd + 2));
            }
            if (headEnd != std::string::npos && request.size() >= need) break;
        }
        // A peer that closes early, or a stop, leaves an incomplete request; it is neither
        // recorded nor answered, only closed.
        if (headEnd != std::string::npos && request.size() >= need) {
            {
                // The request is recorded before the answer is sent, so a test that has its reply
                // already sees the request in requests().
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            const std::string out = answer_(request);
            // send may take only part of the buffer, so the loop resends the rest and gives up on
            // an error. MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE in the test
            // process.
            for (size_t sent = 0; sent < out.size();) {
                ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
            }
        }
        // Shutting the write side first sends the end of the stream, so a client reading to the
        // end finds the answer complete.
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

}  // namespace testsupport
