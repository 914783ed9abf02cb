#include "agent/handlers/repositorycheck.h"

#include "agent/inventory/localcache.h"
#include "agent/inventory/localinventory.h"

namespace RepositoryCheck {

int inventoryResult(RequestHandler& handler, SmCfg& settings, xercesc::DOMDocument*& inventory) {
    inventory = nullptr;
    return inv_handler::getInventoryDOM(handler, inventory, settings);
}

void clearCache() { inv_handler::clearInventoryCache(); }

}  // namespace RepositoryCheck
