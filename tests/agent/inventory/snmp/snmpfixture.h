// Set-up of the tests that talk to a real snmpd (or need none running): the inventory fixture,
// the process's test port exported before the first SNMP session, and waits scaled down so a
// silent agent costs about a second.
#pragma once

#include "foundation/clock.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/snmpagent.h"

namespace invtest {

class SnmpTest : public InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        testsupport::SnmpAgent::port();
        OsUtil::setTimeScaleForTests(0.2);
    }
    void TearDown() override {
        OsUtil::setTimeScaleForTests(1.0);
        InventoryTest::TearDown();
    }
};

}  // namespace invtest
