// Memory that runs out (an address-space or data limit of the process). The daemon keeps a
// reserve of address space for that moment: the first allocation that fails lets the reserve go
// and fails, so that the work it ends unwinds in the room it leaves. Where a failure cannot be
// survived (while a thread unwinds, as the XML libraries' destructors allocate and an exception
// out of one ends the process; a small allocation of the XML libraries, which they make in their
// destructors during any scope's end too; in the Unicode library, which takes a null pointer
// into use) the allocation takes that room itself, or waits for memory the others give back; any
// other that fails while the reserve is gone waits a moment too before it fails. A request's edge
// takes the reserve again once there is room for it and as much again, and says once per run of
// failures that memory ran out, also where the work caught the failure itself and answered with an
// error of its own. A run lasts while work keeps meeting failures and ends once none has for a
// while (faultrun.h). Without an installed reserve (programs other than the daemon) allocations
// fail as they always do. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <exception>

namespace OsUtil {

// Takes a reserve of `bytes` of address space and routes every failure of operator new and of
// the Unicode library's allocations through allocationFailed. Once per process, before the XML
// libraries start and before threads run; false when the reserve cannot be had.
bool installMemoryReserve(std::size_t bytes);

// Called where an allocation failed: true when it is worth trying again (after a short wait or
// with the reserve's room), false when the allocation is to fail. `failureEndsProcess`: the
// caller cannot fail safely (a destructor, a library that takes a null pointer into use), so it
// gets the reserve's room and waits longer.
bool allocationFailed(bool failureEndsProcess = false);

// Allocations of the XML libraries (their memory manager) of at most this many bytes are taken
// to be ones that cannot fail safely: the libraries make such small ones in their destructors
// and bookkeeping (a string cache giving a string back), where a failure ends the process or
// leaves them inconsistent. Their documents and buffers come in larger ones, which fail.
constexpr std::size_t kSmallLibraryAllocation = 64 * 1024;

// `size` bytes for the XML libraries' memory manager, or null where the allocation is to fail
// (the manager throws its own exception then): as operator new with the reserve, and one of at
// most kSmallLibraryAllocation bytes takes the reserve's room, then a room kept for the
// libraries alone, or waits, as one while the thread unwinds does.
void* allocateForLibrary(std::size_t size);

// Gives back what allocateForLibrary gave.
void freeForLibrary(void* p);

// Takes the reserve again when it was let go and there is room for it now, with as much again
// left free beside it.
void restoreMemoryReserve();

// The name of an allocation that failed on this thread since the last call (whatever caught
// it), or null; clears it. Allocates nothing.
const char* takeAllocationFailure();

// Whether the exception being handled is an allocation failure: std::bad_alloc or the XML
// libraries' OutOfMemoryException. Call only inside a catch block; `what` (when given) receives
// its name, which allocates nothing.
bool handlingOutOfMemory(const char** what = nullptr);

// Rethrows `failure` when it is an allocation failure (as above); nothing otherwise.
void rethrowOutOfMemory(const std::exception_ptr& failure);

// A request met a failure: one syslog line for a run of them (faultrun.h), naming what became of
// the request that began it and the failure.
void reportOutOfMemory(const char* what, const char* failure);

// The reserve's size; 0 while none is installed or it is let go.
std::size_t memoryReserveHeld();

}  // namespace OsUtil
