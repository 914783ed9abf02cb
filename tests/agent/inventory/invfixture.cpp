/*
 * Gives each inventory test a freshly initialised inventory and ways to read back what it did.
 * Before a test, the logger and message table are reset and the message file is copied from the
 * source tree before the inventory is initialised and its state, cache folder and OS key are
 * reset; after it, catalog exchanges are drained before the inventory is terminated. Logged events
 * are read from the log file by text search, one per entry element. A served request chains a
 * request built from CGI variables, its control block and a software-status handler.
 */
#include "tests/agent/inventory/invfixture.h"

#include <cstdlib>

#include "agent/core/ecb.h"
#include "agent/core/httprequest.h"
#include "agent/inventory/catalogexchange.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/oskey.h"
#include "agent/inventory/softwarestatus.h"
#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "tests/support/tempdir.h"
#include "tools/cgifront/frontend.h"

namespace invtest {

namespace {

// The text between <name ...> and </name>, without a CDATA wrapper; "" when absent.
std::string field(const std::string& entry, const std::string& name) {
    // A match counts only when followed by '>', ' ' or '/', so a search for name skips <name_xlate
    // and finds <name>.
    std::size_t open = entry.find("<" + name);
    while (open != std::string::npos && entry[open + 1 + name.size()] != '>' &&
           entry[open + 1 + name.size()] != ' ' && entry[open + 1 + name.size()] != '/')
        open = entry.find("<" + name, open + 1);
    if (open == std::string::npos) return "";
    const std::size_t gt = entry.find('>', open);
    // A self-closing element such as <name/> counts as empty.
    if (entry[gt - 1] == '/') return "";
    const std::size_t close = entry.find("</" + name + ">", gt);
    std::string text = entry.substr(gt + 1, close - gt - 1);
    const std::string cdata = "<![CDATA[";
    // A wrapped value loses nine leading and three trailing characters: <![CDATA[x]]> gives x.
    if (text.compare(0, cdata.size(), cdata) == 0)
        text = text.substr(cdata.size(), text.size() - cdata.size() - 3);
    return text;
}

}  // namespace

void InventoryTest::SetUp() {
    // Both instances are reset at the start and end of every test, so no test sees another's log
    // or messages.
    ktLog::ResetInstanceForTests();
    MsgTable::ResetInstanceForTests();
    ASSERT_TRUE(testsupport::writeFile(
        OsUtil::getMessageFilePath().str(),
        testsupport::readFile(testsupport::sourceDir() + "/data/ktagent.msg")));
    ASSERT_EQ(inv_handler::initInventory(), 1);
    OsUtil::createDirectory(inv_handler::getCacheDir());
    inv_handler::resetStateForTests();
    resetOsKeyForTests();
}

void InventoryTest::TearDown() {
    // No repository exchange outlives the test's root and log.
    inv_handler::catalogExchanges().drain();
    inv_handler::terminateInventory();
    ktLog::ResetInstanceForTests();
    MsgTable::ResetInstanceForTests();
}

std::vector<LoggedEvent> InventoryTest::loggedEvents() const {
    std::vector<LoggedEvent> events;
    const std::string text = testsupport::readFile(OsUtil::getLogFilePath().str());
    // Each event runs from <entry  up to the next </entry>; a missing or non-numeric msgid becomes
    // 0 through atoi.
    for (std::size_t at = text.find("<entry "); at != std::string::npos;
         at = text.find("<entry ", at + 1)) {
        const std::size_t end = text.find("</entry>", at);
        const std::string entry = text.substr(at, end - at);
        LoggedEvent e;
        e.msgId = std::atoi(field(entry, "msgid").c_str());
        e.taskId = field(entry, "taskid");
        e.userId = field(entry, "userId");
        e.data = field(entry, "data");
        e.taskData = field(entry, "taskData");
        e.text = field(entry, "xlate");
        events.push_back(e);
    }
    return events;
}

std::vector<LoggedEvent> InventoryTest::loggedEvents(int msgId) const {
    std::vector<LoggedEvent> matching;
    for (const LoggedEvent& e : loggedEvents())
        if (e.msgId == msgId) matching.push_back(e);
    return matching;
}

struct ServedRequest::Parts {
    smartPtr<CgiObel::HttpRequest, 0> request;
    std::unique_ptr<CEcb> ecb;
    std::unique_ptr<TAGSoftwareStatusHandler> handler;
};

ServedRequest::ServedRequest(const std::vector<std::pair<std::string, std::string>>& vars)
    : parts_(new Parts) {
    cgifront::Request r;
    r.vars = vars;
    parts_->request = CgiObel::HttpRequest::Create(cgifront::requestDocument(r));
    // The control block belongs to the request, and the handler is built on the control block, so
    // each must outlive the next.
    parts_->ecb = std::make_unique<CEcb>(&parts_->request->controlBlock());
    parts_->handler = std::make_unique<TAGSoftwareStatusHandler>(parts_->ecb.get());
}

// Destroyed in the reverse of the building order: handler, then control block, with the request
// released last along with the parts.
ServedRequest::~ServedRequest() {
    parts_->handler.reset();
    parts_->ecb.reset();
}

RequestHandler& ServedRequest::handler() { return *parts_->handler; }

TAGSoftwareStatusHandler& ServedRequest::statusHandler() { return *parts_->handler; }

// Builds softwareInventory, then installedSoftware holding a swItemList marked snmp_failed no with
// one swItem per item (key, installedVer and an English name Component key), then a BIOS element
// with an empty ROM.
void buildLocalInventory(testsupport::XmlDoc& holder, const std::vector<Item>& items) {
    xercesc::DOMDocument* doc = holder.create("softwareInventory");
    auto add = [doc](xercesc::DOMNode* parent, const char16_t* name, const std::string& value) {
        xercesc::DOMElement* e = doc->createElement(name);
        e->appendChild(doc->createTextNode(Xml::toXmlCh(uString(value)).c_str()));
        parent->appendChild(e);
        return e;
    };
    xercesc::DOMElement* installed = doc->createElement(u"installedSoftware");
    doc->getDocumentElement()->appendChild(installed);
    xercesc::DOMElement* list = doc->createElement(u"swItemList");
    list->setAttribute(u"snmp_failed", u"no");
    installed->appendChild(list);
    for (const Item& i : items) {
        xercesc::DOMElement* item = doc->createElement(u"swItem");
        add(item, u"key", i.key);
        add(item, u"installedVer", i.version);
        xercesc::DOMElement* name = doc->createElement(u"name");
        add(name, u"name_xlate", "Component " + i.key)->setAttribute(u"lang", u"en");
        item->appendChild(name);
        list->appendChild(item);
    }
    xercesc::DOMElement* bios = doc->createElement(u"BIOS");
    installed->appendChild(bios);
    add(bios, u"ROM", "");
}

void writeSettings(const std::vector<std::pair<std::string, std::string>>& values) {
    // A failed save fails the calling test and reports the settings' last error.
    SmCfg settings(nullptr);
    for (const auto& v : values) settings.setValue(v.first, v.second);
    ASSERT_TRUE(settings.save()) << settings.getLastError();
}

// Only a CR LF pair becomes <br/>; a lone line feed or carriage return is copied as it is, so
// a\r\nb gives a<br/>b.
std::string asLogged(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // At the last character the comparison covers a single character, so it never reads past
        // the end.
        if (text.compare(i, 2, "\r\n") == 0) {
            out += "<br/>";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace invtest
