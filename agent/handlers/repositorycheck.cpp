#include "agent/handlers/repositorycheck.h"

namespace RepositoryCheck {

// The inventory module does not offer the extended-inventory check yet: every check reports
// the generic failure (953) until it does.
int inventoryResult(RequestHandler&, SmCfg&, xercesc::DOMDocument*& inventory) {
    inventory = nullptr;
    return 0;
}

void clearCache() {}

}  // namespace RepositoryCheck
