/*
 * Holds the inventory module's process-wide state behind free accessor functions. Two heap
 * singletons are created on first use and never deleted, so threads reading them at exit still
 * find them. The paths are written once by initInventory; the changeable state is guarded by its
 * mutex, which every getter and setter takes for just that one read or write. Getters return
 * copies, so a caller keeps a consistent value after the lock is released, while a sequence
 * spanning several calls needs a lock of its own around it.
 */
#include "agent/inventory/invhandler.h"

#include <mutex>
#include <string>

#include "foundation/namedlock.h"
#include "foundation/paths.h"

namespace {

// Written by initInventory on the main thread before any request thread exists.
struct InventoryPaths {
    std::string cacheDir;
    uString localCache;
    uString extendedCache;
};

InventoryPaths& paths() {
    static auto* p = new InventoryPaths();  // outlives every thread that reads it
    return *p;
}

// The state that changes while requests run; every access holds `mutex`.
struct InventoryState {
    std::mutex mutex;
    bool snmpFailed = false;
    bool cpldPresent = false;
    uString identityStylesheetPath;
    InventoryCacheStamps stamps;
    inv_handler::CachedCatalog cached;
    inv_handler::RememberedStatus remembered;
    std::uint64_t reads = 0;
    uString currentInventoryPath;
};

InventoryState& state() {
    static auto* s = new InventoryState();  // outlives every thread that reads it
    return *s;
}

}  // namespace

namespace inv_handler {

int initInventory() {
    InventoryPaths& p = paths();
    const std::string etc = OsUtil::getEtcDir().str();
    // An empty etc directory leaves all three paths empty and the lock name unregistered, and the
    // caller gets 0.
    if (etc.empty()) return 0;
    // Both cache paths are built by appending their file names to cacheDir, so the directory
    // suffix must end in a separator for them to land inside it.
    p.cacheDir = etc + InvConst::kCacheDirInEtc;
    p.localCache = p.cacheDir + InvConst::kLocalCacheName;
    p.extendedCache = p.cacheDir + InvConst::kExtendedCacheName;
    OsUtil::registerNamedLock(InvConst::kLockName);
    // Calling names() here builds the name table on the main thread, so request threads only ever
    // read an already built table.
    names();
    return 1;
}

void terminateInventory() { OsUtil::unregisterNamedLock(InvConst::kLockName); }

// The pointer stays valid because cacheDir is written only by initInventory, before request
// threads start.
const char* getCacheDir() { return paths().cacheDir.c_str(); }
const uString& getLocalCachePath() { return paths().localCache; }
const uString& getExtendedCachePath() { return paths().extendedCache; }

const ElementNames& names() {
    static const auto* table = new ElementNames();  // used by request threads until exit
    return *table;
}

bool getSnmpFailed() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().snmpFailed;
}

void setSnmpFailed(bool failed) {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().snmpFailed = failed;
}

bool getCpldPresent() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().cpldPresent;
}

// There is no clearing setter: once true, cpldPresent stays true until resetStateForTests.
void setCpldPresent() {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().cpldPresent = true;
}

uString getIdentityStylesheetPath() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().identityStylesheetPath;
}

void setIdentityStylesheetPath(const uString& path) {
    std::lock_guard<std::mutex> hold(state().mutex);
    // The first non-empty path wins and later calls are ignored; setting an empty path while empty
    // changes nothing.
    if (state().identityStylesheetPath.isEmpty()) state().identityStylesheetPath = path;
}

InventoryCacheStamps getInventoryCacheStamps() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().stamps;
}

void setInventoryCacheStamps(const InventoryCacheStamps& stamps) {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().stamps = stamps;
}

CachedCatalog getCachedCatalog() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().cached;
}

void setCachedCatalog(const CachedCatalog& cached) {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().cached = cached;
}

RememberedStatus getRememberedStatus() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().remembered;
}

void setRememberedStatus(const RememberedStatus& remembered) {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().remembered = remembered;
}

std::uint64_t catalogReadNumber() {
    std::lock_guard<std::mutex> hold(state().mutex);
    // Pre-increment under the lock gives each caller a distinct number starting at 1, so a read
    // field of 0 means no read was recorded.
    return ++state().reads;
}

uString getCurrentInventoryPath() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().currentInventoryPath;
}

void setCurrentInventoryPath(const uString& path) {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().currentInventoryPath = path;
}

// reads is not reset, so read numbers keep increasing across tests; the paths and the name table
// are left untouched too.
void resetStateForTests() {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().snmpFailed = false;
    state().cpldPresent = false;
    state().identityStylesheetPath = uString();
    state().stamps = InventoryCacheStamps();
    state().cached = CachedCatalog();
    state().remembered = RememberedStatus();
    state().currentInventoryPath = uString();
}

}  // namespace inv_handler
