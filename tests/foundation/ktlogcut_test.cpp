// The log's cut where the disk has no room for it: entries past the bound cost their own bytes,
// the failure is reported once and tried again only when the room can have changed, a copy the
// disk refused never replaces the log, and no entry that fits is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "tests/foundation/logtestutil.h"
#include "tests/support/growth.h"
#include "tools/benchsupport/privatemount.h"
#include "tools/benchsupport/procfigures.h"

namespace {

namespace fs = std::filesystem;
using logtest::element;
using logtest::LogTest;
using logtest::splitLog;

constexpr std::size_t kDataBytes = 2000;  // an entry's record is some 2.2 KB

// Bytes this process has read and written so far.
struct Io {
    long long read = 0, written = 0;
    static Io now() {
        Io io;
        bench::ioBytes(getpid(), io.read, io.written);
        return io;
    }
};

class LogCutTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        OsUtil::setSyslogSinkForTests(
            [this](const std::string&, int, const std::string& line) { syslog.push_back(line); });
    }
    void TearDown() override {
        OsUtil::setSyslogSinkForTests(nullptr);
        OsUtil::setFreeRoomForTests(nullptr);
        OsUtil::setTimeScaleForTests(1.0);
        LogTest::TearDown();
    }

    long fileSize() const { return static_cast<long>(fs::file_size(logPath)); }
    std::string logDir() const { return fs::path(logPath).parent_path().string(); }

    // The log's folder answers that it has `bytes` free; each question is kept with the log's
    // size at that moment.
    void answerFreeRoom(std::int64_t bytes) {
        OsUtil::setFreeRoomForTests([this, bytes](const std::string&) {
            asked.push_back(fileSize());
            return bytes;
        });
    }

    // Writes entry number i; true when the log kept it, whose record is then remembered. What
    // the writing read and wrote is added to `io`.
    bool write(ktLog& log, int i, Io* io = nullptr) {
        KTALog::DataEvent ev(8, std::string(kDataBytes, static_cast<char>('a' + i % 26)));
        ev.args.push_back(uString::fromInt(i, false));
        const int before = log.GetEntryCount();
        const Io io0 = Io::now();
        const std::string id = log.Write(ev).str();
        if (io) {
            const Io io1 = Io::now();
            io->read += io1.read - io0.read;
            io->written += io1.written - io0.written;
        }
        // The entry is the last one, or the one before the report that followed it.
        const std::string text = testsupport::readFile(logPath);
        for (int pos = log.GetEntryCount() - 1; pos >= 0 && pos >= log.GetEntryCount() - 2; --pos) {
            const LogIndexEntry at = log.GetIndexEntry(pos);
            const std::string record =
                text.substr(static_cast<std::size_t>(at.offset), static_cast<std::size_t>(at.size));
            if (record.compare(11, id.size(), id) != 0) continue;
            written[id] = record;
            lastKept = id;
            return true;
        }
        EXPECT_EQ(log.GetEntryCount(), before) << "entry " << i << " is not where it belongs";
        return false;
    }

    // Every entry in the file is one written here, byte for byte, or a report of an owed cut;
    // gives the reports.
    std::vector<std::string> checkEntries(ktLog& log) {
        std::vector<std::string> reports;
        const auto parts = splitLog(testsupport::readFile(logPath));
        EXPECT_EQ(static_cast<int>(parts.entries.size()), log.GetEntryCount());
        for (const std::string& e : parts.entries) {
            const std::string id = e.substr(11, 13);
            if (element(e, "msgid") == std::to_string(LogConst::kCutFailedMsgId)) {
                reports.push_back(e);
                continue;
            }
            const auto it = written.find(id);
            if (it == written.end()) {
                ADD_FAILURE() << "an entry that was not written: " << id;
                continue;
            }
            EXPECT_EQ(e, it->second) << id;
        }
        return reports;
    }

    // The log opens as it is: no archive, the same entries.
    void checkOpens(ktLog& log) {
        ktLog reopened(logPath, "", "ktalog", "1.0", "KTA");
        EXPECT_EQ(reopened.GetEntryCount(), log.GetEntryCount());
        EXPECT_FALSE(fs::exists(OsUtil::underRoot(OsUtil::getExecutablePath().str()) +
                                LogConst::kArchiveSuffix));
        EXPECT_TRUE(logtest::wellFormed(testsupport::readFile(logPath) + "</ktalog>"));
    }

    std::size_t temporaryFiles() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(logDir()))
            if (e.path().filename().string().rfind(OsUtil::kTempFilePrefix, 0) == 0) ++n;
        return n;
    }

    std::vector<std::string> syslog;
    std::vector<long> asked;                     // the log's size at each question of free room
    std::map<std::string, std::string> written;  // id -> record of every entry kept
    std::string lastKept;                        // the id of the entry kept last
};

constexpr long kRecordRoom = 2500;  // more than one entry's record
// The bytes the process wrote beside the log's own: none, but under a sanitizer whose checks of
// undefined behaviour probe a vtable the first time they meet it by writing 16 bytes into a
// pipe of their own. A few of those, never a copy of the log.
constexpr long kProbeBytes = testsupport::kSanitized ? 4 * 16 : 0;

TEST_F(LogCutTest, WithoutRoomForTheCopyEntriesPastTheBoundCostTheirOwnBytes) {
    constexpr long kBound = 64 * 1024;
    constexpr long kShare = kBound * LogConst::kCutRetryPercent / 100;
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    log.SetMaxBytesForTests(kBound);
    answerFreeRoom(kBound / 4);  // far less than the three quarters a cut keeps
    int i = 0;
    while (fileSize() + kRecordRoom < kBound) ASSERT_TRUE(write(log, i++));
    EXPECT_TRUE(asked.empty());

    const long before = fileSize();
    Io io;
    int past = 0;
    for (; fileSize() < kBound * 3 / 2; ++past) {
        ASSERT_LT(past, 100) << "the log does not grow past its bound";
        ASSERT_TRUE(write(log, i++, &io));
    }
    // Every byte written went into the log (no copy was begun), and the log was not read again.
    EXPECT_GE(io.written, fileSize() - before);
    EXPECT_LE(io.written, fileSize() - before + kProbeBytes);
    EXPECT_LT(io.read, 1024 * past);
    // Asked at the first entry past the bound, then again each time entries of a share of the
    // bound had come.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_GT(asked[0] + kRecordRoom, kBound);
    for (std::size_t k = 1; k < asked.size(); ++k) {
        EXPECT_GE(asked[k] - asked[k - 1], kShare - 2 * kRecordRoom) << k;
        EXPECT_LE(asked[k] - asked[k - 1], kShare + kRecordRoom) << k;
    }
    // Said once, in the syslog and in the log; no entry lost.
    ASSERT_EQ(syslog.size(), 1u);
    EXPECT_NE(syslog[0].find("could not be cut"), std::string::npos) << syslog[0];
    EXPECT_NE(syslog[0].find("no room for the copy"), std::string::npos) << syslog[0];
    std::vector<std::string> reports = checkEntries(log);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(element(reports[0], "data"), "<![CDATA[no room for the copy]]>");
    EXPECT_EQ(log.GetEntryCount(), i + 1);

    // Room again: the cut comes when it is tried again, and keeps the newest entries.
    OsUtil::setFreeRoomForTests(nullptr);
    int tries = 0;
    while (fileSize() > kBound && tries < 100) {
        ASSERT_TRUE(write(log, i++));
        ++tries;
    }
    EXPECT_LE(tries, kShare / static_cast<long>(kDataBytes) + 1);
    EXPECT_LE(fileSize(), kBound * LogConst::kCutToPercent / 100 + kRecordRoom);
    reports = checkEntries(log);
    EXPECT_LE(reports.size(), 1u);
    EXPECT_EQ(splitLog(testsupport::readFile(logPath)).entries.back(), written[lastKept]);
    EXPECT_EQ(syslog.size(), 1u);
    EXPECT_EQ(temporaryFiles(), 0u);

    // A cut that fails after one was made is a new fault, reported again.
    answerFreeRoom(kBound / 4);
    for (int n = 0; fileSize() < kBound + kRecordRoom; ++n) {
        ASSERT_LT(n, 100);
        ASSERT_TRUE(write(log, i++));
    }
    EXPECT_EQ(syslog.size(), 2u);
    checkOpens(log);
}

TEST_F(LogCutTest, AnOwedCutIsTriedAgainAfterAWhile) {
    constexpr long kBound = 64 * 1024;
    OsUtil::setTimeScaleForTests(0.001);
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    log.SetMaxBytesForTests(kBound);
    answerFreeRoom(0);
    int i = 0;
    while (asked.empty()) {
        ASSERT_LT(i, 100);
        ASSERT_TRUE(write(log, i++));
    }
    OsUtil::sleepFor(std::chrono::seconds(LogConst::kCutRetrySeconds));
    ASSERT_TRUE(write(log, i++));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(syslog.size(), 1u);
}

// While a cut is owed the file grows only up to its ceiling: entries past it are refused with
// one report, the log stays one that opens, and the cut comes once there is room, refused
// entries counting towards the share after which it is tried again.
TEST_F(LogCutTest, WhileACutIsOwedTheFileStopsAtItsCeiling) {
    constexpr long kBound = 32 * 1024;
    constexpr long kCeiling = kBound * LogConst::kOwedCutCeilingPercent / 100;
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    log.SetMaxBytesForTests(kBound);
    answerFreeRoom(0);
    int i = 0;
    while (write(log, i)) ASSERT_LT(++i, 1000);
    EXPECT_LE(fileSize(), kCeiling);
    EXPECT_GT(fileSize() + kRecordRoom, kCeiling);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(write(log, i + 1 + k));
    ASSERT_EQ(syslog.size(), 2u);
    EXPECT_NE(syslog[0].find("could not be cut"), std::string::npos) << syslog[0];
    EXPECT_NE(syslog[1].find("entries are refused"), std::string::npos) << syslog[1];
    EXPECT_EQ(checkEntries(log).size(), 1u);
    checkOpens(log);

    OsUtil::setFreeRoomForTests(nullptr);
    int tries = 0;
    while (!write(log, i++)) ASSERT_LT(++tries, 100);
    EXPECT_LE(tries, kBound * LogConst::kCutRetryPercent / 100 / static_cast<long>(kDataBytes));
    EXPECT_LE(fileSize(), kBound * LogConst::kCutToPercent / 100 + kRecordRoom);
    checkEntries(log);
    checkOpens(log);
}

// The disk refuses the copy half way (a file size limit): the partial copy goes, the log stays
// byte for byte, and the cut is not tried again at the next entry.
TEST_F(LogCutTest, ACopyTheDiskRefusesIsNeverRenamedOverTheLog) {
    constexpr long kBound = 64 * 1024;
    {
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        log.SetMaxBytesForTests(kBound);
        for (int i = 0; fileSize() + kRecordRoom < kBound; ++i) ASSERT_TRUE(write(log, i));
    }
    const std::string before = testsupport::readFile(logPath);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        std::vector<std::string> lines;
        OsUtil::setSyslogSinkForTests(
            [&lines](const std::string&, int, const std::string& line) { lines.push_back(line); });
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        log.SetMaxBytesForTests(kBound);
        // Half the bound: the copy of three quarters stops half way, and so does the entry,
        // appended past it.
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(kBound / 2);
        setrlimit(RLIMIT_FSIZE, &limit);
        KTALog::DataEvent ev(8, std::string(kDataBytes, 'z'));
        const Io io0 = Io::now();
        log.Write(ev);
        const Io io1 = Io::now();
        log.Write(ev);
        const Io io2 = Io::now();
        int fault = 0;
        if (lines.size() != 2) fault |= 1;
        if (lines.empty() || lines[0].find("could not be cut") == std::string::npos ||
            lines[0].find("File too large") == std::string::npos)
            fault |= 2;
        // The failed copy read what it copied and not the log again; the next entry tried no
        // copy and appended nothing.
        if (io1.read - io0.read > static_cast<long long>(before.size())) fault |= 16;
        if (io2.written != io1.written) fault |= 4;
        if (log.GetEntryCount() != static_cast<int>(splitLog(before).entries.size())) fault |= 8;
        _exit(fault);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::readFile(logPath), before);
    EXPECT_EQ(temporaryFiles(), 0u);
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    EXPECT_EQ(log.GetEntryCount(), static_cast<int>(splitLog(before).entries.size()));
    checkOpens(log);
}

// The same on a real file system that runs full: the log's folder is a tmpfs of three bounds
// with a filler of one and a half, so that half a bound is free past the bound, and room enough
// for the cut once the filler goes.
TEST_F(LogCutTest, OnASmallFileSystemEntriesPastTheBoundCostTheirOwnBytes) {
    constexpr long kBound = 256 * 1024;
    constexpr long kShare = kBound * LogConst::kCutRetryPercent / 100;
    bench::PrivateTmpfs disk(logDir(), kBound * 3);
    if (!disk.mounted()) GTEST_SKIP() << "no private tmpfs here: " << disk.error();
    const std::string filler = logDir() + "/filler";
    ASSERT_TRUE(testsupport::writeFile(filler, std::string(kBound * 3 / 2, 'f')));
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    log.SetMaxBytesForTests(kBound);
    int i = 0;
    while (fileSize() + kRecordRoom < kBound) ASSERT_TRUE(write(log, i++));

    // Past the bound until the disk is full: each entry writes its own record (one of them the
    // report's too) and reads nothing of the log.
    long long refusedWritten = -1;
    for (;; ++i) {
        ASSERT_LT(i, 10000);
        const long size = fileSize();
        Io io;
        const bool kept = write(log, i, &io);
        EXPECT_LE(io.written, (kept ? fileSize() - size : kRecordRoom) + kProbeBytes)
            << "entry " << i;
        EXPECT_LT(io.read, 1024) << "entry " << i;
        if (!kept) {
            // Refused only where it truly did not fit.
            EXPECT_LT(OsUtil::freeRoomOf(logDir()), kRecordRoom + 4096);
            refusedWritten = io.written;
            break;
        }
    }
    EXPECT_GE(refusedWritten, 0);
    EXPECT_GT(fileSize(), kBound);
    ASSERT_EQ(syslog.size(), 2u);
    EXPECT_NE(syslog[0].find("could not be cut"), std::string::npos) << syslog[0];
    EXPECT_NE(syslog[1].find("No space left on device"), std::string::npos) << syslog[1];
    EXPECT_EQ(checkEntries(log).size(), 1u);
    EXPECT_EQ(temporaryFiles(), 0u);
    checkOpens(log);

    // Room again: the cut comes within a share of entries.
    ASSERT_TRUE(fs::remove(filler));
    int tries = 0;
    for (const long full = fileSize(); fileSize() >= full; ++tries) {
        ASSERT_LT(tries, 1000);
        write(log, ++i);
    }
    EXPECT_LE(tries, kShare / static_cast<long>(kDataBytes) + 2);
    EXPECT_LE(fileSize(), kBound * LogConst::kCutToPercent / 100 + kRecordRoom);
    checkEntries(log);
    EXPECT_EQ(temporaryFiles(), 0u);
    checkOpens(log);
}

}  // namespace
