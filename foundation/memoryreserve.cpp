#include "foundation/memoryreserve.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unicode/uclean.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <xercesc/util/OutOfMemoryException.hpp>

#include "foundation/faultrun.h"
#include "foundation/hostinfo.h"

namespace OsUtil {
namespace {

using Clock = std::chrono::steady_clock;

// A failing allocation waits in steps of this long, in all at most kWaitMillis, or
// kEndingWaitMillis where a failure would end the process.
constexpr int kWaitStepMillis = 10;
constexpr int kWaitMillis = 2000;
constexpr int kEndingWaitMillis = 10000;
// Failures of one thread further apart than this begin a new wait.
constexpr int kNewWaitGapMillis = 100;
// A failing thread gives the allocator's free memory back to the system at most this often.
constexpr int kTrimGapMillis = 100;

std::mutex g_mutex;  // guards the mapping; nothing allocates while it is held
void* g_reserve = nullptr;
std::size_t g_reserveBytes = 0;  // the installed size
std::atomic<std::size_t> g_held{0};
std::atomic<bool> g_installed{false};
FaultRun g_outOfMemory;  // said by reportOutOfMemory

thread_local Clock::time_point t_firstFailure;
thread_local Clock::time_point t_lastFailure;
thread_local Clock::time_point t_lastTrim;
thread_local const char* t_failed = nullptr;  // the last failed allocation's name, until taken

void* mapReserve(std::size_t bytes) {
    // Writable and private, so that it counts against a data limit as well as an address-space
    // one; never touched, so it costs no memory.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Lets the reserve go; true when it was held.
bool releaseReserve() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_reserve) return false;
    ::munmap(g_reserve, g_reserveBytes);
    g_reserve = nullptr;
    g_held = 0;
    return true;
}

void onOperatorNewFailure() {
    // While its thread unwinds a failure would end the process: an exception out of a
    // destructor.
    if (!allocationFailed(std::uncaught_exceptions() > 0)) {
        t_failed = "std::bad_alloc";
        throw std::bad_alloc();
    }
}

// The Unicode library's allocations (the XSLT processor's number formats, the parser's
// transcoders): it takes a null pointer into use in places, so its failures wait as the
// unwinding's do.
constexpr char kUnicodeFailure[] = "the Unicode library's allocation";

void* unicodeAlloc(const void*, size_t size) {
    for (;;) {
        void* p = std::malloc(size);
        if (p || size == 0) return p;
        if (!allocationFailed(true)) {
            t_failed = kUnicodeFailure;
            return p;
        }
    }
}

void* unicodeRealloc(const void*, void* mem, size_t size) {
    for (;;) {
        void* p = std::realloc(mem, size);
        if (p || size == 0) return p;
        if (!allocationFailed(true)) {
            t_failed = kUnicodeFailure;
            return p;
        }
    }
}

void unicodeFree(const void*, void* mem) { std::free(mem); }

// What the XML libraries throw where their allocation fails.
constexpr char kLibraryFailure[] = "OutOfMemoryException";

// Room of the XML libraries' own for their small allocations that cannot fail, once the heap
// and the reserve's room are gone: their destructors (a transformer's reset, a list's head)
// allocate while the memory they free is still held, by them or by other threads that wait
// as they do. Blocks of a power of two in size, each after a header naming its class; a freed
// block waits in its class's list for the next. Part of the image, so it costs address space
// from the start and memory only where it is used.
constexpr std::size_t kRoomBytes = 2 << 20;
constexpr std::size_t kRoomHeader = alignof(std::max_align_t);
constexpr int kRoomClasses = 13;  // 16 bytes to kSmallLibraryAllocation
static_assert(std::size_t{16} << (kRoomClasses - 1) == kSmallLibraryAllocation);

struct RoomBlock {
    RoomBlock* next;
};

std::mutex g_roomMutex;  // guards the room's lists and its end; nothing allocates while held
alignas(std::max_align_t) unsigned char g_room[kRoomBytes];
std::size_t g_roomUsed = 0;
RoomBlock* g_roomFree[kRoomClasses] = {};

bool inRoom(const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(g_room);
    return at >= begin && at < begin + kRoomBytes;
}

void* takeRoom(std::size_t size) {
    if (size > kSmallLibraryAllocation) return nullptr;
    int cls = 0;
    while ((std::size_t{16} << cls) < size) ++cls;
    std::lock_guard<std::mutex> lock(g_roomMutex);
    if (RoomBlock* block = g_roomFree[cls]) {
        g_roomFree[cls] = block->next;
        return block;
    }
    const std::size_t footprint = kRoomHeader + (std::size_t{16} << cls);
    if (kRoomBytes - g_roomUsed < footprint) return nullptr;
    unsigned char* header = g_room + g_roomUsed;
    g_roomUsed += footprint;
    *header = static_cast<unsigned char>(cls);
    return header + kRoomHeader;
}

void giveRoom(void* p) {
    const int cls = *(static_cast<unsigned char*>(p) - kRoomHeader);
    std::lock_guard<std::mutex> lock(g_roomMutex);
    auto* block = static_cast<RoomBlock*>(p);
    block->next = g_roomFree[cls];
    g_roomFree[cls] = block;
}

}  // namespace

bool installMemoryReserve(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_installed) return g_reserve != nullptr;
    g_reserve = mapReserve(bytes);
    if (!g_reserve) return false;
    g_reserveBytes = bytes;
    g_held = bytes;
    g_installed = true;
    std::set_new_handler(&onOperatorNewFailure);
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, &unicodeAlloc, &unicodeRealloc, &unicodeFree, &status);
    return true;
}

bool allocationFailed(bool failureEndsProcess) {
    if (!g_installed.load()) return false;
    // The first failure fails, and leaves its room to the unwinding; one that cannot fail
    // safely takes the room itself.
    if (releaseReserve()) return failureEndsProcess;
    const Clock::time_point now = Clock::now();
    if (now - t_lastFailure > std::chrono::milliseconds(kNewWaitGapMillis)) t_firstFailure = now;
    t_lastFailure = now;
    // What the allocator holds free in its other arenas goes back to the system, so that this
    // thread's arena may grow into it: a thread's failure says nothing of the others' arenas.
    if (now - t_lastTrim >= std::chrono::milliseconds(kTrimGapMillis)) {
        t_lastTrim = now;
        ::malloc_trim(0);
        return true;
    }
    const int bound = failureEndsProcess ? kEndingWaitMillis : kWaitMillis;
    if (now - t_firstFailure >= std::chrono::milliseconds(bound)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMillis));
    return true;
}

void* allocateForLibrary(std::size_t size) {
    const bool cannotFail = size <= kSmallLibraryAllocation || std::uncaught_exceptions() > 0;
    for (bool retried = false;; retried = true) {
        void* p = std::malloc(size > 0 ? size : 1);
        if (p) return p;
        // Once the reserve's room is gone too (or there was none to take), the library's own.
        if (cannotFail && g_installed.load() && (retried || g_held.load() == 0))
            if (void* room = takeRoom(size)) return room;
        if (!allocationFailed(cannotFail)) {
            t_failed = kLibraryFailure;
            return nullptr;
        }
    }
}

void freeForLibrary(void* p) {
    if (inRoom(p))
        giveRoom(p);
    else
        std::free(p);
}

void restoreMemoryReserve() {
    if (!g_installed.load() || g_held.load() != 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_reserve) return;
    // Taken only where as much again stays free beside it: a reserve that took the last room
    // would fail the next request's first allocation, whose letting go would give back just the
    // room the reserve took again at that request's end, and so on for every request.
    void* room = mapReserve(2 * g_reserveBytes);
    if (!room) return;
    ::munmap(static_cast<char*>(room) + g_reserveBytes, g_reserveBytes);
    g_reserve = room;
    g_held = g_reserveBytes;
}

const char* takeAllocationFailure() {
    const char* failed = t_failed;
    t_failed = nullptr;
    return failed;
}

bool handlingOutOfMemory(const char** what) {
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        if (what) *what = e.what();
        return true;
    } catch (const xercesc::OutOfMemoryException&) {
        if (what) *what = "OutOfMemoryException";
        return true;
    } catch (...) {
    }
    return false;
}

void rethrowOutOfMemory(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        if (handlingOutOfMemory()) throw;
    }
}

void reportOutOfMemory(const char* what, const char* failure) {
    if (!g_outOfMemory.came()) return;
    try {
        writeSysLog(std::string("memory ran out: ") + what + " (" + failure + ")");
    } catch (...) {
        g_outOfMemory.unsaid();  // said by the next one, when there is room to say it
    }
}

std::size_t memoryReserveHeld() { return g_held.load(); }

}  // namespace OsUtil
