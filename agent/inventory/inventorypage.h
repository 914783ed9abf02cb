// GETInventoryHandler: the page "/ktagent/inventory". Every request refreshes the inventory,
// answers a wait message (retrying by its redirect parameters) while none can be produced, and
// otherwise sends the page rendered through "inventory.xsl" for its language and access level,
// rendering it again only when the inventory, the repository's catalog, the refresh outcome, the
// document shown (the cached catalog, while the repository's answer is awaited) or the access
// level changed. The page state is shared by all requests under the InventoryLock.
#pragma once

#include "agent/core/requesthandler.h"

class GETInventoryHandler : public RequestHandler {
public:
    explicit GETInventoryHandler(CEcb* ecb);
    ~GETInventoryHandler() override;

    // Always 1; the reply (page, message page or internal error) is sent from inside.
    int Handle() override;

private:
    // Sets `replied` once a reply went out.
    void serve(bool& replied);
};
