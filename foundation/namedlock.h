// Process-level named locks: a registered name maps to a lock file in the lock directory,
// held with a whole-file fcntl write lock plus an in-process owner thread, so a lock excludes
// other processes and other threads; the owning thread may take it again (hold count).
// Also the counter operations under which smart-pointer counts change. All thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/osexception.h"
#include "foundation/ustring.h"

namespace OsUtil {

// Fixed names and files of the lock directory.
constexpr const char kLockDir[] = "/var/spool/daltrix/ktagent/lock/";
constexpr const char kRegistryLockName[] = "OS_UTIL_LOCK";
constexpr const char kRegistryLockFile[] = "osutil_semaphore_osutil.lock";
constexpr const char kGlobalLockName[] = "OS_UTIL_GLOBAL_LOCK";
// The error code every lock failure carries (EINVAL).
constexpr int kLockErrorCode = 22;

// The process-wide map from lock name to lock file. Created on first use, never destroyed.
class LockRegistry {
public:
    struct Entry {
        std::string fileName;  // inside the lock directory
        int fd = -1;           // opened on first acquisition, then kept open
        std::int32_t holdCount = 0;
        std::thread::id owner;  // none while free
        std::uint64_t fdRootGeneration = 0;
        bool removed = false;
        std::condition_variable freed;
    };

    static LockRegistry& instance();
    // The entry of a registered name, or null.
    Entry* find(const uString& name);

private:
    friend class NamedLock;
    friend void registerNamedLock(const uString& name);
    friend void unregisterNamedLock(const uString& name);

    LockRegistry();
    std::shared_ptr<Entry> findLocked(const uString& name);

    std::mutex mutex_;  // guards the map and every entry's state
    std::map<uString, std::pair<std::shared_ptr<Entry>, std::int32_t>> names_;
};

void registerNamedLock(const uString& name);
void unregisterNamedLock(const uString& name);

// Takes the write lock of a lock file, opening (and creating) it when fd is -1; polls every
// 10 ms while another process holds it. False when the file cannot be opened.
bool lockFile(const std::string& fileName, int& fd);
// Takes the write lock of a lock file as lockFile does, without waiting: false with errno EAGAIN
// when another process holds it, or with the open's errno when the file cannot be opened.
bool tryLockFile(const std::string& fileName, int& fd);
// Releases the record lock (the descriptor stays open); false only when that fails.
bool unlockFile(int fd);

// Scope lock on a registered name. Throws Exception (code 22) when the name is not registered
// or its lock file cannot be opened. The destructor throws Exception (code 22) when releasing
// fails, unless an exception is already propagating.
class NamedLock {
public:
    explicit NamedLock(const uString& name);
    virtual ~NamedLock() noexcept(false);
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

protected:
    uString name;
};

// NamedLock on "OS_UTIL_GLOBAL_LOCK".
class GlobalLock : public NamedLock {
public:
    GlobalLock();
};

// Change value by +1 / -1 indivisibly for every thread of the process and return the value this
// change produced. The counts are memory of this process only, so no lock file is involved.
inline int atomicIncrement(int& value) { return __atomic_add_fetch(&value, 1, __ATOMIC_ACQ_REL); }
inline int atomicDecrement(int& value) { return __atomic_sub_fetch(&value, 1, __ATOMIC_ACQ_REL); }

}  // namespace OsUtil
