#include "foundation/namedlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

#include "foundation/root.h"

namespace OsUtil {

namespace {

constexpr long kPollNanos = 10L * 1000 * 1000;  // 10 ms between record-lock attempts
constexpr mode_t kLockDirMode = 0700;
constexpr mode_t kLockFileMode = 0600;

// Creates dir and its missing parents, each with mode 0700.
bool makeDirs(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), kLockDirMode) != 0 && errno != EEXIST) return false;
    }
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool setLock(int fd, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

// A descriptor opened under an earlier root points at the wrong file: reopen it.
void dropIfRootMoved(int& fd, std::uint64_t& generation) {
    const std::uint64_t now = rootGeneration();
    if (fd >= 0 && generation != now) {
        close(fd);
        fd = -1;
    }
    generation = now;
}

// Opens (and creates) the lock file when fd is -1; false when it cannot be opened.
bool openLockFile(const std::string& fileName, int& fd) {
    if (fd != -1) return true;
    const std::string dir = underRoot(kLockDir);
    makeDirs(dir);
    const int opened = open((dir + fileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (opened < 0) return false;
    fd = opened;
    return true;
}

}  // namespace

bool lockFile(const std::string& fileName, int& fd) {
    if (!openLockFile(fileName, fd)) return false;
    while (!setLock(fd, F_WRLCK)) {
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
        struct timespec ts = {0, kPollNanos};
        nanosleep(&ts, nullptr);
    }
    return true;
}

bool tryLockFile(const std::string& fileName, int& fd) {
    if (!openLockFile(fileName, fd)) return false;
    while (!setLock(fd, F_WRLCK)) {
        if (errno == EINTR) continue;
        // Another process holds it: say so alike whichever of the two the system gave.
        if (errno == EACCES) errno = EAGAIN;
        return false;
    }
    return true;
}

bool unlockFile(int fd) {
    if (fd < 0) return true;
    return setLock(fd, F_UNLCK);
}

LockRegistry::LockRegistry() {
    auto registryEntry = std::make_shared<Entry>();
    registryEntry->fileName = kRegistryLockFile;
    names_[uString(kRegistryLockName)] = {registryEntry, 1};
    auto globalEntry = std::make_shared<Entry>();
    globalEntry->fileName = kGlobalLockName;
    names_[uString(kGlobalLockName)] = {globalEntry, 1};
}

LockRegistry& LockRegistry::instance() {
    static LockRegistry* registry = new LockRegistry;  // never destroyed
    return *registry;
}

std::shared_ptr<LockRegistry::Entry> LockRegistry::findLocked(const uString& name) {
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : it->second.first;
}

LockRegistry::Entry* LockRegistry::find(const uString& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return findLocked(name).get();
}

void registerNamedLock(const uString& name) {
    NamedLock registryLock(kRegistryLockName);
    LockRegistry& reg = LockRegistry::instance();
    std::lock_guard<std::mutex> guard(reg.mutex_);
    auto it = reg.names_.find(name);
    if (it != reg.names_.end()) {
        ++it->second.second;
        return;
    }
    auto entry = std::make_shared<LockRegistry::Entry>();
    entry->fileName = name.str();
    reg.names_[name] = {entry, 1};
}

void unregisterNamedLock(const uString& name) {
    NamedLock registryLock(kRegistryLockName);
    LockRegistry& reg = LockRegistry::instance();
    std::lock_guard<std::mutex> guard(reg.mutex_);
    auto it = reg.names_.find(name);
    if (it == reg.names_.end()) return;
    if (--it->second.second > 0) return;
    const std::shared_ptr<LockRegistry::Entry>& entry = it->second.first;
    if (entry->fd >= 0) {
        close(entry->fd);
        entry->fd = -1;
    }
    entry->removed = true;
    entry->freed.notify_all();
    reg.names_.erase(it);
}

NamedLock::NamedLock(const uString& lockName) : name(lockName) {
    LockRegistry& reg = LockRegistry::instance();
    std::unique_lock<std::mutex> guard(reg.mutex_);
    std::shared_ptr<LockRegistry::Entry> entry = reg.findLocked(name);
    if (!entry) throw Exception(kLockErrorCode);

    const std::thread::id self = std::this_thread::get_id();
    if (entry->owner == self) {
        ++entry->holdCount;
        return;
    }
    entry->freed.wait(guard, [&] { return entry->removed || entry->owner == std::thread::id(); });
    if (entry->removed) throw Exception(kLockErrorCode);
    entry->owner = self;

    // The record lock may be held by another process for long: poll without the registry mutex.
    // Only the owner touches fd, so the entry's descriptor is ours for now.
    int fd = entry->fd;
    std::uint64_t generation = entry->fdRootGeneration;
    guard.unlock();
    dropIfRootMoved(fd, generation);
    const bool locked = lockFile(entry->fileName, fd);
    guard.lock();

    entry->fd = fd;
    entry->fdRootGeneration = generation;
    if (!locked) {
        entry->owner = std::thread::id();
        entry->freed.notify_one();
        throw Exception(kLockErrorCode);
    }
    entry->holdCount = 1;
}

NamedLock::~NamedLock() noexcept(false) {
    LockRegistry& reg = LockRegistry::instance();
    std::unique_lock<std::mutex> guard(reg.mutex_);
    std::shared_ptr<LockRegistry::Entry> entry = reg.findLocked(name);
    if (!entry || entry->holdCount <= 0) return;
    if (--entry->holdCount > 0) return;
    const bool released = unlockFile(entry->fd);
    // The owner goes even when the release failed, so other threads are not blocked forever.
    entry->owner = std::thread::id();
    entry->freed.notify_one();
    guard.unlock();
    // Throwing while another exception unwinds would end the process: drop the failure then.
    if (!released && std::uncaught_exceptions() == 0) {
        throw Exception(kLockErrorCode);
    }
}

GlobalLock::GlobalLock() : NamedLock(kGlobalLockName) {}

}  // namespace OsUtil
