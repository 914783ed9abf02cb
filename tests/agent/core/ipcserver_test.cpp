// The datagram server through real sockets, with the stand-in front end as the peer.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <xercesc/util/OutOfMemoryException.hpp>

#include "agent/core/ecb.h"
#include "agent/core/ipclibserver.h"
#include "agent/core/ipcprotocol.h"
#include "agent/core/replyfileread.h"
#include "foundation/clock.h"
#include "foundation/faultrun.h"
#include "foundation/hostinfo.h"
#include "foundation/memoryreserve.h"
#include "tests/agent/core/agentfixture.h"
#include "tests/support/growth.h"
#include "tools/cgifront/frontend.h"

namespace {

using agenttest::document;
constexpr int kWaitMs = 5000;
constexpr int kSilenceMs = 300;  // how long "no reply" is waited for

std::uint32_t field32(const std::string& bytes, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}
std::int16_t field16(const std::string& bytes, std::size_t offset) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// A handler that answers with the value of the variable ID (or "-" when absent).
void echoIdHandler() {
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* block) {
        CEcb ecb(block);
        char id[64] = "-";
        std::uint32_t size = sizeof id;
        ecb.GetServerVariable("ID", id, &size);
        ecb.SendResponse("text/plain", id, 0, true);
        return 1u;
    });
}

// A handler that sends a header without extra lines and a body of n bytes.
void bodyOfSizeHandler(std::size_t n) {
    agenttest::setHandler([n](_EXTENSION_CONTROL_BLOCK* block) {
        CEcb ecb(block);
        ecb.SendHeader(nullptr);  // header text "Status: 200 OK\r\n\r\n": 18 bytes
        std::string body(n, 'b');
        body.front() = '<';
        body.back() = '>';
        std::uint32_t size = static_cast<std::uint32_t>(body.size());
        ecb.WriteClient(body.data(), &size, 0);
        return 1u;
    });
}

class IpcServerTest : public agenttest::ServerTest {
protected:
    // The server still answers after whatever the test did.
    void expectStillServing() {
        echoIdHandler();
        cgifront::FrontEnd fe;
        cgifront::Reply reply;
        ASSERT_TRUE(fe.exchange(document({{"ID", "alive"}}), reply, kWaitMs)) << fe.error();
        EXPECT_EQ(reply.body, "alive");
    }
};

TEST_F(IpcServerTest, ReplyDatagramAndPrefixLayout) {
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* block) {
        CEcb ecb(block);
        ecb.SendResponse("text/html", "hello", 0, true);
        return 1u;
    });
    cgifront::FrontEnd fe;
    cgifront::Reply reply;
    ASSERT_TRUE(fe.exchange(document({{"REQUEST_METHOD", "GET"}}), reply, kWaitMs)) << fe.error();
    const std::string header =
        "Status: 200 OK\r\nContent-length: 5\r\nContent-type: text/html\r\n"
        "Expires: Tue, 01 Aug 2000 12:00:00 GMT\r\n\r\n";
    EXPECT_EQ(reply.header, header);
    EXPECT_EQ(reply.body, "hello");

    const std::string& raw = reply.raw;
    ASSERT_EQ(raw.size(), 20 + 20 + header.size() + 5);
    EXPECT_EQ(field16(raw, 0), 1);                    // seq
    EXPECT_EQ(field16(raw, 2), 1);                    // last
    EXPECT_EQ(field32(raw, 4), raw.size() - 20);      // body length
    EXPECT_EQ(field32(raw, 8), 0u);                   // reserved
    EXPECT_EQ(field32(raw, 12), Ipc::kReplyInline);   // flags
    EXPECT_EQ(field32(raw, 16), 0u);                  // the agent's own number
    EXPECT_EQ(field32(raw, 20), 0u);                  // prefix flags
    EXPECT_EQ(field32(raw, 24), 20u);                 // header offset
    EXPECT_EQ(field32(raw, 28), header.size());       // header length
    EXPECT_EQ(field32(raw, 32), 20 + header.size());  // body offset
    EXPECT_EQ(field32(raw, 36), 5u);                  // body length
}

TEST_F(IpcServerTest, RequestSizeEdges) {
    echoIdHandler();
    const std::string small = document({{"ID", "x"}});
    // A document padded with white space inside the root element to an exact size.
    auto paddedTo = [&](std::size_t size) {
        std::string doc = small;
        doc.insert(doc.find("</request>"), size - small.size(), ' ');
        return doc;
    };

    struct Case {
        const char* what;
        std::string datagram;
        bool answered;
        std::string body;
    };
    cgifront::FrontEnd fe;
    const std::uint32_t n = static_cast<std::uint32_t>(fe.number());
    std::string mismatched = cgifront::makeDatagram(small, 1, n);
    std::uint32_t wrong = static_cast<std::uint32_t>(small.size() + 1);
    std::memcpy(&mismatched[4], &wrong, sizeof wrong);
    const Case cases[] = {
        {"empty body", cgifront::makeDatagram("", 1, n), true, "-"},
        {"body of exactly 32768 bytes", cgifront::makeDatagram(paddedTo(32768), 1, n), true, "x"},
        {"body one byte over", cgifront::makeDatagram(paddedTo(32769), 1, n), false, ""},
        {"datagram of 19 bytes", cgifront::makeDatagram("", 1, n).substr(0, 19), false, ""},
        {"length field off by one", mismatched, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(fe.sendDatagram(c.datagram)) << fe.error();
        cgifront::Reply reply;
        const bool got = fe.receive(reply, c.answered ? kWaitMs : kSilenceMs);
        EXPECT_EQ(got, c.answered);
        if (got) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
    expectStillServing();
}

TEST_F(IpcServerTest, RequestThroughARequestFileIsReadAndRemoved) {
    echoIdHandler();
    cgifront::FrontEnd fe;
    // Larger than one datagram: only a request file can carry it, so the front end takes one
    // also when not asked to.
    const std::string doc = document({{"ID", "from-file"}, {"PAD", std::string(40000, 'p')}});
    for (const bool viaFile : {true, false}) {
        cgifront::Reply reply;
        ASSERT_TRUE(fe.exchange(doc, reply, kWaitMs, viaFile)) << fe.error();
        EXPECT_EQ(reply.body, "from-file");
        EXPECT_FALSE(
            std::filesystem::exists(fe.socketDir() + "/request" + std::to_string(fe.number())));
    }
}

TEST_F(IpcServerTest, RequestFileOutsideTheSocketDirOrNotRegularIsRefused) {
    echoIdHandler();
    cgifront::FrontEnd fe;
    const std::string dir = fe.socketDir();
    const std::string doc = document({{"ID", "bad"}});
    const std::string outside = dir_.path() + "/outside.xml";
    ASSERT_TRUE(testsupport::writeFile(outside, doc));
    ASSERT_TRUE(testsupport::writeFile(dir + "/real.xml", doc));
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link.xml").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/adir").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

    const std::string refused[] = {
        outside,       dir + "/../cgi/real.xml", dir + "/link.xml", dir + "/adir",
        dir + "/fifo", dir + "/missing.xml",     "real.xml"};
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(fe.sendDatagram(cgifront::makeDatagram(path + '\0', 0, fe.number())));
        cgifront::Reply reply;
        EXPECT_FALSE(fe.receive(reply, kSilenceMs));
    }
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(dir + "/real.xml"));
    expectStillServing();
}

// What follows the first NUL of a request file is no part of the request. (The XML parser also
// ends an input at a NUL, so the server's own cut is not the only thing that keeps this true.)
TEST_F(IpcServerTest, ARequestFileEndsAtItsFirstNul) {
    echoIdHandler();
    cgifront::FrontEnd fe;
    const std::string file = fe.socketDir() + "/request" + std::to_string(fe.number());
    const std::string doc = document({{"ID", "before-nul"}});
    ASSERT_TRUE(testsupport::writeFile(file, doc + '\0' + doc));
    ASSERT_TRUE(fe.sendDatagram(cgifront::makeDatagram(file + '\0', 0, fe.number())));
    cgifront::Reply reply;
    ASSERT_TRUE(fe.receive(reply, kWaitMs)) << fe.error();
    EXPECT_EQ(reply.body, "before-nul");
}

// A reply too large for one datagram, to front end `n`, read through a bare socket so the test
// decides when (and whether) the reply file is read. The reply datagram's flags, 0 when none came.
std::uint32_t takeReplyDatagram(unsigned long n, int waitMs) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    std::snprintf(self.sun_path, sizeof self.sun_path, "%s", Ipc::socketPath(n).c_str());
    sockaddr_un server = self;
    std::snprintf(server.sun_path, sizeof server.sun_path, "%s", Ipc::socketPath(0).c_str());
    std::uint32_t flags = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0) {
        timeval bound = {waitMs / 1000, (waitMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        const std::string dgram = cgifront::makeDatagram(document({}), 1, n);
        std::string in(Ipc::kMaxDatagram, '\0');
        if (::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&server),
                     sizeof server) > 0 &&
            ::recv(fd, &in[0], in.size(), 0) >= static_cast<ssize_t>(Ipc::kHeaderSize))
            flags = field32(in, 12);
    }
    ::close(fd);
    ::unlink(self.sun_path);
    return flags;
}

TEST_F(IpcServerTest, TheReplyFileIsPrivateAndWaitsForALateReader) {
    bodyOfSizeHandler(Ipc::kMaxBody);
    ASSERT_EQ(takeReplyDatagram(77, kWaitMs), Ipc::kReplyFile);
    // The front end comes to read well after the server's last pause would have ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::string file = Ipc::replyFilePath(77);
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << "the reply file was removed unread";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::readFile(file).size(), Ipc::kPrefixSize + 18 + Ipc::kMaxBody);
}

TEST_F(IpcServerTest, TheReplyFileIsNeverWrittenThroughALink) {
    bodyOfSizeHandler(Ipc::kMaxBody);
    const std::string elsewhere = dir_.path() + "/elsewhere";
    ASSERT_TRUE(testsupport::writeFile(elsewhere, "untouched"));
    ASSERT_EQ(::symlink(elsewhere.c_str(), Ipc::replyFilePath(78).c_str()), 0);
    // The reply cannot go through its file: the front end is told so inline.
    EXPECT_EQ(takeReplyDatagram(78, kWaitMs), Ipc::kReplyInline);
    EXPECT_EQ(testsupport::readFile(elsewhere), "untouched");
    expectStillServing();
}

TEST_F(IpcServerTest, ReplySizeEdgesInlineAndThroughTheReplyFile) {
    OsUtil::setTimeScaleForTests(0.05);  // the reply file's read poll
    const std::size_t header = std::strlen("Status: 200 OK\r\n\r\n");
    const std::size_t exact = Ipc::kMaxBody - Ipc::kPrefixSize - header;

    bodyOfSizeHandler(exact);
    cgifront::FrontEnd fe;
    cgifront::Reply reply;
    ASSERT_TRUE(fe.exchange(document({}), reply, kWaitMs)) << fe.error();
    EXPECT_EQ(reply.raw.size(), Ipc::kMaxDatagram);
    EXPECT_EQ(reply.datagramFlags, Ipc::kReplyInline);
    EXPECT_EQ(reply.body.size(), exact);

    bodyOfSizeHandler(exact + 1);
    ASSERT_TRUE(fe.exchange(document({}), reply, kWaitMs)) << fe.error();
    const std::string file = Ipc::replyFilePath(fe.number());
    EXPECT_EQ(reply.datagramFlags, Ipc::kReplyFile);
    EXPECT_EQ(reply.replyFile, file);
    EXPECT_EQ(field32(reply.raw, 4), file.size() + 1);
    EXPECT_EQ(reply.raw.substr(20), file + '\0');
    EXPECT_EQ(reply.header, "Status: 200 OK\r\n\r\n");
    ASSERT_EQ(reply.body.size(), exact + 1);
    EXPECT_EQ(reply.body.front(), '<');
    EXPECT_EQ(reply.body.back(), '>');

    // Removed once the front end has read it (or after the poll ends).
    for (int i = 0; i < 200 && std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(file));
    OsUtil::setTimeScaleForTests(1.0);
}

// A worker whose reply went through the reply file is free once the front end read the file, also
// within the same second as it was written, and also where the file system keeps no access
// times. Time runs twenty times slower meanwhile: a worker that missed the read would be held for
// 200 s.
TEST_F(IpcServerTest, AWorkerIsFreeSoonAfterTheFrontEndReadItsReplyFile) {
    bodyOfSizeHandler(Ipc::kMaxBody);
    OsUtil::setTimeScaleForTests(20);
    for (const bool accessTimes : {true, false}) {
        SCOPED_TRACE(accessTimes ? "access times kept" : "no access times");
        ReplyFileRead::ignoreAccessTimesForTests(!accessTimes);
        for (int i = 0; i < 3; ++i) {
            cgifront::FrontEnd fe;
            cgifront::Reply reply;
            ASSERT_TRUE(fe.exchange(document({}), reply, kWaitMs)) << fe.error();
            ASSERT_EQ(reply.datagramFlags, Ipc::kReplyFile);
            EXPECT_EQ(reply.body.size(), Ipc::kMaxBody);
            for (int w = 0; w < 6000 && activeWorkers() > 0; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(activeWorkers(), 0) << "the worker missed the front end's read";
            EXPECT_FALSE(std::filesystem::exists(reply.replyFile));
        }
    }
    ReplyFileRead::ignoreAccessTimesForTests(false);
    OsUtil::setTimeScaleForTests(1.0);
}

TEST_F(IpcServerTest, FileHandOverSetsThePrefixFlag) {
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* block) {
        CEcb ecb(block);
        ecb.SendFile("/srv/pages/report.html", false);
        return 1u;
    });
    cgifront::FrontEnd fe;
    cgifront::Reply reply;
    ASSERT_TRUE(fe.exchange(document({}), reply, kWaitMs)) << fe.error();
    EXPECT_EQ(reply.prefixFlags, 1u);
    EXPECT_EQ(reply.body, "/srv/pages/report.html");
    EXPECT_EQ(reply.header, "\r\n");
}

TEST_F(IpcServerTest, AThousandConcurrentRequestsEachGetTheirOwnReply) {
    echoIdHandler();
    constexpr int kClients = 20, kPerClient = 50;
    std::atomic<int> good{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([c, &good, &failures] {
            for (int i = 0; i < kPerClient; ++i) {
                const std::string id = std::to_string(c) + "." + std::to_string(i);
                cgifront::FrontEnd fe;
                cgifront::Reply reply;
                if (!fe.exchange(document({{"ID", id}}), reply, 30000)) {
                    failures[c] = id + ": " + fe.error();
                    return;
                }
                if (reply.body != id) {
                    failures[c] = id + " answered with " + reply.body;
                    return;
                }
                ++good;
            }
        });
    }
    for (auto& t : clients) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(good.load(), kClients * kPerClient);
}

TEST_F(IpcServerTest, TheFrontEndCommandPrintsTheReply) {
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* block) {
        CEcb ecb(block);
        const std::string text = std::string(ecb.lpszMethod) + " " + ecb.lpszPathInfo + " " +
                                 ecb.queryData.Get("a") + " " + ecb.formData.Get("f");
        ecb.SendResponse("text/plain", text.c_str(), 0, false);
        return 1u;
    });
    const std::string tool = testsupport::binaryDir() + "/tools/cgifront/ktacgi";
    std::string out;
    const int status = OsUtil::runProcessOutput(
        {tool, "-m", "POST", "-u", "/ktagent/x", "-q", "a=1", "-v",
         "CONTENT_TYPE=application/x-www-form-urlencoded", "-d", "f=2", "-f"},
        out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "Status: 200 OK\r\nContent-length: 19\r\nContent-type: text/plain\r\n\r\n"
              "POST /ktagent/x 1 2");
}

// The front end takes a reply only when its stated body length is what arrived and the
// datagram is no larger than the protocol allows.
TEST(FrontEndReceive, AReplyWhoseLengthDoesNotMatchIsRefused) {
    agenttest::ScopedRoot root;
    std::filesystem::create_directories(Ipc::socketDir());
    cgifront::FrontEnd fe;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", Ipc::socketPath(fe.number()).c_str());
    const std::string prefix(20, '\0');
    std::string lying = cgifront::makeDatagram(prefix, Ipc::kReplyInline, 0);
    const std::uint32_t huge = 0xFFFFFFFFu;
    std::memcpy(&lying[4], &huge, sizeof huge);
    struct Case {
        const char* what;
        std::string datagram;
        bool taken;
    };
    const Case cases[] = {
        {"whole", cgifront::makeDatagram(prefix, Ipc::kReplyInline, 0), true},
        {"length field above what arrived", lying, false},
        {"longer than a datagram may be",
         cgifront::makeDatagram(prefix + std::string(Ipc::kMaxBody, 'x'), Ipc::kReplyInline, 0),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::sendto(fd, c.datagram.data(), c.datagram.size(), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(c.datagram.size()))
            << std::strerror(errno);
        cgifront::Reply reply;
        EXPECT_EQ(fe.receive(reply, kWaitMs), c.taken) << fe.error();
    }
    ::close(fd);
}

std::atomic<int> g_failuresLeft{0};
int failingCreate(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    if (g_failuresLeft > 0) {
        --g_failuresLeft;
        return EAGAIN;
    }
    return pthread_create(t, a, f, arg);
}

template <class Pred>
bool waitUntil(Pred done, int ms = kWaitMs) {
    for (int i = 0; i < ms / 5 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// Ends the idle workers earlier tests left, so that the next request needs a new thread.
// Requests the test's handler holds until the test lets them go. The handler keeps its own share
// of the state, and the requests are let go however the test ends: one that fails midway leaves
// no worker waiting for ever, nor the server's end waiting for one.
class HeldRequests {
public:
    HeldRequests() : state_(std::make_shared<State>()) {}
    ~HeldRequests() { release(); }
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;

    // What the handler calls: counts the request, then waits until the requests are let go.
    std::function<void()> hold() const {
        std::shared_ptr<State> state = state_;
        return [state] {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->entered;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        };
    }
    // Requests held so far; waits (a guard of kWaitMs) until there are `count`.
    int entered(int count = 0) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                 [&] { return state_->entered >= count; });
        return state_->entered;
    }
    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    // The next requests are held again.
    void holdAgain() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = false;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int entered = 0;
    };
    std::shared_ptr<State> state_;
};

// Each held front end gets its reply, "served".
void expectServed(const std::vector<std::unique_ptr<cgifront::FrontEnd>>& held) {
    for (const auto& fe : held) {
        cgifront::Reply reply;
        ASSERT_TRUE(fe->receive(reply, kWaitMs)) << fe->error();
        EXPECT_EQ(reply.body, "served");
    }
}

void endIdleWorkers() {
    setWorkerIdleTimeForTests(std::chrono::milliseconds(0));
    ASSERT_TRUE(waitUntil([] { return idleWorkers() == 0; }));
    setWorkerIdleTimeForTests(std::chrono::milliseconds(-1));
}

TEST_F(IpcServerTest, AFinishedWorkerServesTheNextRequestAndEndsWhenIdleLongEnough) {
    endIdleWorkers();
    std::mutex m;
    std::set<std::thread::id> threads;
    agenttest::setHandler([&](_EXTENSION_CONTROL_BLOCK* block) {
        {
            std::lock_guard<std::mutex> lock(m);
            threads.insert(std::this_thread::get_id());
        }
        CEcb ecb(block);
        ecb.SendResponse("text/plain", "ok", 0, false);
        return 1u;
    });
    cgifront::FrontEnd fe;
    for (int i = 0; i < 20; ++i) {
        cgifront::Reply reply;
        ASSERT_TRUE(fe.exchange(document({}), reply, kWaitMs)) << fe.error();
        EXPECT_EQ(reply.body, "ok");
        ASSERT_TRUE(waitUntil([] { return idleWorkers() == 1; }));
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(activeWorkers(), 0);

    setWorkerIdleTimeForTests(std::chrono::milliseconds(50));
    EXPECT_TRUE(waitUntil([] { return idleWorkers() == 0; }));
    setWorkerIdleTimeForTests(std::chrono::milliseconds(-1));
    expectStillServing();
}

// A worker that cannot start costs its request only. A run of such refusals is said once: it
// lasts while they keep coming less than the quiet time apart, however long that is and whether
// requests are served between them or none comes; one that comes after the quiet time is said
// again. The fault runs' clock moves only where the test moves it.
TEST_F(IpcServerTest, AWorkerThatCannotStartCostsOnlyItsRequest) {
    OsUtil::stopFaultRunClockForTests();
    echoIdHandler();
    endIdleWorkers();
    setWorkerThreadCreateForTests(&failingCreate);
    const std::string line = "request refused: no worker thread could be started";
    cgifront::FrontEnd fe;
    const auto refused = [&](int n) {
        g_failuresLeft = n;
        for (int i = 0; i < n; ++i) {
            cgifront::Reply reply;
            ASSERT_TRUE(fe.exchange(document({{"ID", "refused"}}), reply, kWaitMs)) << fe.error();
            EXPECT_EQ(reply.status(), 503);
            EXPECT_EQ(reply.body, "");
        }
    };
    const auto served = [&] {
        cgifront::Reply reply;
        ASSERT_TRUE(fe.exchange(document({{"ID", "served"}}), reply, kWaitMs)) << fe.error();
        EXPECT_EQ(reply.body, "served");
        ASSERT_TRUE(waitUntil([] { return activeWorkers() == 0; }));
        endIdleWorkers();
    };
    const auto almostQuiet = OsUtil::kFaultRunQuiet * 4 / 5;

    // Refusals at once, then a fault that keeps coming for over four quiet times, requests served
    // or none at all between its refusals: one run.
    refused(3);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        if (i % 2) served();
        OsUtil::advanceFaultRunClockForTests(almostQuiet);
        refused(1);
    }
    EXPECT_EQ(syslogLines(), std::vector<std::string>(1, line));
    // Gone for the quiet time while the agent served: the next refusal is said again, and so it
    // is after an idle quiet time.
    served();
    OsUtil::advanceFaultRunClockForTests(OsUtil::kFaultRunQuiet);
    served();
    refused(2);
    EXPECT_EQ(syslogLines(), std::vector<std::string>(2, line));
    OsUtil::advanceFaultRunClockForTests(OsUtil::kFaultRunQuiet);
    refused(1);
    EXPECT_EQ(syslogLines(), std::vector<std::string>(3, line));
    setWorkerThreadCreateForTests(nullptr);
    expectStillServing();
}

// An exception out of a request ends that request alone: memory that ran out is answered busy,
// anything else ends it without a reply, as an unreadable request; one syslog line each.
TEST_F(IpcServerTest, AnExceptionInARequestEndsOnlyThatRequest) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        int status;  // 0: no reply
        const char* line;
    };
    const Case cases[] = {
        {"an error", [] { throw std::runtime_error("handler failed"); }, 0,
         "request ended without a reply: handler failed"},
        {"no memory", [] { throw std::bad_alloc(); }, 503,
         "memory ran out: a request was answered 503 (std::bad_alloc)"},
        {"no memory in the parser", [] { throw xercesc::OutOfMemoryException(); }, 503,
         "memory ran out: a request was answered 503 (OutOfMemoryException)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case its own run of memory failures: the last is over.
        OsUtil::advanceFaultRunClockForTests(OsUtil::kFaultRunQuiet);
        ASSERT_TRUE(waitUntil([] { return activeWorkers() == 0; }));
        {
            std::lock_guard<std::mutex> g(syslogMutex_);
            syslogLines_.clear();
        }
        agenttest::setHandler([&c](_EXTENSION_CONTROL_BLOCK*) -> std::uint32_t {
            c.fail();
            return 1u;
        });
        cgifront::FrontEnd fe;
        cgifront::Reply reply;
        EXPECT_EQ(fe.exchange(document({}), reply, c.status ? kWaitMs : kSilenceMs), c.status != 0);
        EXPECT_EQ(reply.status(), c.status);
        EXPECT_EQ(reply.body, "");
        // The failed request is over (its line written) before the handler changes.
        for (int i = 0; i < 1000 && syslogLines().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        expectStillServing();
        EXPECT_EQ(syslogLines(), std::vector<std::string>{c.line});
    }
}

// Memory that ran out where a handler caught the failure and answered with its own error is
// said too, once for a run of such requests, and the reserve is taken again meanwhile. The run
// goes on while failures come less than the quiet time apart, and a failure after the quiet time
// is said again, whether requests were served meanwhile or not.
TEST_F(IpcServerTest, MemoryThatRanOutIsSaidOnceARunWhoeverCaughtIt) {
    if (testsupport::kSanitized)
        GTEST_SKIP() << "a sanitizer's allocator ends the process where an allocation fails "
                        "instead of failing it";
    ASSERT_TRUE(OsUtil::installMemoryReserve(1 << 20));
    OsUtil::stopFaultRunClockForTests();
    HeldRequests gate;
    std::atomic<bool> fails{true};
    agenttest::setHandler([hold = gate.hold(), &fails](_EXTENSION_CONTROL_BLOCK* block) {
        hold();
        CEcb ecb(block);
        try {
            std::vector<char> buffer(fails ? std::size_t(1) << 50 : 16);
            ecb.SendResponse("text/plain", "allocated", 0, false);
        } catch (const std::bad_alloc&) {
            ecb.dwHttpStatusCode = 500;
            ecb.SendResponse("text/plain", "no room", 0, false);
        }
        return 1u;
    });
    int sent = 0;
    // Three requests at once, each answered as `body` says.
    const auto batch = [&](const std::string& body) {
        std::vector<std::unique_ptr<cgifront::FrontEnd>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<cgifront::FrontEnd>());
            ASSERT_TRUE(held.back()->send(document({}))) << held.back()->error();
        }
        sent += 3;
        ASSERT_EQ(gate.entered(sent), sent);
        gate.release();
        for (const auto& fe : held) {
            cgifront::Reply reply;
            ASSERT_TRUE(fe->receive(reply, kWaitMs * 2)) << fe->error();
            EXPECT_EQ(reply.status(), body == "no room" ? 500 : 200);
            EXPECT_EQ(reply.body, body);
        }
        ASSERT_TRUE(waitUntil([] { return activeWorkers() == 0; }));
        gate.holdAgain();
    };
    const std::string line = "memory ran out: a request was answered 500 (std::bad_alloc)";

    batch("no room");
    EXPECT_EQ(syslogLines(), std::vector<std::string>(1, line));
    EXPECT_GT(OsUtil::memoryReserveHeld(), 0u);
    // Failures that keep coming less than the quiet time apart, with requests served between
    // them: the same run.
    for (int i = 0; i < 3; ++i) {
        fails = false;
        batch("allocated");
        OsUtil::advanceFaultRunClockForTests(OsUtil::kFaultRunQuiet * 4 / 5);
        fails = true;
        batch("no room");
    }
    EXPECT_EQ(syslogLines(), std::vector<std::string>(1, line));
    // None for the quiet time while requests were served: the next is said again.
    fails = false;
    batch("allocated");
    OsUtil::advanceFaultRunClockForTests(OsUtil::kFaultRunQuiet);
    batch("allocated");
    fails = true;
    batch("no room");
    EXPECT_EQ(syslogLines(), std::vector<std::string>(2, line));
    EXPECT_GT(OsUtil::memoryReserveHeld(), 0u);
}

TEST_F(IpcServerTest, ARequestWhoseReplyWouldComeBackToTheServerIsDropped) {
    std::atomic<int> calls{0};
    agenttest::setHandler([&calls](_EXTENSION_CONTROL_BLOCK* block) {
        ++calls;
        CEcb ecb(block);
        ecb.SendResponse("text/plain", "x", 0, false);
        return 1u;
    });
    cgifront::FrontEnd fe;
    ASSERT_TRUE(fe.sendDatagram(cgifront::makeDatagram(document({}), 1, 0))) << fe.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSilenceMs));
    expectStillServing();  // the loop took the dropped datagram before this request
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(syslogLines(), std::vector<std::string>{
                                 "request dropped: its reply would go to the agent's own socket"});
}

TEST_F(IpcServerTest, WorkersAreCappedAndTheRestRefusedAtOnce) {
    HeldRequests gate;
    agenttest::setHandler([hold = gate.hold()](_EXTENSION_CONTROL_BLOCK* block) {
        hold();
        CEcb ecb(block);
        ecb.SendResponse("text/plain", "served", 0, false);
        return 1u;
    });
    setWorkerCapForTests(3);
    std::vector<std::unique_ptr<cgifront::FrontEnd>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<cgifront::FrontEnd>());
        ASSERT_TRUE(held.back()->send(document({}))) << held.back()->error();
    }
    ASSERT_EQ(gate.entered(3), 3);
    EXPECT_EQ(activeWorkers(), 3);

    for (int i = 0; i < 2; ++i) {
        cgifront::FrontEnd late;
        cgifront::Reply reply;
        ASSERT_TRUE(late.exchange(document({}), reply, kWaitMs)) << late.error();
        EXPECT_EQ(reply.status(), 503);
    }
    EXPECT_EQ(syslogLines(),
              std::vector<std::string>{"requests refused: 3 requests are being served already"});
    gate.release();
    expectServed(held);
    for (int i = 0; i < 500 && activeWorkers() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(activeWorkers(), 0);
    setWorkerCapForTests(0);
    expectStillServing();
}

// Request documents in work before their rights are bounded together: one past the budget waits
// a while, then is answered busy with one syslog line; a small one is served meanwhile; a request
// whose rights were accepted no longer counts.
TEST_F(IpcServerTest, RequestsPastTheBudgetOfWorkBeforeTheRightsAreBusy) {
    HeldRequests gate;
    agenttest::setHandler([hold = gate.hold()](_EXTENSION_CONTROL_BLOCK* block) {
        CEcb ecb(block);
        char value[8] = "";
        std::uint32_t size = sizeof value;
        if (ecb.GetServerVariable("ACCEPT", value, &size))
            ecb.ServerSupportFunction(SSF_RIGHTS_ACCEPTED, nullptr, nullptr, nullptr);
        size = sizeof value;
        if (ecb.GetServerVariable("BLOCK", value, &size)) hold();
        ecb.SendResponse("text/plain", "served", 0, false);
        return 1u;
    });
    const std::string block(200 * 1024, 'b');
    const std::string blocking = document({{"BLOCK", "1"}}, {block});
    const std::string accepted = document({{"BLOCK", "1"}, {"ACCEPT", "1"}}, {block});
    const std::string plain = document({}, {block});
    setRightlessBudgetForTests(blocking.size() * 3 / 2, blocking.size() * 3 / 2,
                               std::chrono::milliseconds(300));

    cgifront::FrontEnd first;
    ASSERT_TRUE(first.send(blocking)) << first.error();
    ASSERT_EQ(gate.entered(1), 1);
    EXPECT_EQ(rightlessBytes(), blocking.size());
    for (int i = 0; i < 2; ++i) {
        cgifront::FrontEnd late;
        cgifront::Reply reply;
        ASSERT_TRUE(late.exchange(plain, reply, kWaitMs)) << late.error();
        EXPECT_EQ(reply.header, "Status: 503 Service Unavailable\r\n\r\n");
    }
    EXPECT_EQ(syslogLines(), std::vector<std::string>{
                                 "requests refused: " + std::to_string(blocking.size()) +
                                 " bytes of requests are in work before their rights already"});
    {
        cgifront::FrontEnd small;
        cgifront::Reply reply;
        ASSERT_TRUE(small.exchange(document({}), reply, kWaitMs)) << small.error();
        EXPECT_EQ(reply.body, "served");
    }

    // Once its rights are accepted a request no longer holds room.
    cgifront::FrontEnd second;
    gate.release();
    cgifront::Reply reply;
    ASSERT_TRUE(first.receive(reply, kWaitMs)) << first.error();
    EXPECT_EQ(reply.body, "served");
    gate.holdAgain();
    ASSERT_TRUE(second.send(accepted)) << second.error();
    ASSERT_EQ(gate.entered(2), 2);
    EXPECT_EQ(rightlessBytes(), 0u);
    cgifront::FrontEnd third;
    ASSERT_TRUE(third.exchange(plain, reply, kWaitMs)) << third.error();
    EXPECT_EQ(reply.body, "served");
    gate.release();
    ASSERT_TRUE(second.receive(reply, kWaitMs)) << second.error();
    EXPECT_EQ(reply.body, "served");
    setRightlessBudgetForTests(0, 0, std::chrono::milliseconds(-1));
}

// Requests whose documents show no rights hold at most the workers not kept for rights: one past
// them is answered busy at once, with one syslog line, while a request with rights is served.
TEST_F(IpcServerTest, RequestsWithoutRightsLeaveWorkersToThoseWithRights) {
    HeldRequests gate;
    agenttest::setHandler([hold = gate.hold()](_EXTENSION_CONTROL_BLOCK* block) {
        CEcb ecb(block);
        char value[8] = "";
        std::uint32_t size = sizeof value;
        if (ecb.GetServerVariable("BLOCK", value, &size)) hold();
        ecb.SendResponse("text/plain", "served", 0, false);
        return 1u;
    });
    setWorkerCapForTests(4, 2);
    const std::string rights = rightsVariableName();
    std::vector<std::unique_ptr<cgifront::FrontEnd>> held;
    auto hold = [&](const std::string& doc, int count) {
        held.push_back(std::make_unique<cgifront::FrontEnd>());
        ASSERT_TRUE(held.back()->send(doc)) << held.back()->error();
        ASSERT_EQ(gate.entered(count), count);
    };
    hold(document({{"BLOCK", "1"}}), 1);
    hold(document({{"BLOCK", "1"}, {rights, "READ_ONLY:00"}}), 2);  // grants nothing
    for (const std::string& doc : {document({}), document({{"BLOCK", "1"}})}) {
        cgifront::FrontEnd late;
        cgifront::Reply reply;
        ASSERT_TRUE(late.exchange(doc, reply, kWaitMs)) << late.error();
        EXPECT_EQ(reply.status(), 503);
    }
    EXPECT_EQ(syslogLines(), std::vector<std::string>{
                                 "requests refused: 2 requests without rights are being served "
                                 "already"});
    hold(document({{"BLOCK", "1"}, {rights, "READ_ONLY:10"}}), 3);
    {
        cgifront::FrontEnd withRights;
        cgifront::Reply reply;
        ASSERT_TRUE(withRights.exchange(document({{rights, "OPER_READ_WRITE:01"}}), reply, kWaitMs))
            << withRights.error();
        EXPECT_EQ(reply.body, "served");
    }
    gate.release();
    expectServed(held);
    for (int i = 0; i < 500 && activeWorkers() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    setWorkerCapForTests(0);
    expectStillServing();
}

// Documents whose heads show no rights keep to their share of the budget: one larger than it is
// answered busy at once, where the same document with rights is served.
TEST_F(IpcServerTest, DocumentsWithoutRightsKeepToTheirShareOfTheBudget) {
    echoIdHandler();
    const std::string block(200 * 1024, 'b');
    const std::string without = document({{"ID", "without"}}, {block});
    const std::string with =
        document({{"ID", "with"}, {rightsVariableName(), "READ_ONLY:10"}}, {block});
    // Ten minutes of waiting: a refusal that came at all came at once.
    setRightlessBudgetForTests(with.size() * 4, with.size() / 2, std::chrono::minutes(10));
    cgifront::FrontEnd fe;
    cgifront::Reply reply;
    ASSERT_TRUE(fe.exchange(without, reply, kWaitMs)) << fe.error();
    EXPECT_EQ(reply.status(), 503);
    ASSERT_TRUE(fe.exchange(with, reply, kWaitMs)) << fe.error();
    EXPECT_EQ(reply.body, "with");
    setRightlessBudgetForTests(0, 0, std::chrono::milliseconds(-1));
}

TEST_F(IpcServerTest, AFrontEndThatDoesNotReadLosesItsRepliesAndHoldsNoWorker) {
    echoIdHandler();
    // A front-end socket that is never read: its queue takes a few replies, then it is full.
    const unsigned long number = 4000000001ul;
    const std::string path = Ipc::socketPath(number);
    int deaf = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(deaf, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(deaf, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    cgifront::FrontEnd fe;
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(fe.sendDatagram(cgifront::makeDatagram(document({{"ID", "deaf"}}), 1,
                                                           static_cast<std::uint32_t>(number))));

    // Others are answered meanwhile, and the workers of the unread replies give up.
    expectStillServing();
    for (int i = 0; i < 1500 && activeWorkers() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(activeWorkers(), 0);
    const std::vector<std::string> lines = syslogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "reply lost: front end " + std::to_string(number) + " did not take it");
    ::close(deaf);
    ::unlink(path.c_str());
}

TEST(IpcServerStart, AStaleSocketFileIsReplacedAndCloseRemovesIt) {
    agenttest::ScopedRoot root;
    const std::string sock = Ipc::socketPath(0);
    std::filesystem::create_directories(Ipc::socketDir());
    ASSERT_TRUE(testsupport::writeFile(sock, "stale"));
    std::thread server([] { runRequestServer(); });
    for (int i = 0; i < 1000 && serverDescriptor() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(serverDescriptor(), 0);
    struct stat st;
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(closeServerSocket(), 0);
    server.join();
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_EQ(serverDescriptor(), -1);
}

// The descriptor kept spare for a syslog line about running out of descriptors is taken before
// the socket exists, so that it is there from the first request on; where none can be had the
// start fails saying so, and no socket is made. In a child, whose limit the test lowers to leave
// no descriptor free (each test runs in a process of its own, which has taken no spare yet).
TEST(IpcServerStart, NoSocketWithoutTheSpareDescriptor) {
    agenttest::ScopedRoot root;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        int firstFree = 0;
        while (::fcntl(firstFree, F_GETFD) != -1) ++firstFree;
        rlimit limit;
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(firstFree);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        std::string reason;
        const bool opened = openRequestServer(reason);
        const std::string text = (opened ? "opened " : "refused ") + reason;
        if (::write(report[1], text.data(), text.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text,
              "refused no descriptor can be kept spare for the syslog: /dev/null: Too many open "
              "files");
    EXPECT_FALSE(std::filesystem::exists(Ipc::socketPath(0)));
}

TEST(IpcServerSend, ResultCodesOfTheSendFunctions) {
    agenttest::ScopedRoot root;
    std::filesystem::create_directories(Ipc::socketDir());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // No peer socket "socket77": ten attempts fail.
    EXPECT_EQ(SendOneMessage(3, "abc", 77, fd), 5);
    // A reply file whose front end cannot be told of it is removed at once: no wait for a read
    // that cannot come (time runs a thousand times slower meanwhile).
    std::string big(Ipc::kMaxBody + 1, 'x');
    OsUtil::setTimeScaleForTests(1000);
    std::promise<int> result;
    std::thread sender([&] {
        result.set_value(
            SendResult(static_cast<std::uint32_t>(big.size()), big.data(), 0, 0, 77, fd));
    });
    std::future<int> sent = result.get_future();
    const bool ended = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    OsUtil::setTimeScaleForTests(1.0);
    if (!ended) ::unlink(Ipc::replyFilePath(77).c_str());  // ends a wait for its read
    sender.join();
    EXPECT_TRUE(ended) << "the reply file was kept for a front end that was never told of it";
    EXPECT_EQ(sent.get(), 5);
    EXPECT_FALSE(std::filesystem::exists(Ipc::replyFilePath(77)));
    // A reply file the disk does not take whole (a file size limit, in a process of its own)
    // is removed with its error.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = Ipc::kMaxBody;
        setrlimit(RLIMIT_FSIZE, &limit);
        const int rc = SendResult(static_cast<std::uint32_t>(big.size()), big.data(), 0, 0, 77, fd);
        _exit(rc == Ipc::kErrReplyFileWrite && !std::filesystem::exists(Ipc::replyFilePath(77))
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(Ipc::replyFilePath(77)));
    // A reply file that cannot be created.
    std::filesystem::remove_all(Ipc::socketDir());
    EXPECT_EQ(SendResult(static_cast<std::uint32_t>(big.size()), big.data(), 0, 0, 77, fd), 7);
    ::close(fd);
}

}  // namespace
