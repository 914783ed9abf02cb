#include "agent/inventory/inventorylock.h"

#include "agent/inventory/invconst.h"

namespace {

std::recursive_mutex& inventoryMutex() {
    static auto* m = new std::recursive_mutex();  // held by request threads until exit
    return *m;
}

}  // namespace

InventoryLock::InventoryLock() : mutex_(inventoryMutex()), named_(InvConst::kLockName) {}
