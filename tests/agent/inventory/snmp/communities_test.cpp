// Community discovery: which snmpd.conf is read (the daemon's "-c", the path table by system
// key, the default) and which lines of it give communities.
#include "agent/inventory/communities.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "foundation/root.h"
#include "tests/agent/inventory/snmp/snmpfixture.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::SnmpAgent;
using testsupport::SnmpRows;

TEST(CommunityPathFromPs, DaemonCommandLines) {
    const std::string longPath =
        "/tmp/a-folder-name-long-enough-to-pass-eighty-characters/and-a-second-one/snmpd.conf";
    // Guards that the row really tests a path longer than 79 characters.
    ASSERT_GT(longPath.size(), 80u);
    const struct {
        const char* what;
        std::string ps;
        std::string path;
    } cases[] = {
        {"plain", "COMMAND\n/usr/sbin/snmpd -f -c /etc/x/snmpd.conf -I\n", "/etc/x/snmpd.conf"},
        {"a path over 79 characters", "/usr/sbin/snmpd -c " + longPath + "\n", longPath},
        {"not after -c", "/usr/sbin/snmpd -C /etc/x/snmpd.conf\n", ""},
        {"grep lines left out", "grep -c /etc/g/snmpd.conf\nsnmpd -c /etc/s/snmpd.conf\n",
         "/etc/s/snmpd.conf"},
        {"first of two daemons", "snmpd -c /a/snmpd.conf\nsnmpd -c /b/snmpd.conf\n",
         "/a/snmpd.conf"},
        {"-c before another word", "snmpd -c /etc/other.conf /x/snmpd.conf\n", ""},
        {"no daemon", "COMMAND\n/bin/sh\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the word right after a lower-case "-c" counts, on the first daemon line that is not
        // grep's; a word after it that is not snmpd.conf gives nothing, even if one follows.
        EXPECT_EQ(configPathFromPs(c.ps), c.path);
    }
}

using CommunityLines = invtest::InventoryTest;

TEST_F(CommunityLines, LinesGiveCommunities) {
    // The "#" comes 142 characters before the keyword, in an earlier piece than the keyword, so
    // the comment sign does not hide the community.
    const std::string longLine = "# " + std::string(140, 'x') + " rocommunity hidden\n";
    const struct {
        const char* what;
        std::string text;
        // Names with their access: 8 for rwcommunity, 4 for rocommunity, sorted by name.
        std::vector<std::pair<std::string, unsigned>> communities;
        const char* chosen;
    } cases[] = {
        {"rw with a source", "rwcommunity private 10.0.0.0/8\n", {{"private", 8}}, "private"},
        {"ro with tabs", "\trocommunity\tmonitor\tdefault\n", {{"monitor", 4}}, "monitor"},
        {"the one that sorts first",
         "rocommunity zeta\nrwcommunity alpha\n",
         {{"alpha", 8}, {"zeta", 4}},
         "alpha"},
        {"a third line is never read",
         "rocommunity one\nrocommunity two\nrwcommunity aaa\n",
         {{"one", 4}, {"two", 4}},
         "one"},
        {"comments give nothing",
         "  # rwcommunity secret\nrocommunity open\n",
         {{"open", 4}},
         "open"},
        {"keyword without a word", "rwcommunity\n", {{"", 8}}, ""},
        {"both keywords on one line count two",
         "rwcommunity b rocommunity c\nrocommunity a\n",
         {{"b", 8}, {"c", 4}},
         "b"},
        {"a count past two reads on to the end",
         "rocommunity d\nrwcommunity b rocommunity c\nrocommunity a\n",
         {{"a", 4}, {"b", 8}, {"c", 4}, {"d", 4}},
         "a"},
        {"a long line is read in pieces", longLine, {{"hidden", 4}}, "hidden"},
        {"nothing", "syslocation here\n", {}, "public"},
    };
    // Reading stops once two communities are counted, but when one line takes the count from one
    // to three it reads on to the end; the chosen one is the first by name, or "public" when none
    // is found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No daemon and no release file: the default path under the root is read.
        ASSERT_TRUE(testsupport::writeFile(root_.under("/etc/snmp/snmpd.conf"), c.text));
        std::vector<std::pair<std::string, unsigned>> read;
        for (const CommunityConfig& cc : readSnmpCommunities())
            read.emplace_back(cc.name.str(), cc.access);
        EXPECT_EQ(read, c.communities);
        EXPECT_EQ(chooseCommunity().str(), c.chosen);
    }
}

class CommunityPaths : public invtest::InventoryTest {
protected:
    void TearDown() override {
        unsetenv("QVKTAUNITYOSKEY");
        InventoryTest::TearDown();
    }
    // Writes a file at a fixed path under the current root.
    void conf(const std::string& fixedPath, const std::string& text) {
        // Goes through underRoot, so the file lands under whichever root is current, including a
        // row's own TempRoot.
        ASSERT_TRUE(testsupport::writeFile(OsUtil::underRoot(fixedPath), text));
    }
};

TEST_F(CommunityPaths, SystemKeyChoosesTheFile) {
    const char* sles11 = "SUSE Linux Enterprise Server 11 (i586)\nVERSION = 11\n";
    const char* sles10 = "SUSE Linux Enterprise Server 10 (i586)\nVERSION = 10\n";
    const char* redhat9 = "Red Hat Linux release 9.0 (Shrike)\n";
    const struct {
        const char* what;
        const char* releaseFile;
        const char* release;
        const char* etcSnmp;   // /etc/snmp/snmpd.conf, null: absent
        const char* usrShare;  // /usr/share/snmp/snmpd.conf, null: absent
        const char* chosen;
    } cases[] = {
        {"2950 with an empty file: the alternate", "/etc/SuSE-release", sles11, "",
         "rocommunity fromshare\n", "fromshare"},
        {"2950 with a file", "/etc/SuSE-release", sles11, "rocommunity frometc\n",
         "rocommunity fromshare\n", "frometc"},
        {"1137: the alternate is the same file", "/etc/SuSE-release", sles10, "",
         "rocommunity fromshare\n", "public"},
        {"a key without a row", "/etc/redhat-release", redhat9, "rocommunity frometc\n",
         "rocommunity fromshare\n", "frometc"},
        {"no key", nullptr, nullptr, "rocommunity frometc\n", "rocommunity fromshare\n", "frometc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own root, so release and config files of one row do not leak into the
        // next.
        testsupport::TempRoot root;
        if (c.releaseFile) conf(c.releaseFile, c.release);
        if (c.etcSnmp) conf("/etc/snmp/snmpd.conf", c.etcSnmp);
        if (c.usrShare) conf("/usr/share/snmp/snmpd.conf", c.usrShare);
        // SUSE 11 falls back to /usr/share when /etc's file is empty; SUSE 10's alternate is the
        // same empty file, so the default "public" is chosen; a key with no row, or no key, reads
        // /etc.
        EXPECT_EQ(chooseCommunity().str(), c.chosen);
        // The override of the system key does not change the file.
        setenv("QVKTAUNITYOSKEY", "1137", 1);
        EXPECT_EQ(chooseCommunity().str(), c.chosen);
        unsetenv("QVKTAUNITYOSKEY");
    }
}

TEST_F(CommunityPaths, RunningDaemonsFileComesFirst) {
    conf("/etc/snmp/snmpd.conf", "rocommunity fromdefault\n");
    // A folder path that takes the command line's word past 80 characters.
    SnmpAgent agent(SnmpRows::typical(), "rwcommunity fromdaemon\n$PASS\n",
                    "a-folder-name-long-enough/to-pass-eighty-characters/snmpd.conf");
    ASSERT_TRUE(agent.started());
    // Checks that the daemon's command line goes past 80 characters, so reading ps must not cut
    // the path there.
    ASSERT_GT(agent.configPath().size(), 80u);
    // The running daemon's "-c" file wins over the default path's file.
    EXPECT_EQ(chooseCommunity().str(), "fromdaemon");
}

// A daemon running on the machine counts only where the root's process list shows it: one
// started under another root (a sandbox's, another test's) is not read here.
TEST_F(CommunityPaths, DaemonsOutsideTheRootsProcessListDoNotCount) {
    conf("/etc/snmp/snmpd.conf", "rocommunity fromdefault\n");
    // Declared outside the block so the daemon keeps running after the other root ends.
    std::unique_ptr<SnmpAgent> elsewhere;
    {
        testsupport::TempRoot other;
        elsewhere =
            std::make_unique<SnmpAgent>(SnmpRows::typical(), "rwcommunity aaaelsewhere\n$PASS\n");
        ASSERT_TRUE(elsewhere->started());
        // While the other root is current, its process list shows the daemon, so the daemon's file
        // is read.
        EXPECT_EQ(chooseCommunity().str(), "aaaelsewhere");
    }
    // Back under the test's root, the still running daemon is not in its process list, so the
    // default file is read.
    EXPECT_EQ(chooseCommunity().str(), "fromdefault");
}

}  // namespace
