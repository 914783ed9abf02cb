// The local inventory document built from a real snmpd's tables: the filters, the element order,
// the version tables dump and the ignore list.
#include "agent/inventory/localinventory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/oskey.h"
#include "agent/inventory/versiondump.h"
#include "foundation/domwriter.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "tests/agent/inventory/snmp/snmpfixture.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::SnmpAgent;
using testsupport::SnmpRows;

// Serializes the document as UTF-8 for whole-text comparison; a failed write is reported through
// EXPECT_TRUE, and whatever was written is still returned.
std::string text(xercesc::DOMDocument* doc) {
    std::ostringstream out;
    DomWriter writer(&out);
    EXPECT_TRUE(writer.Write(doc, u"UTF-8"));
    return out.str();
}

// The swItem markup expected for one listed record: key, installed version and English name, in
// that order.
std::string item(const std::string& key, const std::string& version, const std::string& name) {
    return "<swItem><key>" + key + "</key><installedVer>" + version +
           "</installedVer><name><name_xlate lang=\"en\">" + name + "</name_xlate></name></swItem>";
}

// Every test gets QVKTAUNITYOSKEY set to 1116, which comes out as the document's system_id, and
// TearDown removes it; each change of the variable in this file is followed by resetOsKeyForTests.
class LocalInventory : public invtest::SnmpTest {
protected:
    void SetUp() override {
        SnmpTest::SetUp();
        setenv("QVKTAUNITYOSKEY", "1116", 1);
        resetOsKeyForTests();
        ASSERT_TRUE(testsupport::writeFile(
            OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
            testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl")));
    }
    void TearDown() override {
        unsetenv("QVKTAUNITYOSKEY");
        resetOsKeyForTests();
        SnmpTest::TearDown();
    }
};

TEST_F(LocalInventory, FiltersKeysAndOrder) {
    SnmpRows rows;
    // From this table: the status-1 row is dropped; QVKTA.noarch becomes key qvkta without the
    // suffix and replaces the fixed qvkta record; net-snmp-5 goes while ucd-snmp-4 stays; of each
    // kmp pair only -default and -a stay; a leading 0x is cut from 0x1a2b but a0x12 is kept whole.
    rows.software = {
        {1, 2, 1, "QVKTA.noarch", "The agent", "7.3.2-0"},
        {2, 2, 1, "net-snmp-5", "SNMP agent", "5.9"},
        {3, 2, 1, "ucd-snmp-4", "Old agent", "4.2"},
        {4, 1, 1, "inactive", "Status 1", "1"},
        {5, 2, 1, "qv-qvvardu-kmp-smp", "Vardu smp", "1"},
        {6, 2, 1, "qv-qvvardu-kmp-default", "Vardu default", "1"},
        {7, 2, 1, "qlogic-qla2xxx-kmp-a", "QLogic a", "2"},
        {8, 2, 1, "qlogic-qla2xxx-kmp-b", "QLogic b", "2"},
        {9, 2, 1, "0x1a2b", "Hex & more", "3"},
        {10, 2, 1, "a0x12", "Not hex", "4"},
    };
    // Firmware keys are the subtype lowercased and names the model; the row without a subtype is
    // left out, and the listed rows run from the highest last field to the lowest: sys_cpld_fw
    // (4), rom.b (2), rom.a (1).
    rows.firmware = {
        {1, 1, 5, "System ROM A", "2020", "Slot 0", "ROM.A", "first", 1},
        {2, 9, 5, "System ROM B", "2021", "Slot 0", "ROM.B", "second", 2},
        {3, 1, 7, "No name", "1", "Slot 2", "", "unnamed", 3},
        {4, 1, 8, "Logic", "1", "Slot 3", "SYS_CPLD_FW", "cpld", 4},
    };
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    invtest::ServedRequest served;
    xercesc::DOMDocument* doc = inv_handler::getLocalInventoryDOM(served.handler());
    ASSERT_NE(doc, nullptr);
    // Set order: status 2 by name (the fixed records among them), then firmware latest first.
    const std::string expected =
        "<softwareInventory version=\"2.0\"><installedSoftware><swItemList snmp_failed=\"no\">" +
        item("1a2b", "3", "Hex &amp; more") + item("a0x12", "4", "Not hex") +
        item("qlogic-qla2xxx-kmp-a", "2", "QLogic a") +
        item("qv-qvvardu-kmp-default", "1", "Vardu default") +
        item("qvbavo", "0.0", "QV Installer Component for Linux") +
        item("qvkta", "7.3.2-0", "The agent") +
        item("qvlod", "99.99", "QVLOD Component for Linux") +
        item("ucd-snmp-4", "4.2", "Old agent") + item("sys_cpld_fw", "1", "Logic") +
        item("rom.b", "2021", "System ROM B") + item("rom.a", "2020", "System ROM A") +
        "</swItemList><BIOS><ROM>rom.a</ROM></BIOS></installedSoftware><product_info/>"
        "<system_id>1116</system_id></softwareInventory>";
    // The software items are sorted by key with the fixed qvbavo and qvlod among them, and the
    // BIOS ROM names rom.a, not rom.b of category 9.
    EXPECT_EQ(text(doc), expected);
    // A CPLD is reported present with the SYS_CPLD_FW row in the table, and SNMP is not marked
    // failed since every query was answered.
    EXPECT_TRUE(inv_handler::getCpldPresent());
    EXPECT_FALSE(inv_handler::getSnmpFailed());

    // The dump holds every record, listed or not, escaped.
    const std::string dump =
        testsupport::readFile(std::string(inv_handler::getCacheDir()) + "vertbls.xml");
    // 48 characters: the XML declaration, the dumpvertbl root and the opening sw_vertbl, each on
    // its own line.
    EXPECT_EQ(dump.compare(0, 48, "<?xml version=\"1.0\"?>\n<dumpvertbl>\n <sw_vertbl>\n"), 0);
    // The status-1 row left out of the document is still dumped, with an empty self-closed date
    // and an empty location pair.
    EXPECT_NE(dump.find("  <sw_ver_entry dtxHoSwVerIndex='4' dtxHoSwVerStatus='1' "
                        "dtxHoSwVerType='1'>\n   <dtxHoSwVerName>inactive</dtxHoSwVerName>\n"
                        "   <dtxHoSwVerDescription>Status 1</dtxHoSwVerDescription>\n"
                        "   <dtxHoSwVerDate/>\n   <dtxHoSwVerLocation></dtxHoSwVerLocation>\n"
                        "   <dtxHoSwVerVersion>1</dtxHoSwVerVersion>\n  </sw_ver_entry>\n"),
              std::string::npos);
    // Dump text is escaped as in the document: & becomes &amp;.
    EXPECT_NE(dump.find("<dtxHoSwVerDescription>Hex &amp; more</dtxHoSwVerDescription>"),
              std::string::npos);
    // The firmware row without a subtype, absent from the list, is dumped with an empty subtype
    // element.
    EXPECT_NE(dump.find("  <fw_ver_entry dtxHoFwVerIndex='3' dtxHoFwVerCategory='1' "
                        "dtxHoFwVerDeviceType='7'>\n   <dtxHoFwVerModel>No name</dtxHoFwVerModel>\n"
                        "   <dtxHoFwVerVersion>1</dtxHoFwVerVersion>\n"
                        "   <dtxHoFwVerLocation>Slot 2</dtxHoFwVerLocation>\n"
                        "   <dtxHoFwVerSubType></dtxHoFwVerSubType>\n"
                        "   <dtxHoFwVerDescription>unnamed</dtxHoFwVerDescription>\n"
                        "  </fw_ver_entry>\n"),
              std::string::npos);
    // The firmware table comes after the software table and closes the dump.
    const std::string tail = "  </fw_ver_entry>\n </fw_vertbl>\n</dumpvertbl>\n";
    EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);
}

// With no agent answering, the list holds just the three fixed records with snmp_failed yes, the
// ROM is empty, and the empty key leaves system_id out.
TEST_F(LocalInventory, SilentAgentsGiveTheFixedRecordsOnly) {
    expectSilence();
    unsetenv("QVKTAUNITYOSKEY");
    setenv("QVKTAUNITYOSKEY", "", 1);  // no system key
    resetOsKeyForTests();
    invtest::ServedRequest served;
    xercesc::DOMDocument* doc = inv_handler::getLocalInventoryDOM(served.handler());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(text(doc),
              "<softwareInventory version=\"2.0\"><installedSoftware><swItemList "
              "snmp_failed=\"yes\">" +
                  item("qvbavo", "0.0", "QV Installer Component for Linux") +
                  item("qvkta", "7.3.2-0", "Kettavan Agent for Linux") +
                  item("qvlod", "99.99", "QVLOD Component for Linux") +
                  "</swItemList><BIOS><ROM></ROM></BIOS></installedSoftware><product_info/>"
                  "</softwareInventory>");
    EXPECT_TRUE(inv_handler::getSnmpFailed());

    // The retrieval without a repository: 1 and the local document.
    invtest::writeSettings({{"softwareRepository", ""}});
    SmCfg cfg(nullptr);
    xercesc::DOMDocument* got = nullptr;
    // Without a repository the retrieval returns 1 and still hands back the local document.
    EXPECT_EQ(inv_handler::getInventoryDOM(served.handler(), got, cfg), 1);
    EXPECT_NE(got, nullptr);
}

TEST_F(LocalInventory, IgnoreListIsPrunedAndCopied) {
    SnmpAgent agent(SnmpRows::typical());  // qvkta 7.3.2-0, net-snmp, hpdriver (status 3)
    ASSERT_TRUE(agent.started());
    // The ignore list is read from, and rewritten to, ignore_list.xml in the etc directory.
    const std::string path = OsUtil::getEtcDir().str() + "ignore_list.xml";
    auto entry = [](const std::string& key, const std::string& version) {
        return "<ignoreitem><name>n</name><key>" + key + "</key><version>" + version +
               "</version></ignoreitem>";
    };
    // list is the file's text, copy the ignoreitemlist the document must carry, and rewritten
    // whether the file must change after the build.
    const struct {
        const char* what;
        std::string list;
        std::string copy;  // the inventory's ignoreitemlist ("" none)
        bool rewritten;
    } cases[] = {
        {"not installed, same version, unexamined: all stay",
         "<ignoreitemlist>" + entry("absent", "1") + entry("qvkta", "7.3.2-0") +
             entry("qv'kta", "1") + "<ignoreitem><key>qvkta</key></ignoreitem>" +
             "<ignoreitem><key>qvkta</key><key>x</key><version>1</version></ignoreitem>" +
             "</ignoreitemlist>",
         "<ignoreitemlist>" + entry("absent", "1") + entry("qvkta", "7.3.2-0") +
             entry("qv'kta", "1") + "<ignoreitem><key>qvkta</key></ignoreitem>" +
             "<ignoreitem><key>qvkta</key><key>x</key><version>1</version></ignoreitem>" +
             "</ignoreitemlist>",
         false},
        {"two stale entries in a row are dropped",
         "<ignoreitemlist>" + entry("qvkta", "1.0") + entry("qvbavo", "9") + entry("absent", "1") +
             "</ignoreitemlist>",
         "<ignoreitemlist>" + entry("absent", "1") + "</ignoreitemlist>", true},
        {"an empty list", "<ignoreitemlist></ignoreitemlist>", "<ignoreitemlist/>", false},
    };
    // First case: entries for an absent key, for qvkta at the installed 7.3.2-0, with a quote in
    // the key, without version, and with two keys all stay, so the file is untouched; second:
    // qvkta 1.0 and qvbavo 9 differ from the installed 7.3.2-0 and 0.0 and both go although
    // adjacent; an empty list is copied self-closed and the file kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testsupport::writeFile(path, c.list));
        invtest::ServedRequest served;
        xercesc::DOMDocument* doc = inv_handler::getLocalInventoryDOM(served.handler());
        ASSERT_NE(doc, nullptr);
        const std::string all = text(doc);
        // The copy sits right after BIOS and closes installedSoftware.
        EXPECT_NE(all.find("</BIOS>" + c.copy + "</installedSoftware>"), std::string::npos) << all;
        const std::string file = testsupport::readFile(path);
        // A rewritten file is checked by content: the absent entry kept and no qvkta key left.
        if (c.rewritten) {
            EXPECT_NE(file, c.list);
            EXPECT_NE(file.find(entry("absent", "1")), std::string::npos);
            EXPECT_EQ(file.find("<key>qvkta</key>"), std::string::npos);
        } else {
            EXPECT_EQ(file, c.list);
        }
    }
    // A malformed list ends the build with event 703: no copy, version, product or system id.
    ASSERT_TRUE(testsupport::writeFile(path, "<ignoreitemlist><ignoreitem>"));
    invtest::ServedRequest served;
    xercesc::DOMDocument* doc = inv_handler::getLocalInventoryDOM(served.handler());
    ASSERT_NE(doc, nullptr);
    const std::string cut = text(doc);
    const std::string end = "</BIOS></installedSoftware></softwareInventory>";
    EXPECT_EQ(cut.substr(cut.size() - end.size()), end);
    const auto events = loggedEvents(703);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].data.find("inv_handler::getLocalInventoryDOM - SAX Exception!<br/>Line:"),
              std::string::npos);
}

// An error status to the model GET makes the retrieval return 0 without touching the output
// pointer, and logs 709 with the agent's error text and 101 under the same task id.
TEST_F(LocalInventory, FailedSnmpQueryGivesNoDocument) {
    SnmpRows rows = SnmpRows::typical();
    rows.hasModel = false;  // the model GET is answered with an error status
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    invtest::writeSettings({{"softwareRepository", "127.0.0.1"}});
    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    // A non-null pointer that no built document could equal, so any overwrite of the output shows.
    xercesc::DOMDocument* untouched = reinterpret_cast<xercesc::DOMDocument*>(&cfg);
    xercesc::DOMDocument* document = untouched;
    EXPECT_EQ(inv_handler::getInventoryDOM(served.handler(), document, cfg), 0);
    EXPECT_EQ(document, untouched);
    const auto snmp = loggedEvents(709);
    ASSERT_EQ(snmp.size(), 1u);
    EXPECT_EQ(snmp[0].taskData, "(noSuchName) There is no such variable name in this MIB.");
    const auto none = loggedEvents(101);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].taskId, snmp[0].taskId);
}

// Requests that need the inventory while a build goes on share it; one that asks to read the
// host again (the page's "clear") takes a build begun after it asked. The build under way is held
// at the inventory lock, after its component pass, until both requests wait.
TEST_F(LocalInventory, RequestsShareTheBuildUnderWayUnlessTheyAskForAFreshOne) {
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    // Polls every 10 ms for up to 12000 rounds, 120 s, and returns a last check so a time-out
    // shows as false.
    const auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 12000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    const std::uint64_t before = inv_handler::localBuildsStarted();
    std::shared_ptr<const inv_handler::LocalBuild> first, sharing, fresh;
    const auto build = [](std::shared_ptr<const inv_handler::LocalBuild>& out, bool again) {
        invtest::ServedRequest served;
        out = inv_handler::sharedLocalBuild(served.handler(), again);
    };
    // The test thread holds the inventory lock, so a's build stops there after its component pass.
    auto held = std::make_unique<InventoryLock>();
    std::thread a(build, std::ref(first), false);
    // b and c start only after a's build has begun, so b finds a build under way and c asks for a
    // fresh one after that build began.
    ASSERT_TRUE(waitFor([&] { return inv_handler::localBuildsStarted() == before + 1; }));
    std::thread b(build, std::ref(sharing), false);
    std::thread c(build, std::ref(fresh), true);
    // Asserted only after the joins: an ASSERT returning early with joinable threads would end the
    // process in std::thread's destructor.
    const bool bothWait = waitFor([] { return inv_handler::localBuildsWaiting() == 2; });
    held.reset();
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(bothWait);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(sharing, first) << "the request shared the build under way";
    EXPECT_NE(fresh, first) << "the fresh request took the build under way";
    // c's build is the second build start counted since the test began.
    EXPECT_EQ(inv_handler::localBuildsStarted(), before + 2);
}

}  // namespace
