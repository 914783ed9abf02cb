// The two values offered beside the SNMP access: the setup log's path and the debug switches.
#include <gtest/gtest.h>

#include "agent/inventory/snmpaccess.h"
#include "foundation/paths.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/tempdir.h"

namespace {

using OfferedValues = invtest::InventoryTest;

TEST_F(OfferedValues, SetupLogPathAndDebugBits) {
    EXPECT_EQ(std::string(getSetupLogPath()),
              root_.under("/var/spool/daltrix/ktagent/log/dtxsetup.log"));

    const std::string ini = OsUtil::getInstallDir().str() + "ktagent.ini";
    const struct {
        const char* text;  // nullptr: no file
        int bits;
    } cases[] = {
        {nullptr, 0},
        {"[KTA]\nDebugBits=5\n", 5},
        {"[Other]\nDebugBits=5\n[KTA]\nDebugBits=0x12\n", 18},
        {"[KTA]\nDebugBits=\n", 0},
        {"[Other]\nDebugBits=5\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        std::remove(ini.c_str());
        if (c.text) {
            ASSERT_TRUE(testsupport::writeFile(ini, c.text));
        }
        EXPECT_EQ(getDebugBits(), c.bits);
    }
    // The settings folder's INI file is another file.
    std::remove(ini.c_str());
    ASSERT_TRUE(testsupport::writeFile(OsUtil::getIniFilePath().str(), "[KTA]\nDebugBits=7\n"));
    EXPECT_EQ(getDebugBits(), 0);
}

}  // namespace
