// Shared set-up of the inventory tests: a fresh root with the project's message table, a fresh
// process log and inventory module, and a reader for the entries the log then holds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xmlplatform.h"
#include "tests/support/temproot.h"
#include "tests/support/xmldoc.h"

class RequestHandler;
class TAGSoftwareStatusHandler;

namespace invtest {

// One log entry's fields as the log file holds them.
struct LoggedEvent {
    int msgId = -1;
    std::string taskId;
    std::string userId;
    std::string data;      // CDATA content as stored: a line end appears as "<br/>"
    std::string taskData;  // CDATA content
    std::string text;      // the first xlate
};

class InventoryTest : public testsupport::TempRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Every entry of the process log, in order.
    std::vector<LoggedEvent> loggedEvents() const;
    // The entries with one message id.
    std::vector<LoggedEvent> loggedEvents(int msgId) const;

    Xml::XercesScope xerces_;
};

// A request being served: the control block of a request document with these variables, its
// CEcb and the status query's handler over it (a plain RequestHandler for the inventory code).
class ServedRequest {
public:
    explicit ServedRequest(const std::vector<std::pair<std::string, std::string>>& vars = {
                               {"HTTP_QVWRX_USER", "alice"}});
    ~ServedRequest();
    RequestHandler& handler();
    TAGSoftwareStatusHandler& statusHandler();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// One component of a local inventory.
struct Item {
    std::string key;
    std::string version;
};

// Fills `holder` with a local inventory built the way the local build builds one (one text node
// per value): `swItem` entries for the items, then `BIOS`/`ROM`.
void buildLocalInventory(testsupport::XmlDoc& holder, const std::vector<Item>& items);

// Writes the settings file of the current root with these values.
void writeSettings(const std::vector<std::pair<std::string, std::string>>& values);

// A data text as the log stores it: line ends as "<br/>".
std::string asLogged(const std::string& text);

}  // namespace invtest
