// Memory that runs out where the reserve is installed: in a child whose address space is limited
// to what it has mapped and whose heap is then filled, the XML libraries' small allocations take
// the reserve's room (they are made where a failure cannot be survived), a large one fails, and
// what a worker does as it ends (trimming the idle parsers and transformers) allocates nothing.
// Not under a sanitizer, whose allocator ends the process where an allocation fails.
#include "foundation/memoryreserve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/domparserpool.h"
#include "foundation/transformerpool.h"
#include "tests/support/growth.h"

namespace {

constexpr std::size_t kReserve = 8 << 20;

long addressSpaceBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 7, "VmSize:") == 0) return std::atol(line.c_str() + 7) * 1024;
    return -1;
}

// Takes all the heap has. Never freed, so the heap stays full; kept in a volatile, so none is
// dropped as unused. Every size the allocator keeps freed chunks of apart (up to 1 KiB) is
// taken too.
void fillHeap() {
    static void* volatile kept;
    const auto fill = [](std::size_t size) {
        while ((kept = std::malloc(size)) != nullptr) {
        }
    };
    for (std::size_t size = 1 << 20; size > 1024; size /= 2) fill(size);
    for (std::size_t size = 1024; size >= 8; size -= 8) fill(size);
}

// In a child: the reserve installed, no address space left beyond what is mapped, the heap
// filled; then `allocate` runs, and the child's exit status is what it returns (20 where it
// throws).
int inFullChild(int (*allocate)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!OsUtil::installMemoryReserve(kReserve)) ::_exit(10);
        const long mapped = addressSpaceBytes();
        const rlimit limit = {static_cast<rlim_t>(mapped), RLIM_INFINITY};
        if (mapped <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(11);
        fillHeap();
        // An exception never leaves the child for the test's frames it was forked from.
        int status = 20;
        try {
            status = allocate();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(MemoryReserveTest, ASmallLibraryAllocationTakesTheReservesRoomWhereALargeOneFails) {
    if (testsupport::kSanitized)
        GTEST_SKIP() << "a sanitizer's allocator ends the process where an allocation fails "
                        "instead of failing it";
    // 0: got its memory, with the reserve let go; 1: failed, with the reserve let go.
    EXPECT_EQ(inFullChild([] {
                  if (!OsUtil::allocateForLibrary(4096)) return 2;
                  return OsUtil::memoryReserveHeld() == 0 ? 0 : 3;
              }),
              0);
    EXPECT_EQ(inFullChild([] {
                  if (OsUtil::allocateForLibrary(2 * kReserve)) return 2;
                  if (!OsUtil::takeAllocationFailure()) return 4;
                  return OsUtil::memoryReserveHeld() == 0 ? 1 : 3;
              }),
              1);
}

// With the heap and the reserve's room both gone, a small library allocation (a destructor's)
// takes the room kept for the libraries at once, and a block given back serves the next.
TEST(MemoryReserveTest, ASmallLibraryAllocationHasRoomOnceTheReserveIsGone) {
    if (testsupport::kSanitized)
        GTEST_SKIP() << "a sanitizer's allocator ends the process where an allocation fails "
                        "instead of failing it";
    EXPECT_EQ(inFullChild([] {
                  if (OsUtil::allocationFailed()) return 2;  // the reserve goes
                  fillHeap();
                  // Two rounds of blocks of more than half the room: the second one fits only in
                  // what the first gave back.
                  for (int round = 0; round < 2; ++round) {
                      void* blocks[24];
                      for (void*& block : blocks)
                          if (!(block = OsUtil::allocateForLibrary(40000))) return 3 + round;
                      for (void* block : blocks) OsUtil::freeForLibrary(block);
                  }
                  return 0;
              }),
              0);
}

// The reserve comes back only with as much room again beside it: taking the last room, it would
// fail every request's first allocation, whose release would give it back for the next.
TEST(MemoryReserveTest, TheReserveComesBackOnlyWithRoomBesideIt) {
    if (testsupport::kSanitized)
        GTEST_SKIP() << "a sanitizer's allocator ends the process where an allocation fails "
                        "instead of failing it";
    const pid_t child = ::fork();
    if (child == 0) {
        if (!OsUtil::installMemoryReserve(kReserve)) ::_exit(10);
        // Room for the reserve and half of it again once the reserve is let go.
        const long mapped = addressSpaceBytes();
        const rlimit limit = {static_cast<rlim_t>(mapped + kReserve / 2), RLIM_INFINITY};
        if (mapped <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(11);
        if (OsUtil::allocationFailed() || OsUtil::memoryReserveHeld() != 0) ::_exit(12);
        OsUtil::restoreMemoryReserve();
        if (OsUtil::memoryReserveHeld() != 0) ::_exit(1);
        // With the limit raised by as much again it comes back.
        const rlimit wider = {static_cast<rlim_t>(mapped + kReserve + kReserve / 2), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &wider) != 0) ::_exit(13);
        OsUtil::restoreMemoryReserve();
        if (OsUtil::memoryReserveHeld() != kReserve) ::_exit(2);
        // The room beside it is free: the reserve alone is what the process holds beyond before.
        ::_exit(addressSpaceBytes() <= mapped + 4096 ? 0 : 3);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each test runs in a process of its own, which has lent no parser or transformer yet: their
// pools do not exist, and trimming them must not make them (a worker's end cannot fail).
TEST(MemoryReserveTest, TrimmingTheIdleXmlObjectsAllocatesNothing) {
    if (testsupport::kSanitized)
        GTEST_SKIP() << "a sanitizer's allocator ends the process where an allocation fails "
                        "instead of failing it";
    EXPECT_EQ(inFullChild([] {
                  Xml::trimIdleParsers(0);
                  Xml::trimIdleTransformers(0);
                  return OsUtil::memoryReserveHeld() > 0 ? 0 : 3;
              }),
              0);
}

}  // namespace
