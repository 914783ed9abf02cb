// The component pass against a real snmpd serving the host agents' tables.
#include "agent/inventory/componentinventory.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/inventory/snmpaccess.h"
#include "tests/agent/inventory/snmp/snmpfixture.h"

namespace {

using testsupport::SnmpAgent;
using testsupport::SnmpRows;

// A plain copy of one ComponentRecord, so whole vectors of them compare with == and print on a
// mismatch; date keeps only the tm_sec field of the record's date, which is where expected values
// such as 1600000000 are checked.
struct Record {
    std::int32_t kind;
    std::uint32_t row, status, type;
    std::string name, description, version, detail, location;
    int date;
    bool operator==(const Record& o) const {
        return kind == o.kind && row == o.row && status == o.status && type == o.type &&
               name == o.name && description == o.description && version == o.version &&
               detail == o.detail && location == o.location && date == o.date;
    }
};

// Quotes each string field so that an empty name or version still shows in a failure message
// instead of vanishing between commas.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "{" << r.kind << "," << r.row << "," << r.status << "," << r.type << ",\""
               << r.name << "\",\"" << r.description << "\",\"" << r.version << "\",\"" << r.detail
               << "\",\"" << r.location << "\"," << r.date << "}";
}

// Copies the set in its own iteration order, so each comparison below checks the order of the
// records as well as their fields.
std::vector<Record> recordsOf(const ComponentSet& set) {
    std::vector<Record> out;
    for (const ComponentRecord& r : set)
        out.push_back({r.kind, r.rowIndex, r.status, r.type, r.name.str(), r.description.str(),
                       r.version.str(), r.detail.str(), r.location.str(), r.date.tm_sec});
    return out;
}

std::vector<std::string> namesOf(const ComponentSet& set) {
    std::vector<std::string> out;
    for (const ComponentRecord& r : set) out.push_back(r.name.str());
    return out;
}

// Records present without any agent row: kBavo and kLod appear in every answered pass here, and
// the three together are the whole result when the agents are silent.
const Record kBavo{0, 0, 2, 0, "qvbavo", "QV Installer Component for Linux", "0.0", "", "", 0};
const Record kLod{0, 0, 2, 0, "qvlod", "QVLOD Component for Linux", "99.99", "", "", 0};
const Record kAgent{0, 0, 2, 0, "qvkta", "Kettavan Agent for Linux", "7.3.2-0", "", "", 0};

using ComponentPass = invtest::SnmpTest;

TEST_F(ComponentPass, EverythingAnsweredGivesEveryRecordInItsOrder) {
    SnmpRows rows = SnmpRows::typical();
    rows.software.push_back({4, 2, 1, "net-snmp.x86_64", "Second copy", "9.9"});  // same entry
    rows.software.push_back({5, 7, 1, "net-snmp", "Other status", "1.1"});        // kept
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    ComponentSet set;
    uString model;
    EXPECT_TRUE(getComponentInventory(set, model));
    EXPECT_EQ(model.str(), "Model 42");
    // The set's order: status-2 rows sorted by name with the fixed records among them, then the
    // status-3 row, then the status-7 row, then the firmware rows; the .x86_64 copy of net-snmp is
    // absent while the status-7 net-snmp row stays.
    const std::vector<Record> expected = {
        {0, 2, 2, 1, "net-snmp", "SNMP agent", "5.9.3", "", "", 0},
        kBavo,
        {0, 1, 2, 1, "qvkta", "The agent", "7.3.2-0", "", "", 0},
        kLod,
        {0, 3, 3, 2, "hpdriver", "A driver", "1.0", "", "", 0},
        {0, 5, 7, 1, "net-snmp", "Other status", "1.1", "", "", 0},
        {1, 2, 1, 6, "nic.b", "NIC firmware", "3.2", "net", "Slot 1", 1600000000},
        {1, 1, 1, 5, "rom.a", "System ROM", "2024.01", "boot", "Slot 0", 1700000000},
    };
    EXPECT_EQ(recordsOf(set), expected);
    EXPECT_TRUE(loggedEvents().empty());
}

TEST_F(ComponentPass, OutcomesOfOnePass) {
    // One case: change edits the typical rows, modelIn is the model handed to the pass, and
    // result, names and modelOut are what the pass must return, hold in the set and leave in the
    // model.
    struct Outcome {
        const char* what;
        std::function<void(SnmpRows&)> change;
        const char* modelIn;
        bool result;
        std::vector<std::string> names;
        const char* modelOut;
    };
    // In each false case the model keeps its input and no firmware names appear; the two true
    // cases replace the model with the agent's and list neither net-snmp nor hpdriver.
    const std::vector<Outcome> outcomes = {
        {"probe readings differ",
         [](SnmpRows& r) { r.probeStep = 1; },
         "old",
         false,
         {"qvbavo", "qvkta", "qvlod"},
         "old"},
        {"no SNMP agent row",
         [](SnmpRows& r) { r.software.erase(r.software.begin() + 1); },
         "old",
         false,
         {"qvbavo", "qvkta", "qvlod", "hpdriver"},
         "old"},
        {"no row of the agent itself",
         [](SnmpRows& r) { r.software.erase(r.software.begin()); },
         "old",
         false,
         {"net-snmp", "qvbavo", "qvlod", "hpdriver"},
         "old"},
        {"only the model",
         [](SnmpRows&) {},
         "OnlyModel",
         true,
         {"qvbavo", "qvlod", "nic.b", "rom.a"},
         "Model 42"},
        {"only the model, no firmware rows",
         [](SnmpRows& r) { r.firmware.clear(); },
         "onlymodel",
         true,
         {"qvbavo", "qvkta", "qvlod"},
         "Model 42"},
    };
    // One agent serves every case; each case rebuilds the rows from the typical set before serving
    // them, so edits never carry over to the next case.
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.what);
        SnmpRows rows = SnmpRows::typical();
        o.change(rows);
        agent.serve(rows);
        ComponentSet set;
        uString model(o.modelIn);
        EXPECT_EQ(getComponentInventory(set, model), o.result);
        EXPECT_EQ(namesOf(set), o.names);
        EXPECT_EQ(model.str(), o.modelOut);
    }
    EXPECT_TRUE(loggedEvents().empty());
}

// An error status to a GET ends the pass with a COsInterfaceException carrying the agent's error
// text, yet the records read before it stay in the set and the model keeps its input.
TEST_F(ComponentPass, ErrorAnswerThrowsWithTheRecordsGathered) {
    SnmpRows rows = SnmpRows::typical();
    rows.hasModel = false;  // the model GET is answered noSuchName
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    ComponentSet set;
    uString model("old");
    try {
        getComponentInventory(set, model);
        ADD_FAILURE() << "no exception";
    } catch (const COsInterfaceException& e) {
        EXPECT_STREQ(e.what(), "(noSuchName) There is no such variable name in this MIB.");
    }
    // Seven is every record of a typical pass, the fixed ones and both firmware rows included, so
    // the walks' records were all gathered before the failing GET.
    EXPECT_EQ(set.size(), 7u);
    EXPECT_EQ(model.str(), "old");
    // The lock was released: another pass runs.
    agent.serve(SnmpRows::typical());
    ComponentSet again;
    EXPECT_TRUE(getComponentInventory(again, model));
}

// While the agents stay silent a pass still succeeds with the fixed records; event 102 is logged
// at the first silent pass and again only after an answered pass has ended the outage.
TEST_F(ComponentPass, SilentAgentsAreLoggedOncePerOutage) {
    auto pass = [](ComponentSet& set, uString& model) { return getComponentInventory(set, model); };
    {
        expectSilence();
        ComponentSet set;
        uString model("old");
        EXPECT_TRUE(pass(set, model));
        EXPECT_EQ(recordsOf(set), (std::vector<Record>{kBavo, kAgent, kLod}));
        EXPECT_EQ(model.str(), "old");
        ComponentSet second;
        EXPECT_TRUE(pass(second, model));
        // The second silent pass of the same outage adds no event.
        EXPECT_EQ(loggedEvents(102).size(), 1u);
    }
    {
        expectSilence(false);
        SnmpAgent agent(SnmpRows::typical());
        ASSERT_TRUE(agent.started());
        ComponentSet set;
        uString model;
        EXPECT_TRUE(pass(set, model));
    }
    expectSilence();
    ComponentSet set;
    uString model;
    EXPECT_TRUE(pass(set, model));
    EXPECT_EQ(loggedEvents(102).size(), 2u);
}

TEST_F(ComponentPass, ViewOfOnlyTheAgentsSubtreeEndsTheWalkAtItsEnd) {
    // GETNEXT past the last firmware cell is answered noSuchName: the end of the view.
    SnmpAgent agent(SnmpRows::typical(),
                    "view inv included .1.3.6.1.4.1.47311\n"
                    "rocommunity ktatest default -V inv\n$PASS\n");
    ASSERT_TRUE(agent.started());
    ComponentSet set;
    uString model;
    // This noSuchName ends the walk rather than failing the pass, unlike the one answered to the
    // model GET above: all seven records and the model come back.
    EXPECT_TRUE(getComponentInventory(set, model));
    EXPECT_EQ(set.size(), 7u);
    EXPECT_EQ(model.str(), "Model 42");
}

using TableWalk = invtest::SnmpTest;

TEST_F(TableWalk, StopsAtTimeOutsAndAnswersThatGoBack) {
    SnmpRows rows = SnmpRows::typical();
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    {
        // An agent that answers every GETNEXT with the table's first cell.
        rows.back = true;
        agent.serve(rows);
        ComponentSet set;
        // Only the first answer is taken; the next, going back to that cell, ends the walk with
        // one record for row 1 and nothing else filled, and the walk still returns true.
        EXPECT_TRUE(walkSoftwareTable("localhost", SnmpAgent::kCommunity, set));
        EXPECT_EQ(recordsOf(set), (std::vector<Record>{{0, 1, 0, 0, "", "", "", "", "", 0}}));
    }
    {
        // Columns 1 to 4 of the three rows, then silence: the rows keep what was read.
        rows.back = false;
        // Twelve answers give columns 1 to 4 of all three rows, so the table is read column by
        // column across the rows; the time-out still returns true.
        rows.hangAfter = 12;
        agent.serve(rows);
        ComponentSet set;
        EXPECT_TRUE(walkSoftwareTable("localhost", SnmpAgent::kCommunity, set));
        // Sorted net-snmp, qvkta, hpdriver: status 2 by name, then status 3, not the row order 1,
        // 2, 3.
        EXPECT_EQ(recordsOf(set),
                  (std::vector<Record>{{0, 2, 2, 1, "net-snmp", "", "", "", "", 0},
                                       {0, 1, 2, 1, "qvkta", "", "", "", "", 0},
                                       {0, 3, 3, 2, "hpdriver", "", "", "", "", 0}}));
    }
}

TEST_F(TableWalk, EmptyTableAndUnopenedSession) {
    SnmpRows rows = SnmpRows::typical();
    rows.firmware.clear();
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    ComponentSet set;
    EXPECT_TRUE(walkFirmwareTable("localhost", SnmpAgent::kCommunity, set));
    EXPECT_TRUE(set.empty());
    // A port that is not a number leaves the session unopened, and that makes the walk return
    // false.
    EXPECT_FALSE(walkFirmwareTable("localhost:notaport", SnmpAgent::kCommunity, set));
}

}  // namespace
