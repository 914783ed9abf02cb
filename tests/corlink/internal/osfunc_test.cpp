/*
 * Checks the OS wrappers: which socket errors count as an orderly end, conversion of backslashes
 * in paths, and shared file opening that waits while another process holds the lock but fails at
 * once on a missing file. It also checks a counting semaphore built from create, signal, wait and
 * close calls.
 */
#include "corlink/osfunc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// ENOENT, EINVAL, EMFILE, EPROTO and ECONNRESET are reported as 0, an orderly end; any other error
// is returned as it is.
TEST(CorlinkOs, SocketErrorsThatCountAsOrderlyEnd) {
    const struct {
        int error;
        int reported;
    } cases[] = {{ENOENT, 0},
                 {EINVAL, 0},
                 {EMFILE, 0},
                 {EPROTO, 0},
                 {ECONNRESET, 0},
                 {EBADF, EBADF},
                 {ETIMEDOUT, ETIMEDOUT},
                 {EPIPE, EPIPE}};
    for (const auto& c : cases) {
        errno = c.error;
        EXPECT_EQ(OSGetLastSocketError("recv"), c.reported) << c.error;
    }
    EXPECT_EQ(OSSocketErrorHandler(EBADF), EBADF);
    EXPECT_EQ(OSSocketErrorHandler(ECONNRESET), 0);
}

TEST(CorlinkOs, FileAffinityTurnsBackslashes) {
    char path[] = "a\\b\\c/d";
    // The path is rewritten in place, and the same buffer is returned.
    EXPECT_STREQ(OSFileAffinity(path), "a/b/c/d");
}

// A missing file is no lock to wait for: the open gives up at once with its reason (a wait for
// the hour given would outlast the test's own time-out).
TEST(CorlinkOs, SharedOpenOfMissingFileGivesUpAtOnce) {
    testsupport::TempDir dir;
    errno = 0;
    EXPECT_EQ(DtxZaphOpenSharedFileWithWait(dir.sub("none").c_str(), O_RDWR, 1, 0664, 3600), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(CorlinkOs, SharedOpenWaitsForAnotherProcessLock) {
    testsupport::TempDir dir;
    std::string path = dir.sub("locked");
    int fd = sopen(path.c_str(), O_CREAT | O_RDWR, 1, 0664);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    // The lock is held by this process, so the child must wait for it.
    pid_t child = fork();
    if (child == 0) {
        // The lock belongs to the parent: the child cannot take it within one second.
        auto start = Clock::now();
        int got = DtxZaphOpenSharedFileWithWait(path.c_str(), O_RDWR, 1, 0664, 1);
        auto waited = Clock::now() - start;
        // The 900 ms bound leaves slack for timer precision on the one-second wait.
        _exit(got == -1 && waited >= std::chrono::milliseconds(900) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
    // Closing the descriptor releases the lock, so a new open succeeds.
    int again = DtxZaphOpenSharedFileWithWait(path.c_str(), O_RDWR, 1, 0664, 1);
    EXPECT_GE(again, 0);
    close(again);
}

TEST(CorlinkOs, SemaphoreCountsSignals) {
    semaphore_t* event = OSCreateSemaphoreEvent();
    ASSERT_NE(event, nullptr);
    OSSignalSemaphoreEvent(event);
    OSSignalSemaphoreEvent(event);
    // Two signals are stored, so two waits return without blocking.
    OSWaitForSemaphoreEvent(event);
    OSWaitForSemaphoreEvent(event);
    bool woke = false;
    std::thread waiter([&] {
        OSWaitForSemaphoreEvent(event);
        woke = true;
    });
    // The 20 ms pause gives the waiter time to block on an empty count.
    OSSleep(20);
    EXPECT_FALSE(woke);
    OSSignalSemaphoreEvent(event);
    waiter.join();
    EXPECT_TRUE(woke);
    OSCloseSemaphoreEvent(event);
    // Closing null is accepted.
    OSCloseSemaphoreEvent(nullptr);
}

}  // namespace
