// Hostile-answer benchmark: a table of answers no sound server gives, each from a hostile server
// on loopback (plain TCP, or TLS where it says so), through libcorlink. Prints for each the time
// the exchange took, the heap it held at its end (the handle's pool), the size of the cache
// file, the error the callback read and whether the answer was taken as whole. Not a test: run
// it by hand, also against another build of the library to compare:
//   hostile_bench [flood lines] [cap seconds]
//   LD_LIBRARY_PATH=<other build>/lib hostile_bench
// The servers stop on their own: floods after the given lines (default 2,000 of 60 KB),
// trickles and streams after the cap (default 10 s), bodies without end after 256 MiB. Each
// exchange has a deadline of 3 s where the library offers one (CorlinkSetDeadline).
#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "corlink/corlink.h"
#include "tests/support/hostileserver.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::HostileServer;
using Peer = HostileServer::Peer;

struct Outcome {
    int error = 0;
    bool whole = false;  // state 13 with no error
    long long fileBytes = -1;
};

int progress(HTTPClientPacket* t) {
    Outcome* o = reinterpret_cast<Outcome*>(ZAPHClientGetUserObject(t));
    o->error = ZAPHClientError(t);
    const int state = ZAPHClientState(t);
    if (state == ZCS_TRANSACTION_DONE) o->whole = o->error == 0;
    if (state == ZCS_CACHE_RELEASE) {
        struct stat st;
        if (stat(ZAPHClientCacheFileName(t), &st) == 0) o->fileBytes = st.st_size;
    }
    return 1;
}

std::string head(const std::string& headers) { return "HTTP/1.0 200 OK\r\n" + headers + "\r\n"; }

}  // namespace

int main(int argc, char** argv) {
    const uint64_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    const int capMs = (argc > 2 ? std::atoi(argv[2]) : 10) * 1000;
    const uint64_t endlessCap = uint64_t{256} << 20;

    testsupport::TempDir dir("hostile-bench");
    CorlinkSetCADirectory(testsupport::MgmtHost::certsDir().c_str());
    CorlinkSetTimeouts(2000, 2000);
    // A library without body bounds has no such export.
    using SetBodyLimits = void (*)(int64_t, int32_t, int32_t);
    if (auto set = reinterpret_cast<SetBodyLimits>(dlsym(RTLD_DEFAULT, "CorlinkSetBodyLimits")))
        set(64 << 20, 1024, 1000);
    CorlinkInit(dir.path().c_str(), dir.path().c_str());
    // A library without a deadline has no such export.
    using SetDeadline = void (*)(HTTPClientPacket*, int64_t, int64_t, int64_t);
    const auto setDeadline =
        reinterpret_cast<SetDeadline>(dlsym(RTLD_DEFAULT, "CorlinkSetDeadline"));
    constexpr int64_t kDeadlineMs = 3000;

    // Trickles one byte each 50 ms for at most the cap.
    const auto trickle = [capMs](Peer& p, const std::string& bytes) {
        const auto end = Clock::now() + std::chrono::milliseconds(capMs);
        for (char c : bytes)
            if (Clock::now() >= end || !p.pause(50) || !p.send(std::string(1, c))) return;
    };
    // Streams 256 bytes each 100 ms, above the minimum rate, for at most the cap.
    const auto stream = [capMs](Peer& p) {
        const auto end = Clock::now() + std::chrono::milliseconds(capMs);
        while (Clock::now() < end && p.pause(100) && p.send(std::string(256, 's'))) {
        }
    };
    const auto flood = [](Peer& p, uint64_t count, const std::function<std::string(uint64_t)>& f) {
        for (uint64_t i = 0; i < count && p.send(f(i)); ++i) {
        }
    };
    const std::string long60(60000, 'v');
    const struct {
        const char* name;
        bool tls;
        int handshakePauseMs;
        HostileServer::Script script;
    } cases[] = {
        {"Location flood", false, 0,
         [&](Peer& p) {
             p.send("HTTP/1.0 302 Found\r\n");
             flood(p, lines, [&](uint64_t) { return "Location: /" + long60 + "\r\n"; });
         }},
        {"distinct header flood", false, 0,
         [&](Peer& p) {
             p.send("HTTP/1.0 200 OK\r\n");
             flood(p, lines,
                   [&](uint64_t i) { return "X-H" + std::to_string(i) + ": " + long60 + "\r\n"; });
         }},
        {"blank lines before status", false, 0,
         [&](Peer& p) { flood(p, lines, [](uint64_t) { return std::string(60000, '\n'); }); }},
        {"trickled status line", false, 0,
         [&](Peer& p) { trickle(p, head(std::string(4096, 'X') + ": y\r\n")); }},
        {"trickled body", false, 0,
         [&](Peer& p) {
             p.send(head("Content-Length: 100000\r\n"));
             trickle(p, std::string(100000, 'b'));
         }},
        {"trickled TLS handshake", true, 50,
         [](Peer& p) { p.send(head("Content-Length: 2\r\n") + "ok"); }},
        {"body cut short (TCP)", false, 0,
         [](Peer& p) { p.send(head("Content-Length: 1000000\r\n") + std::string(500000, 'b')); }},
        {"body cut short (TLS, no close_notify)", true, 0,
         [](Peer& p) { p.send(head("Content-Length: 1000000\r\n") + std::string(500000, 'b')); }},
        {"body cut short (TLS, close_notify)", true, 0,
         [](Peer& p) {
             p.send(head("Content-Length: 1000000\r\n") + std::string(500000, 'b'));
             p.closeNotify();
         }},
        {"TLS record cut, no length", true, 0,
         [](Peer& p) {
             p.send(head("") + std::string(500000, 'b'));
             p.sendCutRecord(std::string(10000, 'c'));
         }},
        {"head cut short", false, 0, [](Peer& p) { p.send("HTTP/1.0 200 OK\r\nX: y\r\n"); }},
        {"length 10, 5000 sent", false, 0,
         [](Peer& p) { p.send(head("Content-Length: 10\r\n") + std::string(5000, 'b')); }},
        {"length 4294967306, 10 sent", false, 0,
         [](Peer& p) { p.send(head("Content-Length: 4294967306\r\n") + std::string(10, 'b')); }},
        {"length -1", false, 0,
         [](Peer& p) { p.send(head("Content-Length: -1\r\n") + std::string(10, 'b')); }},
        {"no length, no end", false, 0,
         [&](Peer& p) {
             p.send(head(""));
             flood(p, endlessCap / 65536, [](uint64_t) { return std::string(65536, 'b'); });
         }},
        {"NUL in a header line", false, 0,
         [](Peer& p) { p.send(head(std::string("X-A: a\0Content-Length: 1\r\n", 26)) + "abc"); }},
        {"streamed body, length", false, 0,
         [&](Peer& p) {
             p.send(head("Content-Length: 1000000\r\n"));
             stream(p);
         }},
        {"streamed body, no length", false, 0,
         [&](Peer& p) {
             p.send(head(""));
             stream(p);
         }},
        {"streamed body, no length (TLS)", true, 0,
         [&](Peer& p) {
             p.send(head(""));
             stream(p);
         }},
        {"chunked", false, 0,
         [](Peer& p) {
             p.send(head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n");
         }},
        {"gzip", false, 0,
         [](Peer& p) {
             p.send(head("Content-Encoding: gzip\r\nContent-Length: 20\r\n") +
                    std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20));
         }},
    };
    std::printf("%-38s %9s %10s %12s %6s %6s %12s\n", "answer", "ms", "heap MiB", "file bytes",
                "error", "whole", "sent bytes");
    for (const auto& c : cases) {
        HostileServer server(c.script, {c.tls, c.handshakePauseMs});
        HTTPClientPacket* handle = CorlinkGetHandle();
        if (setDeadline) setDeadline(handle, kDeadlineMs, 0, 0);
        const size_t heapBefore = mallinfo2().uordblks;
        Outcome o;
        const auto start = Clock::now();
        ZAPHClientGetUrl(handle, server.url("/x").c_str(), progress,
                         reinterpret_cast<ZAPHUserObject>(&o));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double heap =
            (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore)) /
            (1 << 20);
        CorlinkFreeHandle(handle);
        std::printf("%-38s %9.0f %10.2f %12lld %6d %6s %12llu\n", c.name, ms, heap, o.fileBytes,
                    o.error, o.whole ? "yes" : "no",
                    static_cast<unsigned long long>(server.bytesSent()));
        std::fflush(stdout);
    }
    CorlinkTerm();
    return 0;
}
