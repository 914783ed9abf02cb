// The single queries against a real snmpd: usability, probe and model.
#include "agent/inventory/snmpaccess.h"

#include <gtest/gtest.h>

#include "tests/agent/inventory/snmp/snmpfixture.h"

namespace {

using testsupport::SnmpAgent;
using testsupport::SnmpRows;
using SnmpQueries = invtest::SnmpTest;

// One agent is started and kept for the whole test; each serve() call changes the rows it answers
// from, so the later checks run without restarting it.
TEST_F(SnmpQueries, UsableProbeAndModelAgainstAnAgent) {
    SnmpRows rows = SnmpRows::typical();
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    EXPECT_TRUE(isSnmpUsable());
    EXPECT_TRUE(probeSnmpAgent("localhost", SnmpAgent::kCommunity));
    // The model starts as "old" so that a successful query visibly overwrites it.
    uString model("old");
    EXPECT_TRUE(getSnmpValue("localhost", SnmpAgent::kCommunity, model));
    EXPECT_EQ(model.str(), "Model 42");

    // Only probeStep changes from the typical rows, and with it the probe answers false.
    rows.probeStep = 3;
    agent.serve(rows);
    EXPECT_FALSE(probeSnmpAgent("localhost", SnmpAgent::kCommunity));

    // Without software rows the first GETNEXT leaves the table.
    rows.software.clear();
    agent.serve(rows);
    EXPECT_FALSE(isSnmpUsable());

    // Without the model row the query throws COsInterfaceException carrying the agent's SNMP error
    // text, and model keeps the value of the last successful query.
    rows.hasModel = false;
    agent.serve(rows);
    try {
        getSnmpValue("localhost", SnmpAgent::kCommunity, model);
        ADD_FAILURE() << "no exception";
    } catch (const COsInterfaceException& e) {
        EXPECT_STREQ(e.what(), "(noSuchName) There is no such variable name in this MIB.");
    }
    EXPECT_EQ(model.str(), "Model 42");
}

TEST_F(SnmpQueries, SilenceAndUnopenedSessions) {
    // No agent is started, so every query has to wait out its time-out; the shortened waits keep
    // that short.
    expectSilence();
    EXPECT_FALSE(isSnmpUsable());
    EXPECT_FALSE(probeSnmpAgent("localhost", "public"));
    uString model("old");
    EXPECT_TRUE(getSnmpValue("localhost", "public", model));  // a time-out leaves it
    EXPECT_EQ(model.str(), "old");
    // A port that is no number leaves no session to open, so getSnmpValue returns false here,
    // unlike the time-out above.
    EXPECT_FALSE(probeSnmpAgent("localhost:notaport", "public"));
    EXPECT_FALSE(getSnmpValue("localhost:notaport", "public", model));
    EXPECT_EQ(model.str(), "old");
    // None of these failures is logged as an event.
    EXPECT_TRUE(loggedEvents().empty());
}

}  // namespace
