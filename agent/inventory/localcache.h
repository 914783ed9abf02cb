// The local-inventory cache "loclinv.xml" (rewritten only when the document's content changes,
// stamped with the time of that change), one whole refresh of the inventory with its result
// code and the document to show (the inventory page's and InstallPackages' road), the catalog
// cached for a repository as its readers may take it, and the clearing of what the caches
// remember. Also the checksum of the saved document and the map of rendered inventory pages. All
// shared state is guarded by the InventoryLock; the functions run on request worker threads,
// several at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <xercesc/dom/DOMDocument.hpp>

#include "agent/inventory/extendedinventory.h"
#include "foundation/ustring.h"

class RequestHandler;

namespace inv_handler {

// Result codes of refreshInventory.
constexpr int kRefreshFailed = 0;       // no local document, or the extended cache not written
constexpr int kRefreshLocalOnly = 1;    // no repository configured
constexpr int kRefreshNoBundle = 2;     // extended inventory current, no reference bundle set
constexpr int kRefreshBundleEmpty = 3;  // ... bundle set, the answer describes none
constexpr int kRefreshBundleKnown = 4;  // ... bundle set and described
constexpr int kRefreshNoExtended = 5;   // repository configured, no extended inventory

// Writes `document` to "loclinv.xml" (through a temporary file renamed into place) when its
// content differs from the last one saved, with a `created` stamp first; then reads the file back
// into `document` (owned by the handler) and makes it the page's document. True when the file
// held or now holds the content. Failures are reported, never thrown.
bool saveLocalInventory(xercesc::DOMDocument*& document, RequestHandler& handler);

// The `created` stamp's text of a time: "YYYY-MM-DD hh:mm:ss" in UTC, months from 01 to 12.
uString utcDateTimeText(std::time_t when);

// What a refresh gives the inventory page and InstallPackages.
struct Refresh {
    int result = kRefreshFailed;  // one of the codes above
    uString document;             // the inventory document to show: "loclinv.xml" or "srextinv.xml"
    std::string status;           // the extended inventory's status value; "" when none is shown
    bool busy = false;            // the extended inventory shown holds an element "busy"
    // When the repository's answer was not taken (late, or refused): when the catalog
    // "srextinv.xml" holds, which is shown instead, was read (UTC, as the `created` stamp), and
    // why the answer was refused ("" when it is still awaited); both "" otherwise.
    uString catalogReadAt;
    std::string catalogRefused;
};

// The catalog "srextinv.xml" holds when it is the answer of `repository` (compared as host names
// are, without regard to case) and the file is there; none otherwise (also for a file of an
// unknown repository, cached before this process began). The caller that reads the file holds
// the InventoryLock across this check and its reading.
std::optional<CachedCatalog> cachedCatalogFor(const uString& repository);

// Local build (shared with the requests that need one at the same time; with `fresh` one that
// begins after the call), save, repository request (its answer cached by its exchange) and the
// document to show. Without an answer by the request's deadline, or with one refused, the result
// is kRefreshNoExtended, and the catalog cached last for the same repository is shown, saying
// when it was read and why the answer was not taken; with no such catalog, the local document.
Refresh refresh(RequestHandler& handler, const ExtensionRequest& request, bool fresh = false);
// The result code of a refresh.
int refreshInventory(RequestHandler& handler, const ExtensionRequest& request = ExtensionRequest());

// Forgets the extended inventory's stamps and every rendered page.
void clearInventoryCache();

// The checksum of the serialisation last saved (0 before the first save).
std::uint32_t getLocalInventoryCrc();
// The rendered page of a key ("" when none), and recording one.
uString getInventoryPage(const uString& key);
void setInventoryPage(const uString& key, const uString& path);
// Returns the checksum and the page map to their start values (tests only).
void resetLocalCacheForTests();

}  // namespace inv_handler
