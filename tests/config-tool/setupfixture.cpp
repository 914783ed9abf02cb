/*
 * Builds the ktasetup test fixture on a temporary root. The constructor copies the message table
 * from the source tree into the root, and settings are read and written through SmCfg. ktasetup
 * runs either as a captured child process or as a shell command line for a terminal. Both paths
 * strip the same six tool variables and point QVKTAROOT at the root, so results do not depend on
 * the caller's environment.
 */
#include "tests/config-tool/setupfixture.h"

#include "foundation/root.h"
#include "foundation/smcfg.h"
#include "tests/config-tool/tmuxterm.h"
#include "tests/support/tempdir.h"

namespace setuptest {
namespace {

// These variables are removed from every run unless the caller's env sets them again.
const char* const kToolVariables[] = {"QVMKPINSTALL",         "QVKTAKTRMSERVER", "QVKTAKTRMLOGINID",
                                      "QVKTAKTRMLOGINPASSWD", "QVKTAOVERWRITE",  "QVKTAUSEOLDCONF"};

// readSettings copies only these nine keys, and any other key in the file is ignored.
const char* const kSettingsKeys[] = {
    "softwareRepository", "srLoginAccountName", "srLoginPassword",
    "referenceBundlekit", "versionsMatchSP",    "mandatorySP",
    "ktLogAgingDays",     "ktLogPageSize",      "usernamepassword"};

}  // namespace

SetupRootTest::SetupRootTest() {
    testsupport::writeFile(root_.under("/opt/qv/ktagent/etc/ktagent.msg"),
                           testsupport::readFile(testsupport::sourceDir() + "/data/ktagent.msg"));
}

std::string SetupRootTest::settingsFile() const {
    return root_.under("/opt/qv/ktagent/etc/ktagent.conf");
}

bool SetupRootTest::settingsFileExists() const { return access(settingsFile().c_str(), F_OK) == 0; }

Settings SetupRootTest::readSettings(std::string* error) {
    SmCfg cfg(nullptr);
    // The error is taken before the document check, so a failed load still reports it.
    if (error) *error = cfg.getLastError();
    Settings values;
    // When no document loads, the result is an empty map rather than nine empty strings.
    if (!cfg.getDocument()) return values;
    for (const char* key : kSettingsKeys) values[key] = cfg.getValue(key).str();
    return values;
}

bool SetupRootTest::writeSettings(const Settings& values) {
    SmCfg cfg(nullptr);
    for (const auto& [key, value] : values) cfg.setValue(key, value);
    return cfg.save();
}

ProcessResult SetupRootTest::runTool(const std::vector<std::string>& args,
                                     const std::map<std::string, std::optional<std::string>>& env,
                                     const std::string& stdinPath) {
    ProcessOptions opt;
    // Removals come first, then the root, then the caller's entries, so env can override both a
    // removal and QVKTAROOT.
    for (const char* v : kToolVariables) opt.env[v] = std::nullopt;
    opt.env["QVKTAROOT"] = root_.path();
    for (const auto& [k, v] : env) opt.env[k] = v;
    opt.stdinPath = stdinPath;
    std::vector<std::string> argv = {ktasetupPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, opt);
}

std::string SetupRootTest::toolCommand(const std::string& envPrefix, const std::string& args) {
    std::string cmd = "env";
    // env -u drops each tool variable before envPrefix is applied, and args is pasted in unquoted,
    // so the caller must quote it.
    for (const char* v : kToolVariables) cmd += std::string(" -u ") + v;
    cmd += " " + envPrefix + " QVKTAROOT=" + shellQuote(root_.path()) + " " +
           shellQuote(ktasetupPath()) + " " + args;
    return cmd;
}

}  // namespace setuptest
