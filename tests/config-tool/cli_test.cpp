// ktasetup as a plain process: the unattended mode, the configuration check, the runs without a
// terminal and every exit status, driven by the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/ciphers.h"
#include "foundation/settingskey.h"
#include "tests/config-tool/setupfixture.h"
#include "tests/support/tempdir.h"

namespace setuptest {
namespace {

// Expected output when no configuration counts; the lines end in "\n\r", and the output is
// compared byte for byte, so the carriage returns must match exactly.
const std::string kNotConfigured =
    "Warning: KTA has not been properly configured.\n\r"
    "Warning: You can browse to KTA agent and complete the configuration.\n\r\n\r"
    "setup completed successfully!\n\r";
// Printed when a configuration counts; in the unattended cases the tool's output starts with a
// blank line, so those cases expect "\n" + kFound.
const std::string kFound =
    "Configuration Information found will be used (possible a previous agent version)\n";
// Printed when a server is given without a login; kNeedPw below is printed for a missing password,
// and kNeedId comes first when both are missing.
const std::string kNeedId =
    "Error: QVKTAKTRMLOGINID is required when QVKTAKTRMSERVER is not NULL\n";
const std::string kNeedPw =
    "Error: QVKTAKTRMLOGINPASSWD is required when QVKTAKTRMSERVER is not NULL\n";

using Env = std::map<std::string, std::optional<std::string>>;

// One row of the table: the tool's arguments, its environment, the settings written before the
// run, the expected exit status, the exact standard output, and a subset of the settings to check
// afterwards.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    Settings before;  // written before the run; empty: no settings file
    int status;
    std::string out;
    Settings after;  // expected values after the run (only these keys are compared)
};

// Lets gtest print a failing parameter by its name instead of a raw dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A null argument leaves the variable unset, while "" sets it to an empty value;
// UnattendedMissingBoth passes nullptr for the login and "" for the password, and both are
// reported as missing.
Env unattended(const char* server, const char* id, const char* pw) {
    Env e{{"QVMKPINSTALL", "true"}};
    if (server) e["QVKTAKTRMSERVER"] = server;
    if (id) e["QVKTAKTRMLOGINID"] = id;
    if (pw) e["QVKTAKTRMLOGINPASSWD"] = pw;
    return e;
}

// Takes the environment by value and returns a copy with one variable set or replaced, so a row
// can vary a single variable of an unattended environment.
Env with(Env e, const std::string& k, const std::string& v) {
    e[k] = v;
    return e;
}

// Settings that count as a configuration: the rows show that a login or a password alone is
// enough, and that other keys do not count.
const Settings kOld = {{"softwareRepository", "old"}, {"srLoginAccountName", "olduser"}};

// The rows show that a server given as host:port is saved in brackets while "repo" stays plain,
// that blanks in the login and password are kept, that QVMKPINSTALL matches in any letter case but
// not with a leading blank, and that QVKTAOVERWRITE=No keeps only a configuration that counts.
const Case kCases[] = {
    {"NoArgumentNoConfiguration",
     {},
     {},
     {},
     1,
     kNotConfigured,
     {{"softwareRepository", ""},
      {"srLoginAccountName", ""},
      {"srLoginPassword", ""},
      {"usernamepassword", ""},
      {"ktLogAgingDays", "90"},
      {"ktLogPageSize", ""}}},
    {"OnlyLoginCounts",
     {},
     {},
     {{"srLoginAccountName", "admin"}},
     0,
     kFound,
     {{"srLoginAccountName", "admin"}, {"ktLogAgingDays", "90"}}},
    {"OnlyPasswordCounts", {"x"}, {}, {{"srLoginPassword", "pw"}}, 0, kFound, {}},
    {"OtherKeysDoNotCount",
     {},
     {},
     {{"referenceBundlekit", "kit"}, {"usernamepassword", "yes"}, {"ktLogAgingDays", "30"}},
     1,
     kNotConfigured,
     {{"ktLogAgingDays", "30"}, {"referenceBundlekit", "kit"}}},
    {"UnattendedSavesAndCountsWithoutDialog",
     {"x"},
     unattended("repohost:7443", " admin ", "pw 1"),
     {},
     0,
     "\n" + kFound,
     {{"softwareRepository", "[repohost:7443]"},
      {"srLoginAccountName", " admin "},
      {"srLoginPassword", "pw 1"},
      {"usernamepassword", ""},
      {"ktLogAgingDays", "90"}}},
    {"UnattendedUpperCaseSwitch",
     {},
     with(unattended("repo", "u", "p"), "QVMKPINSTALL", "TrUe"),
     {},
     0,
     "\n" + kFound,
     {{"softwareRepository", "repo"}}},
    {"UnattendedMissingSecret",
     {},
     unattended("repo", "admin", nullptr),
     {},
     1,
     "\n" + kNeedPw + kNotConfigured,
     {{"softwareRepository", ""}, {"srLoginAccountName", ""}}},
    {"UnattendedMissingBoth",
     {},
     unattended("repo", nullptr, ""),
     {},
     1,
     "\n" + kNeedId + kNeedPw + kNotConfigured,
     {{"softwareRepository", ""}}},
    {"UnattendedWithoutServerDoesNothing",
     {},
     unattended(nullptr, "admin", "pw"),
     {},
     1,
     "\n" + kNotConfigured,
     {{"srLoginAccountName", ""}}},
    {"LeadingBlankIsNotUnattended",
     {},
     with(unattended("repo", "u", "p"), "QVMKPINSTALL", " TRUE"),
     {},
     1,
     kNotConfigured,
     {{"softwareRepository", ""}}},
    {"OverwriteNoKeepsConfiguration",
     {},
     with(unattended("new", "u", "p"), "QVKTAOVERWRITE", "No"),
     kOld,
     0,
     "\n" + kFound,
     {{"softwareRepository", "old"}, {"srLoginAccountName", "olduser"}}},
    {"OverwriteNoSavesWhenNothingConfigured",
     {},
     with(unattended("new", "u", "p"), "QVKTAOVERWRITE", "NO"),
     {{"referenceBundlekit", "kit"}},
     0,
     "\n" + kFound,
     {{"softwareRepository", "new"}, {"referenceBundlekit", "kit"}}},
    {"OverwriteOtherwiseReplaces",
     {},
     with(unattended("new", "u", "p"), "QVKTAOVERWRITE", "nope"),
     kOld,
     0,
     "\n" + kFound,
     {{"softwareRepository", "new"}, {"srLoginAccountName", "u"}, {"srLoginPassword", "p"}}},
    {"ArgumentButNoTerminal",
     {"x"},
     {},
     {},
     1,
     "unable to determine the tty\n",
     {{"softwareRepository", ""}, {"ktLogAgingDays", "90"}}},
    {"ArgumentButConfigured", {"x"}, {}, kOld, 0, kFound, {{"softwareRepository", "old"}}},
};

class SetupRun : public SetupRootTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SetupRun, StatusOutputAndSettings) {
    const Case& c = GetParam();
    // An empty before leaves the root without any settings file, so the tool starts from nothing.
    if (!c.before.empty()) {
        ASSERT_TRUE(writeSettings(c.before));
    }
    ProcessResult r = runTool(c.args, c.env);
    // A hung tool would make the later comparisons meaningless, so a timeout stops the case here.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // No case may write to standard error, not even the failing ones.
    EXPECT_EQ(r.err, "");
    std::string error;
    // Even failing runs must leave a settings file that reads back without error;
    // NoArgumentNoConfiguration still expects ktLogAgingDays 90.
    Settings after = readSettings(&error);
    EXPECT_EQ(error, "");
    // operator[] gives "" for a key absent from the file, so an expected "" covers both a missing
    // and an empty value; the streamed key names the failing entry.
    for (const auto& [key, value] : c.after) EXPECT_EQ(after[key], value) << key;
}

// Each row runs as Table/SetupRun.StatusOutputAndSettings/<name>, so every name must be unique and
// made only of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, SetupRun, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupRootTest, FilesCreatedByTheToolAreForTheOwnerOnly) {
    ProcessResult r = runTool({});
    EXPECT_EQ(r.status, 1);
    struct stat st {};
    ASSERT_EQ(stat(settingsFile().c_str(), &st), 0);
    // The mask drops the file-type bits and keeps only the permission bits, which must allow read
    // and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string log = root_.under("/var/spool/daltrix/ktagent/log/ktasetup.log");
    ASSERT_EQ(stat(log.c_str(), &st), 0) << "the tool keeps its own event log";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Standard descriptors closed at start are not taken over by the tool's own files: no lock or
// log file is closed as "standard input" or written to as standard output.
TEST_F(SetupRootTest, ClosedStandardDescriptorsAreNotReused) {
    // This first run writes the event log, so its contents can be taken before the run with closed
    // descriptors.
    ProcessResult r = runTool({"x"}, {}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "unable to determine the tty\n");
    EXPECT_EQ(r.err, "");

    const std::string log = root_.under("/var/spool/daltrix/ktagent/log/ktasetup.log");
    const std::string logBefore = testsupport::readFile(log);
    // The shell closes standard output and standard error (">&- 2>&-") and then execs "$0", which
    // is the tool path passed after the script.
    const std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" >&- 2>&-", ktasetupPath()};
    ProcessOptions opt;
    opt.env = {{"QVKTAROOT", root_.path()},
               {"QVMKPINSTALL", "true"},
               {"QVKTAKTRMSERVER", "repo"},
               {"QVKTAKTRMLOGINID", "u"},
               {"QVKTAKTRMLOGINPASSWD", "p"}};
    EXPECT_EQ(runProcess(argv, opt).status, 0);
    EXPECT_EQ(readSettings()["softwareRepository"], "repo");
    // The "Configuration Information" message would reach the log only if the log file had taken
    // descriptor 1.
    EXPECT_EQ(testsupport::readFile(log).find("Configuration Information"), std::string::npos);
    // The log must begin with its old contents: it is appended to, not truncated or rewritten.
    EXPECT_EQ(testsupport::readFile(log).substr(0, logBefore.size()), logBefore);
}

// A settings file that cannot be deciphered (another key, damage) counts as no configuration
// and is never replaced by the tool, neither by the check nor by a save.
TEST_F(SetupRootTest, UnreadableSettingsFileIsLeftAlone) {
    // Fixed bytes that do not decipher as settings; the file is later compared byte for byte.
    const std::string junk(64, '\x5a');
    ASSERT_TRUE(testsupport::writeFile(settingsFile(), junk));
    // Runs both the plain check and a full unattended save; each must end with status 1 and leave
    // the file untouched.
    for (const Env& env : {Env{}, unattended("repo", "u", "p")}) {
        ProcessResult r = runTool({}, env);
        EXPECT_EQ(r.status, 1);
        // find is used rather than equality because the unattended run prints a blank line first.
        EXPECT_NE(r.out.find(kNotConfigured), std::string::npos);
        EXPECT_EQ(testsupport::readFile(settingsFile()), junk);
    }
}

// QVKTAUSEOLDCONF=1: the first check reads the DES form and rewrites the file in the AES form
// that the agent reads.
TEST_F(SetupRootTest, LegacySettingsAreReadAndRewritten) {
    // Loads the same settings key the tool uses; its pass phrase serves as the DES key for the
    // legacy file.
    SettingsKey key;
    std::string error;
    ASSERT_TRUE(key.load(&error)) << error;
    const std::string plain =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><swmgrConfig version=\"1.0\"> <lastUpdate "
        "utcDateTime=\"2004-00-01 00:00:00\"/> <settings>  <value "
        "key=\"softwareRepository\">legacyhost</value>  <value "
        "key=\"srLoginAccountName\">olduser</value> </settings></swmgrConfig>";
    DesCrypt des;
    des.SetKey(reinterpret_cast<const unsigned char*>(key.passPhrase()));
    des.EncryptToFile(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      settingsFile().c_str());
    // Precondition: if the DES file loaded as the current form, the test would pass without ever
    // taking the legacy path.
    readSettings(&error);
    ASSERT_NE(error, "") << "the DES form must not load as the current form";

    ProcessResult r = runTool({}, {{"QVKTAUSEOLDCONF", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFound);
    Settings after = readSettings(&error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(after["softwareRepository"], "legacyhost");
    EXPECT_EQ(after["srLoginAccountName"], "olduser");
    // ktLogAgingDays is not in the legacy text, so the value 90 shows that the rewrite adds the
    // default.
    EXPECT_EQ(after["ktLogAgingDays"], "90");
}

TEST_F(SetupRootTest, NoEventLogMeansStatusOneAndNoOutput) {
    // A file where the lock directory belongs: the event log cannot take its lock.
    ASSERT_TRUE(testsupport::writeFile(root_.under("/var/spool/daltrix/ktagent/lock"), "x"));
    // Runs both without an argument and with "x": whichever path is taken, the run must end with
    // status 1 and print nothing.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x"}}) {
        ProcessResult r = runTool(args, unattended("repo", "u", "p"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace setuptest
