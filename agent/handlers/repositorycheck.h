// The settings pages' use of the inventory: the repository login check (the local inventory
// extended by the repository, with the settings as they stand) and the clearing of the cached
// inventory after a save. Safe on any request thread.
#pragma once

#include <xercesc/dom/DOMDocument.hpp>

class RequestHandler;
class SmCfg;

namespace RepositoryCheck {

// Result of a check that extended the inventory.
constexpr int kExtended = 2;

// The inventory module's result code for a login and extension with these settings; the
// inventory document (owned by the request) is set when one was built. Settings that name an
// account are checked by the account login, whatever their login mode.
int inventoryResult(RequestHandler& handler, SmCfg& settings, xercesc::DOMDocument*& inventory);

// Forgets the cached repository answer and rendered inventory pages.
void clearCache();

}  // namespace RepositoryCheck
