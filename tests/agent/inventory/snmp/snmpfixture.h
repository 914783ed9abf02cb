// Set-up of the tests that talk to a real snmpd (or need none running): the inventory fixture
// and the process's test port exported before the first SNMP session. Waits keep their written
// length while an agent answers (a loaded machine must not turn a slow answer into a time-out);
// a test that expects silence shortens them with expectSilence().
#pragma once

#include "agent/inventory/componentinventory.h"
#include "foundation/clock.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/snmpagent.h"

namespace invtest {

class SnmpTest : public InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        testsupport::SnmpAgent::port();
        resetSnmpFailureLoggedForTests();
    }
    // A silent agent then costs about a second instead of six.
    void expectSilence(bool silent = true) { OsUtil::setTimeScaleForTests(silent ? 0.2 : 1.0); }
    void TearDown() override {
        OsUtil::setTimeScaleForTests(1.0);
        InventoryTest::TearDown();
    }
};

}  // namespace invtest
