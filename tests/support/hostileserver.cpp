#include "tests/support/hostileserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace testsupport {

namespace {

// Also the socket send and receive timeout, so a stop is seen within about one slice even while a
// client is silent.
constexpr int kSliceMs = 10;               // how often a wait looks at the stop flag
// Past this, readRequest stops reading and the script runs with the head it has.
constexpr size_t kMaxRequestHead = 65536;  // a longer request is not read further
// 16 KiB is the largest plaintext a TLS record carries, so each SSL_write of at most this many
// bytes makes one record.
constexpr size_t kTlsRecordPayload = 16384;

using Certificate = HostileServerOptions::Certificate;

// Opens the file and applies the given PEM reader; the caller owns and frees the result. A missing
// or unreadable file throws, naming the path.
template <class T>
T* readPem(const std::string& path, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* f = std::fopen(path.c_str(), "r");
    T* out = f ? read(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    if (!out) throw std::runtime_error("hostile server: cannot read " + path);
    return out;
}

// A leaf certificate for the stand-in's server key, made now: named `name`, signed by the CA
// of the stand-in's files named caPrefix, valid from a day ago for ten years or, expired, until
// an hour ago.
X509* makeLeaf(EVP_PKEY* key, const std::string& name, const std::string& caPrefix, bool expired) {
    // The CA certificate and key come from the files caPrefix.pem and caPrefix.key; both are freed
    // before returning, whether or not signing worked.
    const std::string certs = MgmtHost::certsDir();
    X509* ca = readPem<X509>(certs + "/" + caPrefix + ".pem", PEM_read_X509);
    EVP_PKEY* caKey = readPem<EVP_PKEY>(certs + "/" + caPrefix + ".key", PEM_read_PrivateKey);
    X509* leaf = X509_new();
    // Seeded with the current time and raised for each leaf, so two leaves made in one run get
    // different serial numbers.
    static std::atomic<long> serial{std::time(nullptr)};
    // The chain stops at the first step that fails. Version 2 is the zero-based value for an X.509
    // v3 certificate. A failure frees the half-made leaf and throws.
    bool made = leaf && X509_set_version(leaf, 2) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(leaf), ++serial) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(leaf), -86400) &&
                X509_gmtime_adj(X509_getm_notAfter(leaf), expired ? -3600 : 3650L * 86400) &&
                X509_set_pubkey(leaf, key) == 1 &&
                X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf), "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                                           -1, 0) == 1 &&
                X509_set_issuer_name(leaf, X509_get_subject_name(ca)) == 1 &&
                X509_sign(leaf, caKey, EVP_sha256()) > 0;
    X509_free(ca);
    EVP_PKEY_free(caKey);
    if (!made) {
        X509_free(leaf);
        throw std::runtime_error("hostile server: cannot make a certificate for " + name);
    }
    return leaf;
}

SSL_CTX* serverContext(const std::string& address, Certificate certificate) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const std::string certs = MgmtHost::certsDir();
    if (!ctx) throw std::runtime_error("hostile server: no TLS context");
    if (address == "127.0.0.1" && certificate == Certificate::kGood) {
        if (SSL_CTX_use_certificate_chain_file(ctx, (certs + "/leaf-127.0.0.1.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (certs + "/server.key").c_str(), SSL_FILETYPE_PEM) !=
                1)
            throw std::runtime_error("hostile server: no TLS context from " + certs);
        return ctx;
    }
    EVP_PKEY* key = readPem<EVP_PKEY>(certs + "/server.key", PEM_read_PrivateKey);
    X509* leaf =
        makeLeaf(key, certificate == Certificate::kWrongName ? "wrong.name.invalid" : address,
                 certificate == Certificate::kUnknownCa ? "rogueca" : "ca",
                 certificate == Certificate::kExpired);
    const bool used =
        SSL_CTX_use_certificate(ctx, leaf) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The leaf and key are freed on both paths; failure then throws, naming the address.
    X509_free(leaf);
    EVP_PKEY_free(key);
    if (!used) throw std::runtime_error("hostile server: no TLS context for " + address);
    return ctx;
}

// A socket listening on the management host's port of a free random 127.x.y.z address.
int listenOnManagementPort(std::string* address) {
    // The fixed port the management host uses; only the address varies between tries.
    constexpr int kManagementPort = 7443;
    std::mt19937 random(std::random_device{}());
    // Up to 200 random addresses. The second and last octets run 1..254 and the third 0..255, so a
    // try can give 127.12.0.200.
    for (int i = 0; i < 200; ++i) {
        const uint32_t host = (127u << 24) | ((1 + random() % 254) << 16) |
                              ((random() % 256) << 8) | (1 + random() % 254);
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without a socket no later try can work, so the loop ends and the call throws.
        if (s < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kManagementPort);
        a.sin_addr.s_addr = htonl(host);
        // A bind that fails, such as on an address already in use, closes that socket and tries
        // another address.
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 16) == 0) {
            char text[INET_ADDRSTRLEN];
            *address = inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            return s;
        }
        ::close(s);
    }
    throw std::runtime_error("hostile server: no free address for the management port");
}

}  // namespace

// Pieces are cut at `piece` bytes and substr clips the last one, so 10 bytes with piece 4 leave as
// 4, 4 and 2, each after its pause. It stops at the first failed pause or send.
bool HostileServer::Peer::trickle(const std::string& bytes, size_t piece, int pauseMs) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!pause(pauseMs) || !send(bytes.substr(at, piece))) return false;
    }
    return true;
}

// Step i is due at start + endMs*i/steps and sends the prefix up to size*i/steps. With endMs 100
// and stepMs 30 there are 3 steps, due at 33, 66 and 100 ms, and 10 bytes go out as 3, 3 and 4.
// Each wait is measured from the clock now, so a late step does not push later ones back. A step
// already overdue sends without pausing.
bool HostileServer::Peer::pace(const std::string& bytes, double endMs, int stepMs) {
    const auto start = std::chrono::steady_clock::now();
    const int steps = std::max(1, static_cast<int>(endMs / stepMs));
    size_t sent = 0;
    for (int i = 1; i <= steps; ++i) {
        const auto due = start + std::chrono::milliseconds(static_cast<long>(endMs * i / steps));
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            due - std::chrono::steady_clock::now());
        if (wait.count() > 0 && !pause(static_cast<int>(wait.count()))) return false;
        const size_t upTo = bytes.size() * static_cast<size_t>(i) / steps;
        if (!send(bytes.substr(sent, upTo - sent))) return false;
        sent = upTo;
    }
    return true;
}

// Body bytes already read along with the head count toward `bytes`. With 100 such bytes, bytes
// 1000 and piece 256, it then reads 256, 256, 256 and 132. A head without a blank line counts as
// 0.
bool HostileServer::Peer::drain(uint64_t bytes, size_t piece, int pauseMs) {
    const size_t headEnd = request_.find("\r\n\r\n");
    uint64_t got = headEnd == std::string::npos ? 0 : request_.size() - (headEnd + 4);
    std::vector<char> buffer(piece);
    while (got < bytes) {
        if (!pause(pauseMs)) return false;
        size_t want = static_cast<size_t>(std::min<uint64_t>(piece, bytes - got));
        // receiveSome may return fewer bytes than asked, so this keeps reading until the piece is
        // complete.
        while (want > 0) {
            const long n = receiveSome(buffer.data(), want);
            if (n <= 0) return false;
            want -= static_cast<size_t>(n);
            got += static_cast<uint64_t>(n);
        }
    }
    return true;
}

// make is called with 0, 1, 2, and so on, with no pause. The loop ends only when send fails,
// because the client has gone, the connection was closed by the script, or the server is stopping.
void HostileServer::Peer::flood(const std::function<std::string(uint64_t)>& make) {
    for (uint64_t i = 0; send(make(i)); ++i) {
    }
}

// A connection: the socket, and with TLS the engine between two memory buffers.
class HostileServer::Connection : public HostileServer::Peer {
public:
    // The 10 ms timeouts make recv and send return EAGAIN, so receive and sendRaw recheck
    // stopping_ each slice instead of blocking.
    Connection(HostileServer& server, int socket) : server_(server), socket_(socket) {
        timeval slice = {0, kSliceMs * 1000};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    }
    // SSL_free also frees both memory buffers. After reset(), close sends a reset instead of an
    // orderly close.
    ~Connection() override {
        if (tls_) SSL_free(tls_);
        ::close(socket_);
    }

    // Output is flushed before rc is checked, so the server's last handshake flight leaves before
    // success is returned. handshakePauseMs makes flush send those bytes one at a time. Only a
    // want-read error leads to more input from the socket; any other error, or a client that has
    // gone, fails the handshake.
    bool handshake(SSL_CTX* ctx, int pauseMs) {
        tls_ = SSL_new(ctx);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(tls_, in_, out_);
        SSL_set_accept_state(tls_);
        for (;;) {
            int rc = SSL_do_handshake(tls_);
            if (!flush(pauseMs)) return false;
            if (rc == 1) return true;
            if (SSL_get_error(tls_, rc) != SSL_ERROR_WANT_READ || !fill()) return false;
        }
    }

    // Reads the request head (up to its blank line).
    bool readRequest() {
        // Returns false only when the client goes, the server stops, or TLS fails; request_ may
        // end up holding body bytes that came after the head.
        char buf[4096];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            if (request_.size() > kMaxRequestHead) return true;
            if (!tls_) {
                long n = receive(buf, sizeof buf);
                if (n <= 0) return false;
                request_.append(buf, n);
                continue;
            }
            size_t got = 0;
            int rc = SSL_read_ex(tls_, buf, sizeof buf, &got);
            if (rc == 1) {
                request_.append(buf, got);
            } else if (SSL_get_error(tls_, rc) != SSL_ERROR_WANT_READ || !flush(0) || !fill()) {
                return false;
            }
        }
        return true;
    }

    // After a cut record, close_notify or reset, closed_ makes every send fail. With TLS, each
    // chunk of up to 16 KiB becomes one record and is flushed at once.
    bool send(const std::string& bytes) override {
        if (closed_) return false;
        if (!tls_) return sendRaw(bytes.data(), bytes.size());
        for (size_t at = 0; at < bytes.size(); at += kTlsRecordPayload) {
            const size_t n = std::min(kTlsRecordPayload, bytes.size() - at);
            if (SSL_write(tls_, bytes.data() + at, static_cast<int>(n)) <= 0 || !flush(0))
                return false;
        }
        return true;
    }

    // Sleeps in slices of at most 10 ms so a stop ends the wait early. A pause of 0 skips the loop
    // and only reports whether the server is stopping.
    bool pause(int pauseMs) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
        while (std::chrono::steady_clock::now() < until) {
            if (server_.stopping_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pauseMs, kSliceMs)));
        }
        return !server_.stopping_;
    }

    // The whole record is encrypted into the output buffer, but only its first half goes to the
    // socket. The rest is never sent, and closed_ blocks any further sends.
    void sendCutRecord(const std::string& bytes) override {
        if (!tls_ || closed_ || SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) <= 0)
            return;
        std::string record = pending();
        sendRaw(record.data(), record.size() / 2);
        closed_ = true;
    }

    // SSL_shutdown writes the alert into the output buffer, and flush puts it on the wire.
    void closeNotify() override {
        if (!tls_ || closed_) return;
        SSL_shutdown(tls_);
        flush(0);
        closed_ = true;
    }

    // Linger on with a zero timeout makes the later close in the destructor abort the connection
    // with a reset.
    void reset() override {
        const linger abortive = {1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        closed_ = true;
    }

protected:
    // The TLS path loops like readRequest, flushing and then filling on each want-read, until the
    // engine yields data or the connection fails.
    long receiveSome(char* buffer, size_t size) override {
        if (closed_) return -1;
        if (!tls_) return receive(buffer, size);
        for (;;) {
            size_t got = 0;
            const int rc = SSL_read_ex(tls_, buffer, size, &got);
            if (rc == 1) return static_cast<long>(got);
            if (SSL_get_error(tls_, rc) != SSL_ERROR_WANT_READ || !flush(0) || !fill()) return -1;
        }
    }

private:
    // What the TLS engine has written and not yet sent.
    std::string pending() {
        // Drains everything the engine has written so far, so each call returns only bytes not yet
        // taken.
        std::string out;
        char buf[4096];
        int n;
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0) out.append(buf, n);
        return out;
    }

    // With a positive pause, each byte waits its own pause, which spreads the handshake out byte
    // by byte.
    bool flush(int pauseMs) {
        const std::string out = pending();
        if (pauseMs <= 0) return sendRaw(out.data(), out.size());
        for (char c : out)
            if (!pause(pauseMs) || !sendRaw(&c, 1)) return false;
        return true;
    }

    // Feeds the TLS engine what the client sent.
    bool fill() {
        // One receive per call; 0 (the client closed), an error or a stop makes it false.
        char buf[4096];
        long n = receive(buf, sizeof buf);
        return n > 0 && BIO_write(in_, buf, static_cast<int>(n)) == n;
    }

    // Returns 0 when the client closes in order. A timeout or interrupt retries until data arrives
    // or the server stops, which returns -1.
    long receive(char* buf, size_t size) {
        for (;;) {
            ssize_t n = ::recv(socket_, buf, size, 0);
            if (n >= 0) return n;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            if (server_.stopping_) return -1;
        }
    }

    // Sends until every byte is out; an empty call returns true. MSG_NOSIGNAL keeps a client that
    // has gone from raising SIGPIPE. Every byte sent, handshake bytes included, is added to sent_.
    bool sendRaw(const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = ::send(socket_, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                server_.sent_ += static_cast<uint64_t>(n);
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            if (server_.stopping_) return false;
        }
        return true;
    }

    HostileServer& server_;
    int socket_;
    SSL* tls_ = nullptr;
    BIO* in_ = nullptr;   // owned by tls_
    BIO* out_ = nullptr;  // owned by tls_
    bool closed_ = false;
};

// The TLS context is built after the address is chosen so its certificate names that address. The
// acceptor starts last, once listener_ and tlsContext_ are set.
HostileServer::HostileServer(Script script, Options options)
    : script_(std::move(script)), options_(options) {
    if (options_.managementPort) {
        listener_ = listenOnManagementPort(&address_);
        port_ = 7443;
    } else {
        listener_ = listenOnLoopback(&port_);
    }
    if (options_.tls) tlsContext_ = serverContext(address_, options_.certificate);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ ends the acceptor's poll loop and every connection's waits. The context is freed only
// after all connection threads, whose TLS objects use it, have been joined.
HostileServer::~HostileServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string HostileServer::url(const std::string& path) const {
    return std::string(options_.tls ? "https" : "http") + "://" + address_ + ":" +
           std::to_string(port_) + path;
}

// accept runs only after poll reports the listener ready, so the acceptor never blocks past one
// slice. A failed accept is dropped and the loop goes on.
void HostileServer::acceptLoop() {
    while (!stopping_) {
        struct pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, kSliceMs) <= 0) continue;
        int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) continue;
        std::lock_guard<std::mutex> lock(threadsMutex_);
        threads_.emplace_back([this, s] { serve(s); });
    }
}

// A failed handshake skips the script and is not counted in handshakes_. The script runs only once
// readRequest succeeds, and the connection closes when serve returns.
void HostileServer::serve(int socket) {
    Connection c(*this, socket);
    if (options_.tls) {
        if (!c.handshake(static_cast<SSL_CTX*>(tlsContext_), options_.handshakePauseMs)) return;
        ++handshakes_;
    }
    if (c.readRequest()) script_(c);
    // OpenSSL keeps its error queue per thread, so this clears what this connection's thread left
    // before the thread ends.
    ERR_clear_error();
}

}  // namespace testsupport
