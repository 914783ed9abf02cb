// The real agent under the faults of its host, one fault a case, each in a process of its own
// (and, for the disk, a mount namespace of its own): a file-size limit that the log reaches, a
// memory limit, a full disk under the socket folder, no descriptors left. Under each every
// request is answered with a status that says what happened, the agent lives, the fault is said
// once in the syslog, nothing is left in the socket folder, and once the fault is lifted the
// agent serves as before.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/ipcprotocol.h"
#include "foundation/faultrun.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/deadline.h"
#include "tests/support/growth.h"
#include "tests/support/tempdir.h"
#include "tools/benchsupport/memoryload.h"
#include "tools/benchsupport/privatemount.h"

namespace e2e {
namespace {

using testsupport::readFile;

constexpr int kWaitMs = 120000;
// A limit's name, as prlimit takes it.
using Resource = decltype(RLIMIT_AS);

class HostFaultTest;

// One fault: what the root needs before the start ("" or why the case cannot run here), how the
// fault is put on the running agent and lifted again, and what is sent under it and checked.
struct Fault {
    const char* name;
    std::function<std::string(HostFaultTest&)> prepare;
    std::function<void(HostFaultTest&)> apply;
    std::function<void(HostFaultTest&)> drive;
    std::function<void(HostFaultTest&)> lift;
    // Checked once the fault is lifted and the agent answered again.
    std::function<void(HostFaultTest&)> after;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class HostFaultTest : public DaemonTest, public ::testing::WithParamInterface<Fault> {
public:
    using DaemonTest::etc;
    using DaemonTest::pid_;
    using DaemonTest::root_;
    using DaemonTest::start;
    using DaemonTest::stderrText;
    using DaemonTest::stop;
    using DaemonTest::syslogText;

    std::string socketDir() const { return etc("sm/cache/cgi"); }
    std::string logPath() const {
        return root_.under("/var/spool/daltrix/ktagent/log/ktagent.log");
    }

    // A limit on the agent, as a service manager or the shell that started it sets it: the soft
    // one, which is enforced (raising a hard one takes a capability a test may lack).
    void setLimit(Resource resource, rlim_t value) {
        ASSERT_EQ(::prlimit(pid_, resource, nullptr, &saved_), 0) << std::strerror(errno);
        const rlimit limit = {value, saved_.rlim_max};
        ASSERT_EQ(::prlimit(pid_, resource, &limit, nullptr), 0) << std::strerror(errno);
    }
    // The limit it had before.
    void liftLimit(Resource resource) {
        ASSERT_EQ(::prlimit(pid_, resource, &saved_, nullptr), 0) << std::strerror(errno);
    }

    bool alive() {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // The reply of a request document sent by a front end of its own; status 0 when none came.
    cgifront::Reply send(const cgifront::Request& r, bool viaFile) {
        cgifront::Reply reply;
        try {
            cgifront::FrontEnd frontEnd(socketDir());
            const int guard = testsupport::kSanitized ? kWaitMs * 4 : kWaitMs;
            if (!frontEnd.exchange(r, reply, guard, viaFile)) reply = cgifront::Reply();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        return reply;
    }
    // `n` requests at once; their statuses.
    std::multiset<int> sendAtOnce(const cgifront::Request& r, int n, bool viaFile) {
        std::multiset<int> statuses;
        std::mutex mutex;
        std::vector<std::thread> senders;
        for (int i = 0; i < n; ++i)
            senders.emplace_back([&] {
                const int status = send(r, viaFile).status();
                std::lock_guard<std::mutex> lock(mutex);
                statuses.insert(status);
            });
        for (std::thread& t : senders) t.join();
        return statuses;
    }

    static cgifront::Request messagePage() {
        cgifront::Request r;
        r.vars = getVars("/ktagent/msg", "messageId=701", kReadOnlyRights);
        return r;
    }
    static cgifront::Request logPage() {
        cgifront::Request r;
        r.vars = getVars("/ktagent/log", "page=1", kReadOnlyRights);
        return r;
    }

    // What is left in the socket folder besides the sockets: request and reply files, waited for
    // a while (a reply file goes shortly after its front end read it).
    std::vector<std::string> leftInSocketFolder() const {
        std::vector<std::string> left;
        for (int i = 0; i < 2000; ++i) {
            left.clear();
            for (const auto& entry : std::filesystem::directory_iterator(socketDir())) {
                const std::string name = entry.path().filename();
                if (name.rfind("socket", 0) != 0 && name != "filler") left.push_back(name);
            }
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return left;
    }

    // How often a text occurs in the syslog.
    int syslogCount(const std::string& text) const {
        const std::string log = syslogText();
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    rlimit saved_{};
    std::unique_ptr<bench::PrivateTmpfs> disk_;
    std::string logBefore_;  // the log as the agent left it when it stopped under the fault
};

// The agent's version, asked as the management host asks it: a request that renders no page, so
// that it adds no transform to those of the load.
cgifront::Request versionCall() {
    const std::string body = "<method name=\"GetVersion\" type=\"call\"/>";
    cgifront::Request r;
    r.vars = postVars("/ktagent", "text/xml", body, kReadOnlyRights);
    r.data = {body};
    return r;
}

// One version call a second from a thread of its own, as on a busy host, until stopped: what
// each got, and since when every request has been served (a failure of the test's own counts as
// one not served too, marked with troubleNow). Its timeline goes into a failure's message.
class SteadyTraffic {
    using Clock = std::chrono::steady_clock;

public:
    explicit SteadyTraffic(HostFaultTest& t)
        : begin_(Clock::now()), trouble_(begin_), thread_([this, &t] {
              for (;;) {
                  {
                      std::lock_guard<std::mutex> lock(mutex_);
                      if (stopping_) return;
                  }
                  const int status = t.send(versionCall(), false).status();
                  std::unique_lock<std::mutex> lock(mutex_);
                  statuses_.push_back(status);
                  if (status != 200) trouble_ = Clock::now();
                  noteLocked("steady " + std::to_string(status));
                  stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
              }
          }) {}
    ~SteadyTraffic() { stop(); }
    SteadyTraffic(const SteadyTraffic&) = delete;
    SteadyTraffic& operator=(const SteadyTraffic&) = delete;

    void note(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        noteLocked(what);
    }
    void troubleNow() {
        std::lock_guard<std::mutex> lock(mutex_);
        trouble_ = Clock::now();
        noteLocked("trouble");
    }
    // Every request since `d` ago was served, and one was.
    bool servedFor(Clock::duration d) {
        std::lock_guard<std::mutex> lock(mutex_);
        return Clock::now() - trouble_ >= d && !statuses_.empty() && statuses_.back() == 200;
    }
    std::string timeline() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeline_;
    }
    // Ends the traffic; what each request got.
    std::vector<int> stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
        return statuses_;  // the thread has ended
    }

private:
    void noteLocked(const std::string& what) {
        timeline_ += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - begin_)
                                        .count()) +
                     " ms " + what + "\n";
    }

    const Clock::time_point begin_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;      // guarded by mutex_
    std::vector<int> statuses_;  // guarded by mutex_
    Clock::time_point trouble_;  // the last request not served; guarded by mutex_
    std::string timeline_;       // guarded by mutex_
    std::thread thread_;
};

// An administrator's XML method call whose request document (under the largest a request file
// may hold) is larger than the room the memory limit leaves the agent.
cgifront::Request largestCall() {
    const std::string& body = bench::methodCallOfMiB(45);
    cgifront::Request r;
    r.vars = postVars("/ktagent", "text/xml", body, kReadWriteRights);
    r.data = {body};
    return r;
}

// The lowest descriptor number the agent does not use: as a limit, it leaves none to open.
rlim_t firstFreeDescriptor(pid_t pid) {
    std::set<long> used;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        used.insert(std::stol(entry.path().filename()));
    rlim_t n = 0;
    while (used.count(static_cast<long>(n))) ++n;
    return n;
}

// A request the agent logs with its dump (about `bytes` of it) and answers with no page.
cgifront::Request dumped(std::size_t bytes) {
    const std::string body(bytes, 'x');
    cgifront::Request r;
    r.vars = postVars("/ktagent/nosuchpage", "text/plain", body, kReadOnlyRights);
    r.data = {body};
    return r;
}

const Fault kFaults[] = {
    {"FileSizeLimitReachedByTheLog", [](HostFaultTest&) { return std::string(); },
     [](HostFaultTest& t) {
         const auto size = std::filesystem::file_size(t.logPath());
         t.setLimit(RLIMIT_FSIZE, static_cast<rlim_t>(size + 100000));
     },
     [](HostFaultTest& t) {
         // Each request adds an entry of about 30 KB: the limit is reached by the fourth.
         for (int i = 0; i < 12; ++i) {
             EXPECT_EQ(t.send(dumped(30000), false).status(), 404) << i;
             EXPECT_EQ(t.send(HostFaultTest::messagePage(), false).status(), 200) << i;
         }
         EXPECT_EQ(t.syslogCount("an entry could not be written (File too large)"), 1)
             << t.syslogText();
         ASSERT_TRUE(t.alive());
         // The next start keeps the log as it is: no entry was left half written.
         ASSERT_EQ(t.stop() & 0x7f, 0);
         t.logBefore_ = readFile(t.logPath());
         t.start();
     },
     [](HostFaultTest&) {},
     [](HostFaultTest& t) {
         const std::string log = readFile(t.logPath());
         EXPECT_EQ(log.compare(0, t.logBefore_.size(), t.logBefore_), 0);
         EXPECT_EQ(log.find("has been archived"), std::string::npos);
         EXPECT_NE(log.find("<msgid>60</msgid>", t.logBefore_.size()), std::string::npos);
     }},
    {"MemoryLimit",
     [](HostFaultTest&) {
         // A sanitizer maps terabytes of shadow memory and reserves its heap up front, and its
         // allocator ends the process where an allocation fails instead of failing it.
         return testsupport::kSanitized
                    ? std::string(
                          "under a sanitizer an address-space limit cannot bite as the "
                          "system's allocator's does")
                    : std::string();
     },
     [](HostFaultTest& t) {
         const long kib = bench::addressSpaceKiB(t.pid_);
         ASSERT_GT(kib, 0);
         // About 30 MiB beyond what the agent maps once started (100 MiB on the development
         // machine), as `ulimit -v` would leave it.
         t.setLimit(RLIMIT_AS, static_cast<rlim_t>(kib + 30 * 1024) * 1024);
     },
     [](HostFaultTest& t) {
         bench::fillLog(t.socketDir(), 40, 70000);
         SteadyTraffic steady(t);
         // Two runs of the fault, each begun by a call whose document alone is larger than the
         // room the limit leaves, then the load; memlimitbench runs twenty a limit.
         for (int run = 1; run <= 2; ++run) {
             SCOPED_TRACE("run " + std::to_string(run));
             // Memory has not run out for longer than the quiet time, while the steady requests
             // were served: the call's failure begins a run, and is said.
             const int before = t.syslogCount("memory ran out: ");
             steady.note("call " + std::to_string(run));
             EXPECT_EQ(t.send(largestCall(), false).status(), 503) << t.syslogText();
             EXPECT_TRUE(testsupport::waitUntil(
                 [&] { return t.syslogCount("memory ran out: ") == before + 1; },
                 std::chrono::milliseconds(kWaitMs)))
                 << t.syslogText() << steady.timeline();
             steady.note("load " + std::to_string(run));
             const bench::MemoryLoadOutcome outcome = bench::sendMemoryLoad(
                 t.socketDir(), testsupport::kSanitized ? kWaitMs * 4 : kWaitMs, t.pid_);
             steady.troubleNow();
             EXPECT_EQ(outcome.methodStatuses.count(0), 0u) << t.syslogText();
             EXPECT_EQ(outcome.pageStatuses.count(0), 0u) << t.syslogText();
             for (const auto& statuses : {outcome.methodStatuses, outcome.pageStatuses})
                 for (const auto& [status, count] : statuses)
                     EXPECT_TRUE(status == 200 || status >= 400) << status;
             // The 8 MiB call through the gateway is refused, never an empty success.
             EXPECT_GE(outcome.gatewayStatus, 400);
             ASSERT_TRUE(t.alive()) << t.stderrText();
             // Workers that could not start are said at most once a run of the load.
             testsupport::settledCpuSecondsOf(t.pid_, [] {});
             EXPECT_LE(t.syslogCount("no worker thread could be started"), run) << t.syslogText();
             // The next run comes once every request has been served for longer than the quiet
             // time, the steady ones going on: the fault stayed away while the agent was busy.
             ASSERT_TRUE(testsupport::waitUntil(
                 [&] { return steady.servedFor(OsUtil::kFaultRunQuiet + std::chrono::seconds(1)); },
                 std::chrono::milliseconds(kWaitMs), std::chrono::milliseconds(100)))
                 << t.syslogText() << steady.timeline()
                 << testsupport::readFile("/proc/" + std::to_string(t.pid_) + "/status");
         }
         const std::vector<int> statuses = steady.stop();
         EXPECT_GE(statuses.size(), 2u);
         for (const int status : statuses) EXPECT_TRUE(status == 200 || status == 503) << status;
     },
     [](HostFaultTest& t) { t.liftLimit(RLIMIT_AS); }, [](HostFaultTest&) {}},
    {"FullDiskUnderTheSocketFolder",
     [](HostFaultTest& t) {
         std::filesystem::create_directories(t.socketDir());
         t.disk_ = std::make_unique<bench::PrivateTmpfs>(t.socketDir(), 256 * 1024);
         if (!t.disk_->mounted()) return "no private tmpfs here: " + t.disk_->error();
         // Log pages of every entry: more than a datagram takes, so they go through reply files.
         SmCfg settings(nullptr);
         settings.setValue("ktLogPageSize", "1000");
         settings.save();
         return std::string();
     },
     [](HostFaultTest& t) {
         for (int i = 0; i < 150; ++i) t.send(dumped(10), false);
         const std::string filler = t.socketDir() + "/filler";
         const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         const std::string block(4096, 'f');
         while (::write(fd, block.data(), block.size()) > 0) {
         }
         ::close(fd);
     },
     [](HostFaultTest& t) {
         for (int i = 0; i < 3; ++i) {
             const cgifront::Reply reply = t.send(HostFaultTest::logPage(), false);
             EXPECT_EQ(reply.status(), 503) << i;
             EXPECT_EQ(reply.datagramFlags, Ipc::kReplyInline);
             EXPECT_EQ(reply.headerValue("Content-type"), "text/plain");
             EXPECT_EQ(reply.body,
                       "The agent could not write its reply: No space left on device\n");
         }
         EXPECT_EQ(
             t.syslogCount("cannot go through their reply files: " + t.socketDir() + "/toclient"),
             1)
             << t.syslogText();
         EXPECT_EQ(t.syslogCount("No space left on device"), 1) << t.syslogText();
         EXPECT_EQ(t.syslogCount("reply lost"), 0) << t.syslogText();
     },
     [](HostFaultTest& t) { std::filesystem::remove(t.socketDir() + "/filler"); },
     [](HostFaultTest& t) {
         const cgifront::Reply page = t.send(HostFaultTest::logPage(), false);
         EXPECT_EQ(page.datagramFlags, Ipc::kReplyFile);
         EXPECT_NE(page.body.find("The request could not be served."), std::string::npos);
     }},
    {"NoDescriptorLeft", [](HostFaultTest&) { return std::string(); },
     [](HostFaultTest& t) { t.setLimit(RLIMIT_NOFILE, firstFreeDescriptor(t.pid_)); },
     [](HostFaultTest& t) {
         const std::multiset<int> statuses = t.sendAtOnce(HostFaultTest::messagePage(), 40, true);
         EXPECT_EQ(statuses.size(), 40u);
         EXPECT_EQ(statuses.count(503), 40u);
         EXPECT_EQ(t.syslogCount("requests refused: their request files cannot be opened (Too "
                                 "many open files)"),
                   1)
             << t.syslogText();
     },
     [](HostFaultTest& t) { t.liftLimit(RLIMIT_NOFILE); },
     [](HostFaultTest& t) { EXPECT_EQ(t.send(HostFaultTest::messagePage(), true).status(), 200); }},
};

TEST_P(HostFaultTest, EveryRequestIsAnsweredAndTheAgentLives) {
    const Fault& fault = GetParam();
    const std::string unavailable = fault.prepare(*this);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    start();
    fault.apply(*this);
    if (HasFatalFailure()) return;
    fault.drive(*this);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(alive());
    EXPECT_EQ(leftInSocketFolder(), std::vector<std::string>());
    fault.lift(*this);
    EXPECT_EQ(send(messagePage(), false).status(), 200) << syslogText();
    fault.after(*this);
    EXPECT_EQ(leftInSocketFolder(), std::vector<std::string>());
    EXPECT_EQ(stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(HostFaults, HostFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
