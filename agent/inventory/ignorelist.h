// The ignore list "/opt/qv/ktagent/etc/ignore_list.xml" (under the root): components the install
// step entered with the installed version they were entered for. The local build prunes the
// entries whose component is now installed in another version and copies the list into the
// inventory; the install engine adds entries. Every read and write of the file holds the
// InventoryLock (inventorylock.h).
#pragma once

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include "foundation/ustring.h"

class RequestHandler;

namespace inv_handler {

// The ignore list's path under the root.
uString getIgnoreListPath();

// The identity stylesheet for rewriting documents unchanged: the module's path once a request
// resolved it, else "identity.xsl" in the configuration directory's "sm/xsl/".
uString identityStylesheet();

// Replaces the ignore list by `list` written through `stylesheet` (the identity stylesheet; empty
// means identityStylesheet()). The result goes to a temporary file in the list's folder, which is
// renamed over the list only after a complete transform: a failure leaves the old list whole and
// no temporary file behind. False when the list was not replaced. The caller holds the
// InventoryLock. Shared by the local build's pruning and the install engine's updates.
bool rewriteIgnoreList(xercesc::DOMDocument* list, const uString& stylesheet = uString());

// The local build's step: prunes the stale entries against the `swItem` entries of `inventory`,
// rewrites the file when it dropped any, and appends a copy of its `ignoreitemlist` to
// `installedSoftware`. A missing list changes nothing; a malformed or unreadable one raises the
// parser's exception. Runs under the build's InventoryLock.
void applyIgnoreList(RequestHandler& handler, xercesc::DOMDocument* inventory,
                     xercesc::DOMElement* installedSoftware);

}  // namespace inv_handler
