// The package download against the repository stand-in: answers, retries, entries and the
// cancel request.
#include "agent/install/pkgdownload.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "tests/agent/install/repofixture.h"
#include "tests/support/hostileserver.h"
#include "tests/support/scaledtime.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using installtest::LogEntry;
using installtest::messageText;
using installtest::packageData;

class PackageDownloadTest : public installtest::RepositoryTest {
protected:
    // "msgId|taskData|data|result|text" of every entry, for byte-exact comparison.
    std::vector<std::string> entryLines() const {
        std::vector<std::string> out;
        for (const LogEntry& e : data_->entries())
            out.push_back(std::to_string(e.msgId) + "|" + e.taskData + "|" + e.data + "|" +
                          std::to_string(e.result) + "|" + e.text);
        return out;
    }
    std::string line(int msgId, const std::string& name, const std::string& data = "",
                     int result = -1, bool withArgs = true) const {
        const std::vector<std::string> args = withArgs
                                                  ? std::vector<std::string>{name, host_->address()}
                                                  : std::vector<std::string>{};
        return std::to_string(msgId) + "|" + (msgId == 66 ? "" : packageData(name)) + "|" + data +
               "|" + std::to_string(result) + "|" + messageText(msgId, args);
    }
};

TEST_F(PackageDownloadTest, AnswersRetriesAndEntries) {
    offer("p1.rpm", "package bytes");
    struct Case {
        std::string what, script;
        bool cancel;
        bool saved;   // the file is in the cache afterwards
        bool result;  // a path is returned
        int status;   // downloadStatus afterwards
        int requests;
        std::vector<std::string> lines;
    } cases[] = {
        {"204 204 200",
         "p1.rpm:204,204,200",
         false,
         true,
         true,
         0,
         3,
         {line(66, "", "", -1, false), line(66, "", "", -1, false), line(21, "p1.rpm")}},
        // Busy answers and failed tries share one count of four.
        {"204 404 204 404",
         "p1.rpm:204,404,204,404",
         false,
         false,
         false,
         4,
         4,
         {line(66, "", "", -1, false), line(925, "p1.rpm", "HTTP_STATUS: 404", 100),
          line(66, "", "", -1, false), line(201, "p1.rpm", "HTTP_STATUS: 404", 4)}},
        {"four 404",
         "p1.rpm:404",
         false,
         false,
         false,
         4,
         4,
         {line(925, "p1.rpm", "HTTP_STATUS: 404", 100),
          line(925, "p1.rpm", "HTTP_STATUS: 404", 100),
          line(925, "p1.rpm", "HTTP_STATUS: 404", 100),
          line(201, "p1.rpm", "HTTP_STATUS: 404", 4)}},
        {"empty, 500, dropped, then 200",
         "p1.rpm:empty,500,drop,200",
         false,
         true,
         true,
         0,
         4,
         {line(925, "p1.rpm", "HTTP_STATUS: 200", 100),
          line(925, "p1.rpm", "HTTP_STATUS: 500", 100),
          line(925, "p1.rpm", "HTTP_STATUS: none, answer cut short", 100), line(21, "p1.rpm")}},
        // Answers not taken whole are failed tries, never a saved package; each says why.
        {"cut short, endless, lying length, then 200",
         "p1.rpm:cut-body,endless,long-length,200",
         false,
         true,
         true,
         0,
         4,
         {line(925, "p1.rpm", "HTTP_STATUS: 200, answer cut short", 100),
          line(925, "p1.rpm", "HTTP_STATUS: 200, answer too large", 100),
          line(925, "p1.rpm", "HTTP_STATUS: 200, answer too large", 100), line(21, "p1.rpm")}},
        {"cancel during a saving try", "p1.rpm:200", true, true, false, 4, 1, {line(21, "p1.rpm")}},
        {"cancel during a failing try", "p1.rpm:404", true, false, false, 4, 1, {}},
        {"cancel during a 204 pause",
         "p1.rpm:204",
         true,
         false,
         false,
         4,
         1,
         {line(66, "", "", -1, false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.script);
        data_.reset();  // a fresh log; the old one is dropped first
        data_ = std::make_unique<installtest::AgentData>();
        fs::remove(cache("p1.rpm"));
        setTask(InstallTask());
        setCancel(c.cancel);
        const std::string got = downloadPackage(repositoryUrl() + "?file=p1.rpm", "p1.rpm");
        EXPECT_EQ(got, c.result ? cache("p1.rpm") : "");
        EXPECT_EQ(fs::exists(cache("p1.rpm")), c.saved);
        if (c.saved) {
            EXPECT_EQ(testsupport::readFile(cache("p1.rpm")), "package bytes");
        }
        EXPECT_EQ(task().downloadStatus, c.status);
        EXPECT_EQ(repositoryRequests().size(), static_cast<std::size_t>(c.requests));
        EXPECT_EQ(entryLines(), c.lines);
        for (const LogEntry& e : data_->entries()) EXPECT_EQ(e.taskId, "KTA0000000042");
        // No body of a failed try is left behind.
        EXPECT_EQ(clienttest::cacheFiles().size(), 0u);
    }
}

// A repository that stays busy: its answers count as tries, so the download gives up after the
// fourth (entry 201 saying so, download status 4) instead of holding the install thread, and
// the busy answers' bodies do not pile up meanwhile. The library's cache folder is watched, so
// the count of bodies alive at once is read from what happened, in order, not sampled.
TEST_F(PackageDownloadTest, BusyAnswersAreBoundedTriesAndLeaveNoBodiesBehind) {
    script("p1.rpm:204");
    setTask(InstallTask());
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, clienttest::cacheDir().c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
              0);
    int alive = 0, most = 0, created = 0, deleted = 0;
    // Reads the events that came, waiting up to `waitMs` for the first; false when none came.
    auto readEvents = [&](int waitMs) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return false;
        alignas(inotify_event) char buffer[16384];
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                ++created;
                most = std::max(most, ++alive);
            } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                ++deleted;
                --alive;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        return n > 0;
    };
    // A guard, not a bound: a fetch that never gives up is ended by the cancel request.
    auto download = std::async(std::launch::async, [this] {
        return downloadPackage(repositoryUrl() + "?file=p1.rpm", "p1.rpm");
    });
    if (download.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the busy repository was asked without end";
        setCancel(true);
    }
    const std::string got = download.get();
    while (readEvents(0)) {
    }
    ::close(watch);
    EXPECT_EQ(got, "");
    EXPECT_EQ(task().downloadStatus, 4);
    EXPECT_EQ(repositoryRequests().size(), 4u);
    EXPECT_EQ(entryLines(),
              (std::vector<std::string>{line(66, "", "", -1, false), line(66, "", "", -1, false),
                                        line(66, "", "", -1, false),
                                        line(201, "p1.rpm", "HTTP_STATUS: 204", 4)}));
    EXPECT_EQ(created, 4);
    EXPECT_EQ(most, 1) << "bodies of earlier busy answers were still there";
    EXPECT_EQ(created, deleted);
    EXPECT_TRUE(clienttest::cacheFiles().empty());
}

TEST_F(PackageDownloadTest, NoConnectionSaysSo) {
    script("");
    const std::string closed = "https://" + host_->address() + ":1/ktrepository/repository";
    EXPECT_EQ(downloadPackage(closed + "?file=p1.rpm", "p1.rpm"), "");
    const auto entries = data_->entries();
    ASSERT_EQ(entries.size(), 4u);
    for (const LogEntry& e : entries) EXPECT_EQ(e.data, "HTTP_STATUS: none, no answer");
    EXPECT_EQ(entries.back().msgId, 201);
}

TEST_F(PackageDownloadTest, LocalNamesInSubfoldersAndRefusedNames) {
    offer("cp1.mnf", "<manifest/>");
    script("");
    const std::string local = "opt/qv/qvlod/bin/cp1.xml";
    EXPECT_EQ(downloadPackage(repositoryUrl() + "?file=cp1.mnf&catref=cp1.vlexe", local),
              cache(local));
    EXPECT_EQ(testsupport::readFile(cache(local)), "<manifest/>");
    ASSERT_EQ(data_->entries(21).size(), 1u);
    EXPECT_EQ(data_->entries(21)[0].taskData, packageData("cp1.xml"));
    EXPECT_EQ(data_->entries(21)[0].text, messageText(21, {"cp1.xml", host_->address()}));

    for (const char* bad : {"/etc/passwd", "../p1.rpm", "a/../../p1.rpm", "..", "a//b", ""}) {
        SCOPED_TRACE(bad);
        script("");
        setTask(InstallTask());
        EXPECT_EQ(downloadPackage(repositoryUrl() + "?file=p1.rpm", bad), "");
        EXPECT_EQ(task().downloadStatus, 4);
        EXPECT_TRUE(repositoryRequests().empty());
    }
    EXPECT_EQ(data_->entries().size(), 1u);
}

TEST_F(PackageDownloadTest, RefusedLoginAndCredentials) {
    offer("p1.rpm", "package bytes");
    script("p1.rpm:login,login,200");
    InstallTask t;
    t.loginName = "admin";
    t.loginPassword = "not-the-password";
    setTask(t);
    EXPECT_EQ(downloadPackage(repositoryUrl() + "?file=p1.rpm", "p1.rpm"), cache("p1.rpm"));
    const auto login = data_->entries(708);
    ASSERT_EQ(login.size(), 1u) << ::testing::PrintToString(entryLines());
    EXPECT_EQ(login[0].userId, "operator1");
    EXPECT_EQ(login[0].taskData, packageData("p1.rpm"));
    EXPECT_EQ(login[0].data, messageText(708, {host_->address()}));
    ASSERT_EQ(data_->entries(925).size(), 1u);
    EXPECT_EQ(data_->entries(925)[0].data, "HTTP_STATUS: 302");
    EXPECT_EQ(data_->entries(21).size(), 1u);
    for (const LogEntry& e : data_->entries())
        EXPECT_EQ(e.data.find("not-the-password"), std::string::npos);
}

// A fetch for an account of its own logs in with that account, names its task and user in
// its entries, and leaves the install task as it was.
TEST_F(PackageDownloadTest, AFetchForItsOwnAccount) {
    offer("p1.rpm", "package bytes");
    script("p1.rpm:login,200;gone.rpm:404");
    InstallTask t;
    t.loginName = "admin";
    t.loginPassword = "not-the-password";
    setTask(t);
    DownloadAccount account;
    account.repositoryHost = host_->address();
    account.loginName = "admin";
    account.loginPassword = "secret";
    account.taskId = "WIZ1";
    account.userName = "bob";
    EXPECT_EQ(downloadPackage(repositoryUrl() + "?file=p1.rpm", "p1.rpm", account),
              cache("p1.rpm"));
    EXPECT_EQ(downloadPackage(repositoryUrl() + "?file=gone.rpm", "gone.rpm", account), "");
    EXPECT_TRUE(data_->entries(708).empty()) << ::testing::PrintToString(entryLines());
    ASSERT_EQ(data_->entries(21).size(), 1u);
    for (const LogEntry& e : data_->entries()) EXPECT_EQ(e.taskId, "WIZ1");
    ASSERT_EQ(data_->entries(201).size(), 1u);
    EXPECT_EQ(task().downloadStatus, 0);
    EXPECT_EQ(task().taskId, "KTA0000000042");
}

// A package is fetched under the package's deadline, which grows with its stated length: with
// time scaled so that 8 MiB's deadline (the receive limit's 300 s and 256 s at 32 KiB/s) is about
// 16 s, a package whose last byte leaves at 0.65 of it is saved, though the fixed part alone (a
// call's 5 minutes too) would have ended it; where it ends is pinned by the client's own test.
TEST_F(PackageDownloadTest, APackageHasThePackagesDeadline) {
    constexpr std::size_t kLength = clienttest::kMaxBodyBytes;
    const double deadlineMs = 300000.0 + kLength * 1000.0 / (32 * 1024);
    testsupport::ScaledTime scale(testsupport::kPinnedDeadlineMs / deadlineMs);
    const std::string content(kLength, 'p');
    testsupport::HostileServer server(
        [&](testsupport::HostileServer::Peer& p) {
            if (p.send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kLength) +
                       "\r\n\r\n"))
                p.pace(content, testsupport::kTakenShare * testsupport::kPinnedDeadlineMs,
                       testsupport::kPinStepMs);
        },
        testsupport::HostileServer::Options{true});
    ASSERT_EQ(downloadPackage(server.url("/p1.rpm"), "p1.rpm"), cache("p1.rpm"))
        << ::testing::PrintToString(entryLines());
    EXPECT_EQ(fs::file_size(cache("p1.rpm")), kLength);
    EXPECT_EQ(entryLines(), std::vector<std::string>{line(21, "p1.rpm")});
}

}  // namespace
