/*
 * Tests named locks, which serialize threads and processes through a write lock on a file under
 * the lock directory, together with their registry, OsUtil::Exception and the atomic counters. The
 * fixture moves the root to a temporary directory for each test, so every lock file is made under
 * it, and puts the old root back afterwards. A name must be registered before a lock on it can be
 * taken; a thread that holds a lock may take it again, and the file lock is given up only when its
 * outermost scope ends. otherProcessCanLock probes the file from a forked child, because record
 * locks held by one process never conflict with requests from that same process.
 */
#include "foundation/namedlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/root.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

class NamedLockTest : public testing::Test {
protected:
    // Saved so that TearDown can restore the root the rest of the suite uses.
    void SetUp() override {
        savedRoot_ = OsUtil::rootDir();
        OsUtil::setRootForTests(tmp_.path());
    }
    void TearDown() override { OsUtil::setRootForTests(savedRoot_); }

    std::string lockPath(const std::string& file) const {
        return OsUtil::underRoot(OsUtil::kLockDir) + file;
    }

    // In a forked child: whether a write lock on the file can be had right now.
    bool otherProcessCanLock(const std::string& file) {
        const std::string path = lockPath(file);
        // A child is needed: in this process F_SETLK would succeed on a file this process already
        // locks.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(path.c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // F_SETLK fails at once instead of waiting; l_len 0 covers the whole file. A file that
            // cannot be opened counts as "cannot lock" too.
            _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    testsupport::TempDir tmp_{"kta-lock"};
    std::string savedRoot_;
};

}  // namespace

TEST(OsException, Forms) {
    // A code of 0 leaves the message empty, while a text gives code 0 with that text; any other
    // code takes strerror's text for it.
    OsUtil::Exception zero(0);
    EXPECT_EQ(zero.code, 0);
    EXPECT_TRUE(zero.message.isEmpty());

    OsUtil::Exception text("Error: Unable to open log file for writing.");
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.message.str(), "Error: Unable to open log file for writing.");

    OsUtil::Exception inval(22);
    EXPECT_EQ(inval.code, 22);
    EXPECT_EQ(inval.message.str(), std::strerror(22));
    OsUtil::Exception copy(inval);
    EXPECT_EQ(copy.code, 22);
    EXPECT_EQ(copy.message.str(), inval.message.str());

    errno = ENOENT;
    EXPECT_EQ(OsUtil::getLastError(), ENOENT);
}

TEST_F(NamedLockTest, UnregisteredNameThrows22AndCreatesNothing) {
    try {
        // 22 is EINVAL. The name is rejected before any directory or file is made, as the access
        // check below shows.
        OsUtil::NamedLock lock("NeverRegistered");
        FAIL() << "no exception";
    } catch (const OsUtil::Exception& e) {
        EXPECT_EQ(e.code, 22);
        EXPECT_EQ(e.message.str(), std::strerror(22));
    }
    EXPECT_NE(access(lockPath("NeverRegistered").c_str(), F_OK), 0);
}

TEST_F(NamedLockTest, FirstAcquisitionCreatesDirectoryAndFile) {
    // With umask 022 a requested 0755 would stay 0755, so the modes checked below are the ones the
    // code asks for.
    const mode_t oldMask = umask(022);
    OsUtil::registerNamedLock("CreateTest");
    { OsUtil::NamedLock lock("CreateTest"); }
    umask(oldMask);

    struct stat st;
    ASSERT_EQ(stat(OsUtil::underRoot("/var/spool/daltrix").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(OsUtil::underRoot(OsUtil::kLockDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(lockPath("CreateTest").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Registering took the registry lock, whose file has its own name.
    EXPECT_EQ(access(lockPath("osutil_semaphore_osutil.lock").c_str(), F_OK), 0);
    OsUtil::unregisterNamedLock("CreateTest");
}

TEST_F(NamedLockTest, HolderReentersAndReleasesAtOuterScope) {
    {
        // OS_UTIL_LOCK's file is osutil_semaphore_osutil.lock, the name probed below.
        OsUtil::NamedLock outer("OS_UTIL_LOCK");
        // registerNamedLock takes OS_UTIL_LOCK again: it must not block.
        OsUtil::registerNamedLock("Nested");
        EXPECT_FALSE(otherProcessCanLock("osutil_semaphore_osutil.lock"));
        { OsUtil::NamedLock inner("OS_UTIL_LOCK"); }
        EXPECT_FALSE(otherProcessCanLock("osutil_semaphore_osutil.lock"));
        // The nested take inside registerNamedLock and the inner scope have both released, back to
        // the outer hold alone.
        EXPECT_EQ(OsUtil::LockRegistry::instance().find("OS_UTIL_LOCK")->holdCount, 1);
    }
    EXPECT_TRUE(otherProcessCanLock("osutil_semaphore_osutil.lock"));
    { OsUtil::GlobalLock global; }
    EXPECT_TRUE(otherProcessCanLock("OS_UTIL_GLOBAL_LOCK"));
    OsUtil::unregisterNamedLock("Nested");
}

TEST_F(NamedLockTest, SecondThreadWaitsForOutermostScope) {
    OsUtil::registerNamedLock("Threads");
    std::atomic<int> step{0};
    std::atomic<bool> secondIn{false};
    std::atomic<int> stepSeenBySecond{-1};

    // The first thread holds the lock twice and sets step to 1 once it is in; after the inner
    // release it waits 50 ms more to show that the second thread still cannot enter, then sets
    // step to 2 just before its outer release.
    std::thread first([&] {
        OsUtil::NamedLock outer("Threads");
        {
            OsUtil::NamedLock inner("Threads");
            step = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(secondIn.load());
        step = 2;
    });
    while (step.load() < 1) std::this_thread::yield();
    std::thread second([&] {
        OsUtil::NamedLock lock("Threads");
        secondIn = true;
        stepSeenBySecond = step.load();
    });
    first.join();
    second.join();
    // 2 proves the second thread entered only after the first thread's outermost scope ended.
    EXPECT_EQ(stepSeenBySecond.load(), 2);
    OsUtil::unregisterNamedLock("Threads");
}

TEST_F(NamedLockTest, ExcludesAnotherProcess) {
    OsUtil::registerNamedLock("Procs");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    constexpr auto kHold = std::chrono::milliseconds(300);
    // The child creates this marker while it still holds the lock; the parent finding it proves it
    // waited for the release.
    const std::string marker = OsUtil::rootDir() + "released";

    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        {
            OsUtil::NamedLock lock("Procs");
            (void)!write(ready[1], "x", 1);
            std::this_thread::sleep_for(kHold);
            // Marks the end of the hold while the lock is still taken.
            (void)!creat(marker.c_str(), 0600);
        }
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    {
        OsUtil::NamedLock lock("Procs");
        EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "taken while the other process held it";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    OsUtil::unregisterNamedLock("Procs");
}

TEST_F(NamedLockTest, RegistrationsAreCounted) {
    // Unregistering is counted: two registrations need two unregistrations before the entry is
    // gone, and a name never registered is ignored.
    OsUtil::unregisterNamedLock("NoSuchName");  // changes nothing
    EXPECT_EQ(OsUtil::LockRegistry::instance().find("NoSuchName"), nullptr);

    OsUtil::registerNamedLock("Twice");
    OsUtil::registerNamedLock("Twice");
    EXPECT_EQ(OsUtil::LockRegistry::instance().find("twice"), nullptr);  // names keep their case
    OsUtil::unregisterNamedLock("Twice");
    ASSERT_NE(OsUtil::LockRegistry::instance().find("Twice"), nullptr);
    { OsUtil::NamedLock lock("Twice"); }
    OsUtil::unregisterNamedLock("Twice");
    EXPECT_EQ(OsUtil::LockRegistry::instance().find("Twice"), nullptr);
    EXPECT_THROW(OsUtil::NamedLock("Twice"), OsUtil::Exception);
}

TEST_F(NamedLockTest, UnopenableLockFileThrows22AndLeavesEntryFree) {
    // Registration opens the registry lock first; then block the directory with a plain file.
    OsUtil::registerNamedLock("Blocked");
    // The lock directory's path is turned into a plain file, so the lock directory cannot be made
    // and the lock file cannot be opened.
    std::filesystem::remove_all(tmp_.sub("var"));
    ASSERT_TRUE(testsupport::writeFile(tmp_.sub("var/spool/daltrix/ktagent/lock"), "x"));

    try {
        OsUtil::NamedLock lock("Blocked");
        FAIL() << "no exception";
    } catch (const OsUtil::Exception& e) {
        EXPECT_EQ(e.code, 22);
    }
    auto* entry = OsUtil::LockRegistry::instance().find("Blocked");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->holdCount, 0);
    EXPECT_EQ(entry->fd, -1);
    // Ownership was given up: another thread gets the same failure instead of blocking.
    std::thread other([] { EXPECT_THROW(OsUtil::NamedLock("Blocked"), OsUtil::Exception); });
    other.join();
}

TEST_F(NamedLockTest, FailedReleaseThrowsUnlessUnwinding) {
    OsUtil::registerNamedLock("BadRelease");
    auto* entry = OsUtil::LockRegistry::instance().find("BadRelease");
    // Storing a descriptor that is not open makes the release at scope end fail.
    const int closedFd = 1000;  // not open in this process

    try {
        OsUtil::NamedLock lock("BadRelease");
        close(entry->fd);
        entry->fd = closedFd;
    } catch (const OsUtil::Exception& e) {
        EXPECT_EQ(e.code, 22);
    }
    // The hold count is 0 even though the release failed.
    EXPECT_EQ(entry->holdCount, 0);

    // -1 is the value an entry has with no file open (as in the test above), so the next lock
    // opens the file again.
    entry->fd = -1;
    // During unwinding the release failure is dropped and the first exception arrives.
    EXPECT_THROW(
        {
            OsUtil::NamedLock lock("BadRelease");
            close(entry->fd);
            entry->fd = closedFd;
            throw std::runtime_error("first");
        },
        std::runtime_error);
    entry->fd = -1;
    { OsUtil::NamedLock again("BadRelease"); }  // the entry is usable again
}

TEST_F(NamedLockTest, CounterOperations) {
    int v = 0;
    EXPECT_EQ(OsUtil::atomicIncrement(v), 1);
    EXPECT_EQ(OsUtil::atomicDecrement(v), 0);
    EXPECT_EQ(v, 0);

    // Every change is indivisible: the returned values are all distinct.
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // atomicIncrement returns the new value; with 4 threads of 2000 each every value 1 to 8000
        // must turn up exactly once.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(OsUtil::atomicIncrement(v));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(v, kThreads * kEach);
    // One slot more than the count, since the returned values start at 1, not 0.
    std::vector<bool> hit(kThreads * kEach + 1, false);
    for (const auto& s : seen) {
        for (int x : s) {
            ASSERT_FALSE(hit[x]) << x;
            hit[x] = true;
        }
    }
}

TEST_F(NamedLockTest, RegistryLockFailureGivesOneException) {
    // No lock directory can be made: the registry lock fails, and building its exception
    // (which looks up the error text) must not need that lock again.
    ASSERT_TRUE(testsupport::writeFile(tmp_.sub("var/spool/daltrix/ktagent/lock"), "x"));
    try {
        OsUtil::registerNamedLock("AnyName");
        FAIL() << "no exception";
    } catch (const OsUtil::Exception& e) {
        EXPECT_EQ(e.code, 22);
        EXPECT_EQ(e.message.str(), std::strerror(22));
    }
    // The failed registration leaves no entry behind, and the error text can still be looked up
    // afterwards.
    EXPECT_EQ(OsUtil::LockRegistry::instance().find("AnyName"), nullptr);
    EXPECT_EQ(OsUtil::getErrorText(22).str(), std::strerror(22));
}
