// The inventory lock: a process-wide recursive mutex (the inventory mutex, taken first) and the
// named lock "InvHandlerLock" (taken second, released first), held for one scope. It guards the
// inventory module's changing state, its cache files and the ignore list against other threads
// and other processes. Both parts are recursive, so an operation holding it may call another
// that takes it again. The name must be registered (inv_handler::initInventory) before use.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/namedlock.h"

class InventoryLock {
public:
    // Waits for both parts without time-out; throws OsUtil::Exception (code 22) when the named
    // lock cannot be taken (the mutex is then released again).
    InventoryLock();
    InventoryLock(const InventoryLock&) = delete;
    InventoryLock& operator=(const InventoryLock&) = delete;

private:
    // Declared in the order taken; members are destroyed in reverse, the named lock first.
    std::unique_lock<std::recursive_mutex> mutex_;
    OsUtil::NamedLock named_;
};
