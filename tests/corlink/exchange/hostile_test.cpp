// Answers no sound server gives, from a hostile server over plain TCP and TLS: each ends the
// exchange within its bound (the server would go on much longer), the handle's pool and the
// cache file stay small, and the callback learns the failure from ZAPHClientError.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corlink/constants.h"
#include "corlink/packet.h"
#include "tests/corlink/exchange/corlink_fixture.h"
#include "tests/support/hostileserver.h"

namespace corlinktest {
namespace {

using testsupport::HostileServer;
using Peer = HostileServer::Peer;
using States = std::vector<int>;

// Bounds of these tests: a small body bound, and a short wait only for the one bound a case is
// about (so that every case ends quickly); the other bounds leave room, so that a slow machine
// never decides an outcome. The server paces a slow answer itself and never faster than it
// says, so only the bound under test can end it first; the test waits for the end with a guard
// far above every bound and asserts what happened, never how long it took.
constexpr int kConnectMs = 1000;
constexpr int kReceiveMs = 1000;
constexpr int kWindowMs = 500;
constexpr int kDeadlineMs = 1000;
constexpr int kRoomyMs = 60000;
constexpr auto kHangGuard = std::chrono::seconds(120);
constexpr int64_t kMaxBody = 1 << 20;
constexpr int kMinRate = 1024;  // bytes per second
// A trickle's pause: slow enough to fail every bound. A trickled answer never completes (it
// runs into no bound but the one under test before the hang guard), so however late a loaded
// machine lets the client look, only that bound can end it.
constexpr int kTrickleMs = 20;
// A stream well above the minimum rate (4 KiB each 10 ms at most): a body of the bound's size
// takes it at least 2.56 s, over twice the deadline.
constexpr size_t kStreamPiece = 4096;
constexpr int kStreamPauseMs = 10;

// The bound a case makes short.
enum class Short { kNone, kHead, kRate, kDeadline };

// A handle's deadline settings (CorlinkSetDeadline); none by default.
struct Deadline {
    int64_t fixedMs = 0;
    int64_t bytesPerSecond = 0;
    int64_t capMs = 0;
};

// Runs an exchange, waiting for it with the hang guard; past the guard the exchange is reported
// as hung and ended by stopping its server.
void guarded(const std::function<void()>& exchange, std::unique_ptr<HostileServer>& server) {
    auto done = std::async(std::launch::async, exchange);
    if (done.wait_for(kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange still ran after the hang guard";
        server.reset();  // the connection ends, and the exchange with it
    }
    done.get();
}

size_t poolBytes(const HTTPClientPacket* handle) {
    size_t total = 0;
    for (const PoolBuf* b = handle->poolList; b; b = b->next) total += b->size;
    return total;
}

std::string head(const std::string& headers) { return "HTTP/1.0 200 OK\r\n" + headers + "\r\n"; }

// Sends `start`, then `unit` one byte at a time, kTrickleMs apart, until the client goes or the
// server stops.
void trickleWithoutEnd(Peer& p, const std::string& start, char unit) {
    if (!p.send(start)) return;
    const std::string one(1, unit);
    while (p.trickle(one, 1, kTrickleMs)) {
    }
}

class CorlinkHostile : public CorlinkTest {
protected:
    void SetUp() override {
        CorlinkTest::SetUp();
        useShort(Short::kNone);
    }
    // A short receive limit (the head's bound) or rate window, or room for a slow machine.
    static void useShort(Short bound) {
        CorlinkSetTimeouts(kRoomyMs, bound == Short::kHead ? kReceiveMs : kRoomyMs);
        CorlinkSetBodyLimits(kMaxBody, kMinRate, bound == Short::kRate ? kWindowMs : kRoomyMs);
    }
    void TearDown() override {
        CorlinkSetBodyLimits(0, 0, 0);
        CorlinkTest::TearDown();
    }

    // One GET on a fresh handle with the deadline given, within the hang guard; the handle's
    // pool size after it.
    size_t fetch(Recorder& r, std::unique_ptr<HostileServer>& server, const Deadline& d = {}) {
        HTTPClientPacket* h = CorlinkGetHandle();
        CorlinkSetDeadline(h, d.fixedMs, d.bytesPerSecond, d.capMs);
        const std::string url = server->url("/x");
        guarded([&] { r.get(h, url); }, server);
        size_t pool = poolBytes(h);
        CorlinkFreeHandle(h);
        return pool;
    }
};

struct Case {
    const char* name;
    HostileServer::Script script;
    int error;
    bool inBody;  // the answer failed in its body: states 11, 13 and 14 follow state 12
    size_t body;  // what the cache file holds (in the body)
    // Without an error: the body ended with state 12, as one of length 0 does.
    bool endState = false;
    Short shortBound = Short::kNone;
};

// A head of lines lines in all (the status line, headers, the blank line), the last header
// giving a length of 3.
std::string headOfLines(int lines) {
    std::string out = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < lines - 3; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
    return out + "Content-Length: 3\r\n\r\n";
}

// A head of two header lines of lineBytes each (line ends included) and a length of 3.
std::string headOfLongLines(size_t lineBytes) {
    std::string out = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n";
    for (const char* name : {"X-A: ", "X-B: "})
        out += name + std::string(lineBytes - 7, 'v') + "\r\n";
    return out + "\r\n";
}

// Answers that go wrong the same way over plain TCP and TLS.
std::vector<Case> commonCases() {
    const std::string body1000 = pattern(0, 1000);
    const std::string bound = std::to_string(kMaxBody);
    const std::string bodyBound = pattern(0, kMaxBody);
    auto stream = [bodyBound](Peer& p, const std::string& headers) {
        p.send(head(headers));
        p.trickle(bodyBound, kStreamPiece, kStreamPauseMs);
    };
    return {
        {"flood of Location",
         [](Peer& p) {
             p.send("HTTP/1.0 302 Found\r\n");
             p.flood([](uint64_t) { return "Location: /" + std::string(60000, 'l') + "\r\n"; });
         },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"flood of short distinct headers",
         [](Peer& p) {
             p.send("HTTP/1.0 200 OK\r\n");
             p.flood([](uint64_t i) { return "X-H" + std::to_string(i) + ": v\r\n"; });
         },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"flood of long distinct headers",
         [](Peer& p) {
             p.send("HTTP/1.0 200 OK\r\n");
             p.flood([](uint64_t i) {
                 return "X-H" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
             });
         },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"blank lines before the status line without end",
         [](Peer& p) { p.flood([](uint64_t) { return std::string(1000, '\n'); }); },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"a header line over 64 KiB",
         [](Peer& p) { p.send("HTTP/1.0 200 OK\r\nX-Long: " + std::string(70000, 'h')); },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"status line trickled", [](Peer& p) { trickleWithoutEnd(p, "HTTP/1.0 200 O", 'K'); },
         ZCE_ANSWER_TOO_SLOW, false, 0, false, Short::kHead},
        {"blank lines before the status line trickled",
         [](Peer& p) { trickleWithoutEnd(p, "", '\n'); }, ZCE_ANSWER_TOO_SLOW, false, 0, false,
         Short::kHead},
        {"headers trickled", [](Peer& p) { trickleWithoutEnd(p, "HTTP/1.0 200 OK\r\n", 'X'); },
         ZCE_ANSWER_TOO_SLOW, false, 0, false, Short::kHead},
        {"body trickled",
         [body1000, bound](Peer& p) {
             trickleWithoutEnd(
                 p, head("Content-Length: " + bound + "\r\n") + body1000.substr(0, 100), 'b');
         },
         ZCE_ANSWER_TOO_SLOW, true, 0, false, Short::kRate},
        {"body without a length trickled", [](Peer& p) { trickleWithoutEnd(p, head(""), 'b'); },
         ZCE_ANSWER_TOO_SLOW, true, 0, false, Short::kRate},
        {"the server falls silent inside the head",
         [](Peer& p) {
             p.send("HTTP/1.0 200 OK\r\nX: y\r\n");
             p.pause(60000);
         },
         ZCE_ANSWER_TOO_SLOW, false, 0, false, Short::kHead},
        {"head cut by the end of the connection",
         [](Peer& p) { p.send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n"); }, ZCE_ANSWER_CUT, false,
         0},
        {"no answer at all", [](Peer&) {}, ZCE_ANSWER_CUT, false, 0},
        {"body cut by the end of the connection",
         [body1000](Peer& p) {
             p.send(head("Content-Length: 1000\r\n") + body1000.substr(0, 500));
         },
         ZCE_ANSWER_CUT, true, 500},
        {"body without a length ended by a reset",
         [body1000](Peer& p) {
             p.send(head("") + body1000);
             p.pause(50);
             p.reset();
         },
         ZCE_ANSWER_CUT, true, 1000},
        {"length 0", [](Peer& p) { p.send(head("Content-Length: 0\r\n")); }, ZCE_NO_ERROR, true, 0,
         true},
        {"length 0 followed by bytes without end",
         [](Peer& p) {
             p.send(head("Content-Length: 0\r\n"));
             p.flood([](uint64_t i) { return pattern(i * 65536, 65536); });
         },
         ZCE_NO_ERROR, true, 0, true},
        // An answer without a body ends at its head whatever follows or it says of a length; an
        // interim answer is passed over within the head's bounds, its header lines unread.
        {"304 followed by bytes without end",
         [](Peer& p) {
             p.send("HTTP/1.1 304 Not Modified\r\n\r\n");
             p.flood([](uint64_t i) { return pattern(i * 65536, 65536); });
         },
         ZCE_NO_ERROR, true, 0, true},
        {"304 stating a length over the body bound",
         [](Peer& p) {
             p.send("HTTP/1.1 304 Not Modified\r\nContent-Length: 2147483648\r\n\r\n");
             p.pause(kRoomyMs);
         },
         ZCE_NO_ERROR, true, 0, true},
        {"interim answers without end",
         [](Peer& p) { p.flood([](uint64_t) { return "HTTP/1.1 100 Continue\r\n\r\n"; }); },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"an interim answer stating a length of its own",
         [](Peer& p) {
             p.send("HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n" +
                    head("Content-Length: 3\r\n") + pattern(0, 3));
         },
         ZCE_NO_ERROR, true, 3},
        {"body longer than its length is cut at it",
         [](Peer& p) { p.send(head("Content-Length: 10\r\n") + pattern(0, 5000)); }, ZCE_NO_ERROR,
         true, 10},
        {"length with blanks around it",
         [](Peer& p) { p.send(head("Content-Length:   7 \r\n") + pattern(0, 7)); }, ZCE_NO_ERROR,
         true, 7},
        {"length that wraps 32 bits",
         [](Peer& p) { p.send(head("Content-Length: 4294967306\r\n") + pattern(0, 10)); },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"length over the body bound",
         [](Peer& p) { p.send(head("Content-Length: 2147483648\r\n")); }, ZCE_ANSWER_TOO_LARGE,
         false, 0},
        {"length past 64 bits",
         [](Peer& p) { p.send(head("Content-Length: 99999999999999999999999\r\n")); },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"negative length", [](Peer& p) { p.send(head("Content-Length: -1\r\n") + "abc"); },
         ZCE_ANSWER_MALFORMED, false, 0},
        {"length with a sign", [](Peer& p) { p.send(head("Content-Length: +3\r\n") + "abc"); },
         ZCE_ANSWER_MALFORMED, false, 0},
        {"length followed by text",
         [](Peer& p) { p.send(head("Content-Length: 3abc\r\n") + "abc"); }, ZCE_ANSWER_MALFORMED,
         false, 0},
        {"two lengths that differ",
         [](Peer& p) { p.send(head("Content-Length: 3\r\nContent-Length: 30\r\n") + "abc"); },
         ZCE_ANSWER_MALFORMED, false, 0},
        {"a NUL inside a header line",
         [](Peer& p) { p.send(head(std::string("X-A: a\0Content-Length: 1\r\n", 26)) + "abc"); },
         ZCE_ANSWER_MALFORMED, false, 0},
        {"body without a length and without an end",
         [](Peer& p) {
             p.send(head(""));
             p.flood([](uint64_t i) { return pattern(i * 65536, 65536); });
         },
         ZCE_ANSWER_TOO_LARGE, true, kMaxBody},
        // The whole exchange has a deadline that a pace above the minimum rate cannot stretch.
        {"body with a length above the minimum rate past the deadline",
         [=](Peer& p) { stream(p, "Content-Length: " + bound + "\r\n"); }, ZCE_ANSWER_TOO_SLOW,
         true, 0, false, Short::kDeadline},
        {"body without a length above the minimum rate past the deadline",
         [=](Peer& p) { stream(p, ""); }, ZCE_ANSWER_TOO_SLOW, true, 0, false, Short::kDeadline},
        {"head trickled past the deadline",
         [](Peer& p) { trickleWithoutEnd(p, "HTTP/1.0 200 OK\r\nX-Slow: ", 'X'); },
         ZCE_ANSWER_TOO_SLOW, false, 0, false, Short::kDeadline},
        // Codings: the request asks for none, so framing or compression would be taken as the
        // file; a chunked answer is refused whole or cut before its last chunk.
        {"chunked",
         [](Peer& p) {
             p.send(head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n");
         },
         ZCE_ANSWER_CODING, false, 0},
        {"chunked, cut before its last chunk",
         [](Peer& p) { p.send(head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n5\r\nwor"); },
         ZCE_ANSWER_CODING, false, 0},
        {"gzip",
         [](Peer& p) {
             p.send(head("Content-Encoding: gzip\r\nContent-Length: 20\r\n") +
                    std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20));
         },
         ZCE_ANSWER_CODING, false, 0},
        {"a coding beside identity",
         [](Peer& p) {
             p.send(head("content-encoding: identity, br\r\nContent-Length: 3\r\n") + "abc");
         },
         ZCE_ANSWER_CODING, false, 0},
        {"a coding with a blank before the colon",
         [](Peer& p) { p.send(head("Transfer-Encoding : chunked\r\n") + "0\r\n\r\n"); },
         ZCE_ANSWER_CODING, false, 0},
        {"identity named",
         [](Peer& p) {
             p.send(head("Transfer-Encoding: identity\r\nContent-Encoding: IDENTITY ;q=1, \r\n"
                         "Content-Length: 3\r\n") +
                    pattern(0, 3));
         },
         ZCE_NO_ERROR, true, 3},
        // The head's bounds: 300 lines and 100 KiB (line ends included).
        {"300 head lines", [](Peer& p) { p.send(headOfLines(300) + pattern(0, 3)); }, ZCE_NO_ERROR,
         true, 3},
        {"301 head lines", [](Peer& p) { p.send(headOfLines(301) + pattern(0, 3)); },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"a head of two 50,000-byte lines",
         [](Peer& p) { p.send(headOfLongLines(50000) + pattern(0, 3)); }, ZCE_NO_ERROR, true, 3},
        {"a head of two 55 KB lines",
         [](Peer& p) { p.send(headOfLongLines(55000) + pattern(0, 3)); }, ZCE_ANSWER_TOO_LARGE,
         false, 0},
        // The body's bound, with a length and without.
        {"length equal to the body bound",
         [=](Peer& p) { p.send(head("Content-Length: " + bound + "\r\n") + bodyBound); },
         ZCE_NO_ERROR, true, kMaxBody},
        {"length one past the body bound",
         [](Peer& p) {
             p.send(head("Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n") +
                    pattern(0, kMaxBody + 1));
         },
         ZCE_ANSWER_TOO_LARGE, false, 0},
        {"body without a length as long as the body bound",
         [=](Peer& p) {
             p.send(head("") + bodyBound);
             p.closeNotify();  // TLS: the orderly end that makes it whole
         },
         ZCE_NO_ERROR, true, kMaxBody, true},
        {"body without a length one past the body bound",
         [](Peer& p) { p.send(head("") + pattern(0, kMaxBody + 1)); }, ZCE_ANSWER_TOO_LARGE, true,
         kMaxBody},
    };
}

TEST_F(CorlinkHostile, EveryAnswerEndsWithinItsBoundAndTellsTheCaller) {
    for (bool tls : {false, true}) {
        for (const Case& c : commonCases()) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " (TLS)" : " (TCP)"));
            useShort(c.shortBound);
            Deadline deadline;
            if (c.shortBound == Short::kDeadline) deadline.fixedMs = kDeadlineMs;
            auto server = std::make_unique<HostileServer>(c.script, HostileServer::Options{tls});
            Recorder r;
            const size_t pool = fetch(r, server, deadline);
            EXPECT_EQ(r.error, c.error);
            // Not a byte of the head is kept beyond its bound: the receive buffer, the status
            // line and the last Location.
            EXPECT_LT(pool, 400u * 1024) << pool;
            EXPECT_TRUE(filesIn(cache_).empty());
            if (c.error == ZCE_NO_ERROR) {
                EXPECT_EQ(r.saw(ZCS_RECEIVE_ERROR), c.endState);
                EXPECT_EQ(r.body, pattern(0, c.body));
                EXPECT_EQ(r.states.back(), ZCS_CACHE_RELEASE);
            } else if (c.inBody) {
                const States tail(r.states.end() - 4, r.states.end());
                EXPECT_EQ(tail, (States{ZCS_RECEIVE_ERROR, ZCS_CACHE_COMPLETE, ZCS_TRANSACTION_DONE,
                                        ZCS_CACHE_RELEASE}));
                if (c.body) {
                    EXPECT_EQ(r.body.size(), c.body);
                }
                if (c.error == ZCE_ANSWER_TOO_SLOW) {
                    EXPECT_LT(r.body.size(), static_cast<size_t>(kMaxBody));
                }
            } else {
                EXPECT_EQ(r.states.back(), ZCS_RECEIVE_ERROR);
                EXPECT_FALSE(r.saw(ZCS_TRANSACTION_DONE));
                EXPECT_FALSE(r.saw(ZCS_CACHE_QUERY));
            }
        }
    }
}

// Half a body, then the peer's end: only an orderly end (TLS: close_notify; plain TCP: the
// peer's close, TLS never used) makes a body without a length whole; a bare end of a TLS
// connection, a reset, or a length not reached cuts it short, over TLS and plain TCP alike. A
// body cut short is deleted after state 14 even though the callback keeps every file there.
TEST_F(CorlinkHostile, OnlyAnOrderlyEndMakesABodyWithoutALengthWhole) {
    const std::string part = pattern(0, 500);
    enum class End { kCloseNotify, kBareClose, kReset };
    for (bool tls : {false, true}) {
        for (bool length : {true, false}) {
            for (End end : {End::kCloseNotify, End::kBareClose, End::kReset}) {
                // Plain TCP has no close_notify: its orderly end is the close.
                const bool orderly = end == End::kCloseNotify || (!tls && end == End::kBareClose);
                const bool whole = !length && orderly;
                SCOPED_TRACE(std::string(tls ? "TLS" : "TCP") +
                             (length ? ", length 1000" : ", no length") +
                             (end == End::kCloseNotify ? ", close_notify"
                              : end == End::kBareClose ? ", bare close"
                                                       : ", reset"));
                auto server = std::make_unique<HostileServer>(
                    [&](Peer& p) {
                        p.send(head(length ? "Content-Length: 1000\r\n" : "") + part);
                        if (end == End::kCloseNotify) p.closeNotify();
                        if (end == End::kReset) {
                            p.pause(50);
                            p.reset();
                        }
                    },
                    HostileServer::Options{tls});
                Recorder r;
                r.answers[ZCS_CACHE_RELEASE] = 0;
                std::string file;
                r.hook = [&file](HTTPClientPacket* t) {
                    if (ZAPHClientState(t) == ZCS_CACHE_RELEASE) file = ZAPHClientCacheFileName(t);
                };
                fetch(r, server);
                EXPECT_EQ(r.error, whole ? ZCE_NO_ERROR : ZCE_ANSWER_CUT);
                // The connection ended every body here; states 11, 13 and 14 follow.
                const States tail(r.states.end() - 4, r.states.end());
                EXPECT_EQ(tail, (States{ZCS_RECEIVE_ERROR, ZCS_CACHE_COMPLETE, ZCS_TRANSACTION_DONE,
                                        ZCS_CACHE_RELEASE}));
                // A reset throws away what the client's kernel held unread: a slow client keeps
                // less.
                EXPECT_TRUE(part.compare(0, r.body.size(), r.body) == 0) << r.body.size();
                if (whole) {
                    EXPECT_TRUE(r.body == part) << r.body.size();
                    EXPECT_EQ(filesIn(cache_).size(), 1u);
                    ::unlink(file.c_str());
                }
                EXPECT_TRUE(filesIn(cache_).empty());
            }
        }
    }
}

// A TLS record cut in the middle ends a body as cut short, with a length or without.
TEST_F(CorlinkHostile, ATlsRecordCutInTheMiddleCutsTheBody) {
    for (const char* headers : {"Content-Length: 1000\r\n", ""}) {
        SCOPED_TRACE(headers);
        auto server = std::make_unique<HostileServer>(
            [&](Peer& p) {
                p.send(head(headers) + pattern(0, 300));
                p.sendCutRecord(pattern(300, 700));
            },
            HostileServer::Options{true});
        Recorder r;
        fetch(r, server);
        EXPECT_EQ(r.error, ZCE_ANSWER_CUT);
        EXPECT_TRUE(r.body == pattern(0, 300)) << r.body.size();
        EXPECT_TRUE(filesIn(cache_).empty());
    }
}

// The connect bound covers the whole handshake, however slowly the server paces it.
TEST_F(CorlinkHostile, TrickledHandshakeEndsAtTheConnectBound) {
    CorlinkSetTimeouts(kConnectMs, kRoomyMs);
    auto server = std::make_unique<HostileServer>(
        [](Peer& p) { p.send(head("Content-Length: 2\r\n") + "ok"); },
        HostileServer::Options{true, kTrickleMs});
    Recorder r;
    fetch(r, server);
    EXPECT_EQ(r.states, States{ZCS_START});
    EXPECT_EQ(server->handshakesDone(), 0);
}

// A 302 to the login page is reported as one (state 25) only when its head was read whole; a
// head that failed ends with its own error, whatever Location it brought. Of two Location lines
// the first counts.
TEST_F(CorlinkHostile, OnlyAHeadReadWholeIsALoginRedirect) {
    const std::string found = "HTTP/1.0 302 Found\r\nLocation: /dtxlogin.htm\r\n";
    const struct {
        const char* name;
        HostileServer::Script script;
        int error;
        bool reported;
    } cases[] = {
        {"whole", [&](Peer& p) { p.send(found + "Content-Length: 0\r\n\r\n"); }, ZCE_NO_ERROR,
         true},
        {"body cut after a whole head",
         [&](Peer& p) { p.send(found + "Content-Length: 10\r\n\r\nabc"); }, ZCE_ANSWER_CUT, true},
        {"flood of login Locations",
         [](Peer& p) {
             p.send("HTTP/1.0 302 Found\r\n");
             p.flood([](uint64_t) {
                 return "Location: /dtxlogin.htm?" + std::string(1000, 'l') + "\r\n";
             });
         },
         ZCE_ANSWER_TOO_LARGE, false},
        {"cut before the blank line", [&](Peer& p) { p.send(found); }, ZCE_ANSWER_CUT, false},
        {"silent before the blank line",
         [&](Peer& p) {
             p.send(found);
             p.pause(kRoomyMs);
         },
         ZCE_ANSWER_TOO_SLOW, false},
        {"a length that is not one", [&](Peer& p) { p.send(found + "Content-Length: x\r\n\r\n"); },
         ZCE_ANSWER_MALFORMED, false},
        {"the login Location, then another",
         [&](Peer& p) { p.send(found + "Location: /elsewhere\r\nContent-Length: 0\r\n\r\n"); },
         ZCE_NO_ERROR, true},
        {"another Location, then the login's",
         [](Peer& p) {
             p.send(
                 "HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\nLocation: /dtxlogin.htm\r\n"
                 "Content-Length: 0\r\n\r\n");
         },
         ZCE_NO_ERROR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useShort(c.error == ZCE_ANSWER_TOO_SLOW ? Short::kHead : Short::kNone);
        auto server = std::make_unique<HostileServer>(c.script);
        Recorder r;
        fetch(r, server);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.saw(ZCS_LOGIN_REDIRECT), c.reported);
        if (c.reported) {
            EXPECT_EQ(r.states.back(), ZCS_LOGIN_REDIRECT);
        } else if (c.error != ZCE_NO_ERROR) {
            EXPECT_EQ(r.states.back(), ZCS_RECEIVE_ERROR);
        }
    }
}

// What the sockets of one loopback connection may hold of a request the server does not read:
// the sender's buffer at its largest, the receiver's at its start.
uint64_t socketBufferBytes() {
    auto field = [](const char* path, int index) {
        std::ifstream in(path);
        uint64_t value = 0;
        for (int i = 0; i <= index && (in >> value); ++i) {
        }
        return value;
    };
    return field("/proc/sys/net/ipv4/tcp_wmem", 2) + field("/proc/sys/net/ipv4/tcp_rmem", 1);
}

// A request body bigger than the socket buffers hold, taken by the server below the minimum
// rate, ends the exchange as too slow (state 12, the body never reported sent) however long a
// single wait may last, also when the server takes each piece within a window; a single wait
// over the receive limit ends it the same way, and so does the exchange's deadline however fast
// the server reads; a server that keeps up gets the whole body.
TEST_F(CorlinkHostile, RequestBodySentBelowTheMinimumRateEndsTheExchange) {
    static const uint64_t kBody = std::max<uint64_t>(uint64_t{16} << 20, 2 * socketBufferBytes());
    constexpr int kSendRate = 256 * 1024;  // bytes per second
    constexpr int kSendWindowMs = 500;     // 128 KiB a window
    constexpr int kKeepUpWindowMs = 5000;  // a server that keeps up, however loaded the machine
    constexpr int kLongMs = 300000;        // longer than the hang guard
    const std::string content = pattern(0, kBody);
    const std::string file = dir_.sub("body.bin");
    ASSERT_TRUE(testsupport::writeFile(file, content));
    const std::string answer = head("Content-Length: 2\r\n") + "ok";
    auto silent = [](Peer& p) {
        p.pause(kLongMs);
        return false;
    };
    auto keepsUp = [](Peer& p) { return p.drain(kBody, 64 * 1024, 10); };
    const struct {
        const char* name;
        bool fromFile;
        int receiveMs;  // each single wait
        int windowMs;
        std::function<bool(Peer&)> read;  // true: the answer follows
        int error;
        int64_t deadlineMs = 0;
    } cases[] = {
        {"reads nothing", true, kLongMs, kSendWindowMs, silent, ZCE_ANSWER_TOO_SLOW},
        {"reads nothing, body from memory", false, kLongMs, kSendWindowMs, silent,
         ZCE_ANSWER_TOO_SLOW},
        {"reads 32 KiB every 400 ms", true, kLongMs, kSendWindowMs,
         [](Peer& p) { return p.drain(kBody, 32 * 1024, 400); }, ZCE_ANSWER_TOO_SLOW},
        {"reads nothing, one wait over the limit", true, 1000, kLongMs, silent,
         ZCE_ANSWER_TOO_SLOW},
        {"keeps up", true, kLongMs, kKeepUpWindowMs, keepsUp, ZCE_NO_ERROR},
        {"keeps up, body from memory", false, kLongMs, kKeepUpWindowMs, keepsUp, ZCE_NO_ERROR},
        // Draining the body takes the server at least 2.56 s, over twice the deadline.
        {"keeps up past the deadline", true, kLongMs, kKeepUpWindowMs, keepsUp, ZCE_ANSWER_TOO_SLOW,
         kDeadlineMs},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " (TLS)" : " (TCP)"));
            CorlinkSetTimeouts(kRoomyMs, c.receiveMs);
            CorlinkSetBodyLimits(kMaxBody, kSendRate, c.windowMs);
            auto server = std::make_unique<HostileServer>(
                [&](Peer& p) {
                    if (c.read(p)) p.send(answer);
                },
                HostileServer::Options{tls});
            const std::string url = server->url("/up");
            Recorder r;
            HTTPClientPacket* h = CorlinkGetHandle();
            CorlinkSetDeadline(h, c.deadlineMs, 0, 0);
            guarded(
                [&] {
                    r.post(h, url, nullptr, c.fromFile ? file.c_str() : nullptr,
                           c.fromFile ? std::string() : content);
                },
                server);
            CorlinkFreeHandle(h);
            EXPECT_EQ(r.error, c.error);
            EXPECT_TRUE(r.saw(ZCS_SENDING_BODY));
            if (c.error == ZCE_NO_ERROR) {
                EXPECT_TRUE(r.saw(ZCS_BODY_SENT));
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, "ok");
            } else {
                EXPECT_FALSE(r.saw(ZCS_BODY_SENT));
                EXPECT_EQ(r.states.back(), ZCS_RECEIVE_ERROR);
            }
        }
    }
}

// One handle kept for many exchanges whose heads come near their bounds (a long Location,
// many headers, cookies that make the next request's Cookie header long, a header the caller
// replaces): its pool does not grow with them.
TEST_F(CorlinkHostile, AKeptHandleDoesNotGrowWithItsAnswers) {
    std::string answer =
        "HTTP/1.0 204 No Content\r\nLocation: /" + std::string(30000, 'l') + "\r\n";
    for (int i = 0; i < 30; ++i)
        answer += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    for (int i = 0; i < 8; ++i)
        answer +=
            "Set-Cookie: c" + std::to_string(i) + "=" + std::string(4000, 'c') + "; path=/\r\n";
    answer += "\r\n";
    std::atomic<int> withCookies{0};
    HostileServer server([&](Peer& p) {
        if (p.request().find("\r\nCookie: c") != std::string::npos) ++withCookies;
        p.send(answer);
    });
    HTTPClientPacket* h = CorlinkGetHandle();
    std::vector<size_t> pools;
    for (int i = 0; i < 8; ++i) {
        Recorder r;
        r.hook = [](HTTPClientPacket* t) {
            char* name = nullptr;
            if (ZAPHClientState(t) == ZCS_SENDING_HEADER) ZAPHClientWhichHeader(t, &name, nullptr);
            if (name && std::string(name) == "Accept") ZAPHClientUpdateHeader(t, "text/xml");
        };
        r.get(h, server.url("/x"));
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.error, ZCE_NO_ERROR);
        pools.push_back(poolBytes(h));
    }
    CorlinkFreeHandle(h);
    EXPECT_EQ(withCookies.load(), 7);
    for (size_t pool : pools) EXPECT_EQ(pool, pools.front());
}

// A deadline that grows with the stated length (or, without one, with the body bound) up to its
// cap: the same slow body is taken whole when its length buys the time, and ends as too slow at
// the fixed part or the cap. The server streams the bound's size in at least 2.56 s.
TEST_F(CorlinkHostile, DeadlineGrowsWithTheBodysLengthUpToItsCap) {
    constexpr int64_t kSlowRate = 16 * 1024;  // the bound's size in 64 s
    const std::string bound = std::to_string(kMaxBody);
    const struct {
        const char* name;
        bool length;
        Deadline deadline;
        int error;
    } cases[] = {
        {"the fixed part alone", true, {kDeadlineMs, 0, 0}, ZCE_ANSWER_TOO_SLOW},
        {"the length at the rate", true, {kDeadlineMs, kSlowRate, kRoomyMs * 2}, ZCE_NO_ERROR},
        {"the body bound at the rate", false, {kDeadlineMs, kSlowRate, kRoomyMs * 2}, ZCE_NO_ERROR},
        {"the cap", true, {kDeadlineMs, kSlowRate, 2 * kDeadlineMs}, ZCE_ANSWER_TOO_SLOW},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " (TLS)" : " (TCP)"));
            auto server = std::make_unique<HostileServer>(
                [&](Peer& p) {
                    p.send(head(c.length ? "Content-Length: " + bound + "\r\n" : ""));
                    if (p.trickle(pattern(0, kMaxBody), kStreamPiece, kStreamPauseMs))
                        p.closeNotify();
                },
                HostileServer::Options{tls});
            Recorder r;
            fetch(r, server, c.deadline);
            EXPECT_EQ(r.error, c.error);
            if (c.error == ZCE_NO_ERROR) {
                EXPECT_TRUE(r.body == pattern(0, kMaxBody)) << r.body.size();
            } else {
                EXPECT_LT(r.body.size(), static_cast<size_t>(kMaxBody));
            }
            EXPECT_EQ(r.states.back(), ZCS_CACHE_RELEASE);
            EXPECT_TRUE(filesIn(cache_).empty());
        }
    }
}

// Set-Cookie lines are stored only with a head taken whole and accepted: 150 of them before a
// fault store nothing (not even the first 100); accepted, the host keeps its bound of them.
TEST_F(CorlinkHostile, ARefusedHeadStoresNoCookie) {
    std::string cookies;
    for (int i = 0; i < 150; ++i) cookies += "Set-Cookie: c" + std::to_string(i) + "=v; path=/\r\n";
    const struct {
        const char* name;
        std::string answer;
        int error;
        size_t stored;
    } cases[] = {
        {"a second length that differs",
         head(cookies + "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab", ZCE_ANSWER_MALFORMED,
         0},
        {"a coding", head(cookies + "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n",
         ZCE_ANSWER_CODING, 0},
        {"a line over the bound", "HTTP/1.0 200 OK\r\n" + cookies + "X: " + std::string(70000, 'x'),
         ZCE_ANSWER_TOO_LARGE, 0},
        {"cut before the blank line", "HTTP/1.0 200 OK\r\n" + cookies, ZCE_ANSWER_CUT, 0},
        {"accepted", head(cookies + "Content-Length: 2\r\n") + "ok", ZCE_NO_ERROR,
         corlink::kMaxCookiesPerHost},
    };
    const std::string file = cookies_ + "/COOKIE.DAT";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(file.c_str());
        auto server = std::make_unique<HostileServer>([&](Peer& p) { p.send(c.answer); });
        Recorder r;
        fetch(r, server);
        EXPECT_EQ(r.error, c.error);
        const std::string stored = testsupport::readFile(file);
        size_t records = 0;
        for (size_t at = stored.find("<ok>"); at != std::string::npos;
             at = stored.find("<ok>", at + 1))
            ++records;
        EXPECT_EQ(records, c.stored);
    }
}

// Processes that share one cache folder each get files of their own: a cache file is created
// only under a name no one holds, so no answer is written into another's file.
TEST_F(CorlinkHostile, ProcessesSharingTheCacheFolderKeepTheirOwnFiles) {
    constexpr int kProcesses = 3;
    constexpr int kFetches = 150;
    constexpr ssize_t kUrlRecord = 64;  // one atomic pipe write for each process
    // Each process runs its exchanges on the library set up before the fork, with no thread
    // started yet; it learns the server's URL through a pipe and exits with its faults.
    int urlPipe[2];
    ASSERT_EQ(pipe(urlPipe), 0);
    pid_t children[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        children[i] = fork();
        ASSERT_GE(children[i], 0);
        if (children[i] != 0) continue;
        ::close(urlPipe[1]);
        char url[kUrlRecord + 1] = {};
        if (::read(urlPipe[0], url, kUrlRecord) != kUrlRecord) _exit(100);
        int faults = 0;
        HTTPClientPacket* h = CorlinkGetHandle();
        for (int n = 0; n < kFetches; ++n) {
            Recorder r;
            r.answers[ZCS_CACHE_RELEASE] = 0;  // the file stays
            std::string cacheFile;
            r.hook = [&cacheFile](HTTPClientPacket* t) {
                if (ZAPHClientState(t) == ZCS_CACHE_RELEASE) cacheFile = ZAPHClientCacheFileName(t);
            };
            const std::string path = "/p" + std::to_string(i) + "-" + std::to_string(n);
            r.get(h, url + path);
            // The file as the exchange left it holds this answer.
            faults += r.error != 0 || cacheFile.empty() || r.body != path;
        }
        CorlinkFreeHandle(h);
        _exit(std::min(faults, 99));
    }
    ::close(urlPipe[0]);
    auto server = std::make_unique<HostileServer>([](Peer& p) {
        const std::string& request = p.request();
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        p.send(head("Content-Length: " + std::to_string(path.size()) + "\r\n") + path);
    });
    std::string url = server->url("");
    url.resize(kUrlRecord, '\0');
    for (int i = 0; i < kProcesses; ++i)
        EXPECT_EQ(::write(urlPipe[1], url.data(), url.size()), kUrlRecord);
    ::close(urlPipe[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "faults of process " << child;
    }
    // Once every process has written: each answer has a file of its own.
    std::set<std::string> bodies;
    for (const std::string& name : filesIn(cache_))
        bodies.insert(testsupport::readFile(cache_ + "/" + name));
    EXPECT_EQ(filesIn(cache_).size(), static_cast<size_t>(kProcesses * kFetches));
    EXPECT_EQ(bodies.size(), static_cast<size_t>(kProcesses * kFetches));
}

}  // namespace
}  // namespace corlinktest
