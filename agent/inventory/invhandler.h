// The inventory module's start-up state: the cache directory with the paths of the cached
// inventory documents, and the named lock "InvHandlerLock". Set once on the main thread by
// initInventory before any request; only read afterwards, from any thread.
#pragma once

#include "foundation/ustring.h"

namespace InvConst {
constexpr char kCacheDirInEtc[] = "sm/cache/";
constexpr char kLocalCacheName[] = "loclinv.xml";
constexpr char kExtendedCacheName[] = "srextinv.xml";
constexpr char kLockName[] = "InvHandlerLock";
}  // namespace InvConst

namespace inv_handler {

// Fixes the cache directory and cache paths and registers the inventory lock name. 1 when
// done, 0 when the cache directory came out empty.
int initInventory();
// Drops the lock name's registration.
void terminateInventory();
// The cache directory (ending in "/"); valid for the life of the process.
const char* getCacheDir();
// Cache directory + "loclinv.xml" / "srextinv.xml".
const uString& getLocalCachePath();
const uString& getExtendedCachePath();

}  // namespace inv_handler
