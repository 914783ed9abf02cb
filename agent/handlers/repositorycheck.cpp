#include "agent/handlers/repositorycheck.h"

#include "agent/core/clientconstants.h"
#include "agent/handlers/handlerconst.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/localinventory.h"
#include "foundation/smcfg.h"

namespace RepositoryCheck {

namespace {

constexpr char kLoginModeKey[] = "usernamepassword";

}  // namespace

int inventoryResult(RequestHandler& handler, SmCfg& settings, xercesc::DOMDocument*& inventory) {
    inventory = nullptr;
    if (settings.getValue(uString(PageConst::kAccountKey)).isEmpty())
        return inv_handler::getInventoryDOM(handler, inventory, settings);
    // An account typed is tested by the account login, as downloads log in with it: a sign-on
    // with the host key would let a wrong password pass. The settings shown afterwards keep
    // their own login mode.
    const SmCfg::Settings typed = settings.getSettings();
    settings.setValue(uString(kLoginModeKey), uString(obel::kLoginModeAccount));
    int result = 0;
    try {
        result = inv_handler::getInventoryDOM(handler, inventory, settings);
    } catch (...) {
        settings.setSettings(typed);
        throw;
    }
    settings.setSettings(typed);
    return result;
}

void clearCache() { inv_handler::clearInventoryCache(); }

}  // namespace RepositoryCheck
