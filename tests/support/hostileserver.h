// A loopback server for answers no sound server gives, over plain TCP or TLS (the stand-in's
// certificate for 127.0.0.1, so the client's CA check passes). Each connection reads the
// request head and then runs the test's script, which writes the answer piece by piece:
// floods, trickles, lying lengths, cut records. TLS runs over memory buffers, so a script sees
// and may cut the records it sends. Started by the constructor; the destructor stops every
// script (a held or trickling one ends at once) and waits for them. Scripts run on threads of
// their own; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HostileServerOptions {
    bool tls = false;
    // With TLS: the server's handshake bytes leave one at a time with this pause before each
    // (0: at once).
    int handshakePauseMs = 0;
    // The management host's own port, 7443, on a free random 127.x.y.z address (as the login and
    // the repository's addresses need), instead of a port of the system's choice on 127.0.0.1.
    bool managementPort = false;
    // With TLS: the certificate shown, for the server's address and signed by the stand-in's
    // test CA, unless it has expired, comes from another CA or names another host.
    enum class Certificate { kGood, kExpired, kUnknownCa, kWrongName };
    Certificate certificate = Certificate::kGood;
};

class HostileServer {
public:
    // One connection, as the script sees it. Every call returns false once the client has
    // gone or the server stops.
    class Peer {
    public:
        virtual ~Peer() = default;
        // Sends bytes (as one TLS record per 16 KiB with TLS).
        virtual bool send(const std::string& bytes) = 0;
        // Sends bytes a piece at a time with a pause before each piece.
        bool trickle(const std::string& bytes, size_t piece, int pauseMs);
        // Sends bytes in even pieces, one each stepMs, so that the last leaves endMs after the
        // call (never sooner): an answer that ends at a chosen point of a deadline under test.
        bool pace(const std::string& bytes, double endMs, int stepMs);
        // Sends what make(i) gives for i = 0, 1, ... until a send fails.
        void flood(const std::function<std::string(uint64_t)>& make);
        // Waits until the server stops (or pauseMs passed); false when it stopped.
        virtual bool pause(int pauseMs) = 0;
        // TLS only: sends bytes as one record of which only the first half leaves, then the
        // connection closes.
        virtual void sendCutRecord(const std::string& bytes) = 0;
        // TLS only: the close_notify alert (the connection closes when the script returns).
        virtual void closeNotify() = 0;
        // The connection ends with a reset instead of a close, when the script returns.
        virtual void reset() = 0;
        // Reads and drops what the client sends after its request head (the bytes that came
        // with the head count first): bytes in all, up to piece at a time with a pause before
        // each; false when the client has gone or the server stops first.
        bool drain(uint64_t bytes, size_t piece, int pauseMs);
        // The request head as received.
        const std::string& request() const { return request_; }

    protected:
        // Up to size bytes from the client (through TLS with TLS), waiting for them; 0 or less
        // when the client has gone or the server stops.
        virtual long receiveSome(char* buffer, size_t size) = 0;

        std::string request_;
    };
    using Script = std::function<void(Peer&)>;

    using Options = HostileServerOptions;

    explicit HostileServer(Script script, Options options = {});
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    int port() const { return port_; }
    const std::string& address() const { return address_; }
    // "http(s)://<address>:<port><path>"
    std::string url(const std::string& path = "/") const;
    // Bytes sent to clients so far (handshakes included), and TLS handshakes completed.
    uint64_t bytesSent() const { return sent_.load(); }
    int handshakesDone() const { return handshakes_.load(); }

private:
    class Connection;
    void acceptLoop();
    void serve(int socket);

    Script script_;
    Options options_;
    int listener_ = -1;
    std::string address_ = "127.0.0.1";
    int port_ = 0;
    void* tlsContext_ = nullptr;  // SSL_CTX*
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> sent_{0};
    std::atomic<int> handshakes_{0};
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace testsupport
