// The local inventory document (the host's `softwareInventory` as the host itself knows it,
// built from the component pass) and the retrieval of the whole inventory, local or extended by
// the repository. Both run on request worker threads; documents they return belong to the
// handler passed in and die with it.
#pragma once

#include <xercesc/dom/DOMDocument.hpp>

class RequestHandler;
class SmCfg;

namespace inv_handler {

// Builds the local document under the InventoryLock: writes "vertbls.xml", prunes and copies the
// ignore list and sets the snmp-failed and CPLD flags. Null when no component was collected
// (nothing logged). A caught exception is reported and ends the build: the document comes back
// as far as it was built. Only a failure to take the lock reaches the caller.
xercesc::DOMDocument* getLocalInventoryDOM(RequestHandler& handler);

// The whole inventory into `document`: 2 with the extended document, 1 with the local one when
// no repository is configured, 0 when no local document was built (event 101, `document`
// untouched) or the extension failed without an error code, any other value the extension's
// error code (with the local document).
int getInventoryDOM(RequestHandler& handler, xercesc::DOMDocument*& document, SmCfg& settings);

}  // namespace inv_handler
