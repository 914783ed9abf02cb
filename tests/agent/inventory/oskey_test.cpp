// The operating-system key: the key table, the override and the once-per-process computation.
#include "agent/inventory/oskey.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "tests/agent/inventory/invfixture.h"
#include "tests/support/tempdir.h"

namespace {

// One row of the table: the distribution and version passed to osKeyFor, and the key expected
// back. An empty key means the pair has none.
struct KeyCase {
    const char* distribution;
    const char* version;
    const char* key;
};

// The rows cover each distribution in plain and 64-bit form, with whole versions, point versions
// and suffixed versions. "7", "10.1", SUSE and UNKNOWN expect no key, and lower-case "redhat" 4
// expects the same key as REDHAT 4.5.
TEST(OsKeyTable, PairsGiveTheirKeys) {
    const KeyCase cases[] = {
        {"REDHAT", "7.3", "86"},
        {"REDHAT", "8.0", "87"},
        {"REDHAT", "8.0.94", "100"},
        {"REDHAT", "9.0", "100"},
        {"REDHAT", "2.1AS", "88"},
        {"REDHAT", "2.1", "88"},
        {"REDHAT", "3", "101"},
        {"REDHAT", "4.5", "1116"},
        {"REDHAT", "5.4", "1145"},  // contains "5." but not "4."
        {"REDHAT", "6.2", "red.hat.enterprise.linux.x86;6;0;"},
        {"redhat", "4", "1116"},  // the distribution key in any case
        {"REDHAT", "7", ""},
        {"SLES", "7.2", "72"},
        {"SLES", "9", "1110"},
        {"SLES", "10", "1137"},
        {"SLES", "10.1", ""},  // SLES rows test equality only
        {"SLES", "11", "2950"},
        {"UnitedLinux", "1.0", "98"},
        {"REDHAT64", "2.1", ""},
        {"REDHAT64", "3", "1112"},
        {"REDHAT64", "4", "1117"},
        {"REDHAT64", "5.1", "1147"},
        {"REDHAT64", "6", "red.hat.enterprise.linux.x86.64;6;0;"},
        {"SLES64", "9", "1113"},
        {"SLES64", "10", "1141"},
        {"SLES64", "11", "2951"},
        {"UnitedLinux64", "1.0", "1114"},
        {"SUSE", "9", ""},
        {"UNKNOWN", "UNKNOWN", ""},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.distribution) + " " + c.version);
        EXPECT_EQ(osKeyFor(c.distribution, c.version).str(), c.key);
    }
    // Passing false as the third argument leaves the two pairs whose key is a dotted name with no
    // key. Under the default, the same pairs give that name.
    EXPECT_EQ(osKeyFor("REDHAT", "6.2", false).str(), "");
    EXPECT_EQ(osKeyFor("REDHAT64", "6", false).str(), "");
}

// Clears the override variable before and after each test, so a value set in one test never
// reaches the next. Writes a release file under the temporary root.
class OsKeyTest : public invtest::InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        unsetenv("QVKTAUNITYOSKEY");
        // A release file the host facts read as ("REDHAT", "9.0").
        ASSERT_TRUE(testsupport::writeFile(root_.under("/etc/redhat-release"),
                                           "Red Hat Linux release 9.0 (Shrike)\n"));
    }
    void TearDown() override {
        unsetenv("QVKTAUNITYOSKEY");
        InventoryTest::TearDown();
    }
};

// Eight threads ask for the key at once, and each must see "100", the table's key for ("REDHAT",
// "9.0"). Setting an override and an older release file afterwards leaves the key as first
// computed.
TEST_F(OsKeyTest, ComputedOnceFromTheReleaseFiles) {
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = getOsKey().str(); });
    for (std::thread& t : threads) t.join();
    for (const std::string& key : seen) EXPECT_EQ(key, "100");
    // Later changes of the host or the environment do not change the key.
    setenv("QVKTAUNITYOSKEY", "1145", 1);
    testsupport::writeFile(root_.under("/etc/redhat-release"), "Red Hat Linux release 7.3\n");
    EXPECT_EQ(getOsKey().str(), "100");
}

// resetOsKeyForTests before each row makes the override the input that is read. The key it gives
// is kept after the variable is unset, and an empty value still counts as set, giving "" rather
// than "100".
TEST_F(OsKeyTest, OverrideGivesTheKeyOutright) {
    const struct {
        const char* value;
        const char* key;
    } cases[] = {{"", ""},
                 {"1145", "1145"},
                 {"red.hat.enterprise.linux.x86;6;0;", "red.hat.enterprise.linux.x86;6;0;"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        resetOsKeyForTests();
        setenv("QVKTAUNITYOSKEY", c.value, 1);
        EXPECT_EQ(getOsKey().str(), c.key);
        unsetenv("QVKTAUNITYOSKEY");
        EXPECT_EQ(getOsKey().str(), c.key);
    }
}

// "NONE" is not kept: once the variable is unset, the next call returns the release file's "100".
TEST_F(OsKeyTest, OverrideNoneIsReadAgainOnEveryCall) {
    setenv("QVKTAUNITYOSKEY", "NONE", 1);
    EXPECT_EQ(getOsKey().str(), "NONE");
    EXPECT_EQ(getOsKey().str(), "NONE");
    unsetenv("QVKTAUNITYOSKEY");
    EXPECT_EQ(getOsKey().str(), "100");
}

}  // namespace
