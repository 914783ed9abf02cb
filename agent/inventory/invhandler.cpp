#include "agent/inventory/invhandler.h"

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

}  // namespace

namespace inv_handler {

int initInventory() {
    InventoryPaths& p = paths();
    const std::string etc = OsUtil::getEtcDir().str();
    if (etc.empty()) return 0;
    p.cacheDir = etc + InvConst::kCacheDirInEtc;
    p.localCache = p.cacheDir + InvConst::kLocalCacheName;
    p.extendedCache = p.cacheDir + InvConst::kExtendedCacheName;
    OsUtil::registerNamedLock(InvConst::kLockName);
    return 1;
}

void terminateInventory() { OsUtil::unregisterNamedLock(InvConst::kLockName); }

const char* getCacheDir() { return paths().cacheDir.c_str(); }
const uString& getLocalCachePath() { return paths().localCache; }
const uString& getExtendedCachePath() { return paths().extendedCache; }

}  // namespace inv_handler
