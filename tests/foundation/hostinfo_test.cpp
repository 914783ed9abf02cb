/*
 * Tests the host helpers: distribution detection from release files, name and address lookups,
 * process trees, starting and running processes with options, variables for children, command
 * paths under a temporary root, reboot, the language id taken from LANG, and the system log.
 * Fixtures built on TempRootTest put system files under a temporary root, so detection, command
 * paths and reboot see only what a test writes there. Tests that change the process environment,
 * LANG or the log sink restore them before they end. Child processes are started by argument
 * vector, and their wait status is returned unchanged.
 */
#include "foundation/hostinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Turns the results into std::string so that gtest can compare and print them.
std::vector<std::string> texts(const std::vector<uString>& v) {
    std::vector<std::string> out;
    for (const uString& s : v) out.push_back(s.str());
    return out;
}

// A temporary root, so the release files, commands and scripts a test writes under root_ are the
// ones the code under test finds.
class HostInfo : public testsupport::TempRootTest {};

// The result is system, distribution and version, or two UNKNOWN entries. For Red Hat the 64
// suffix follows the machine, but only for the enterprise and advanced server lines; for
// UnitedLinux and SuSE it follows the architecture in the file's parentheses, whatever the
// machine. Repeated blanks are tolerated, the version is the word after "release" kept whole
// (2.1AS), and a SuSE file without a VERSION line is not recognised.
TEST_F(HostInfo, DistributionFromReleaseFiles) {
    using V = std::vector<std::string>;
    const V unknown = {"UNKNOWN", "UNKNOWN"};
    struct Case {
        const char* file;
        std::string content;
        const char* machine;
        V expected;
    };
    const Case cases[] = {
        {"/etc/redhat-release",
         "Red Hat Enterprise Linux AS release 4 (Nahant Update 4)\n",
         "x86_64",
         {"Linux", "REDHAT64", "4"}},
        {"/etc/redhat-release",
         "Red Hat Enterprise Linux AS release 4 (Nahant Update 4)\n",
         "i686",
         {"Linux", "REDHAT", "4"}},
        {"/etc/redhat-release",
         "Red Hat Linux Advanced Server release 2.1AS (Pensacola)\n",
         "x86_64",
         {"Linux", "REDHAT64", "2.1AS"}},
        {"/etc/redhat-release",
         "Red Hat Linux release 9 (Shrike)\n",
         "x86_64",
         {"Linux", "REDHAT", "9"}},
        {"/etc/redhat-release",
         "Red Hat Linux release 9 (Shrike)\n",
         "i686",
         {"Linux", "REDHAT", "9"}},
        {"/etc/redhat-release", "Red  Hat   Linux release 9\n", "i686", {"Linux", "REDHAT", "9"}},
        {"/etc/redhat-release", "Red Hat Linux release\n", "i686", unknown},  // too few words
        {"/etc/redhat-release", "Red Hat Linux release 9", "i686", unknown},  // no line end
        {"/etc/redhat-release", "", "i686", unknown},
        {"/etc/UnitedLinux-release",
         "UnitedLinux 1.0 (i586)\n",
         "x86_64",
         {"Linux", "UnitedLinux", "1.0"}},
        {"/etc/UnitedLinux-release",
         "UnitedLinux 1.0 (x86_64)\n",
         "i686",
         {"Linux", "UnitedLinux64", "1.0"}},
        {"/etc/SuSE-release",
         "SUSE LINUX Enterprise Server 9 (i586)\nVERSION = 9\n",
         "x86_64",
         {"Linux", "SLES", "9"}},
        {"/etc/SuSE-release",
         "SUSE LINUX Enterprise Server 9 (x86_64)\nVERSION = 9\n",
         "i686",
         {"Linux", "SLES64", "9"}},
        {"/etc/SuSE-release", "SLES 10 (AMD64)\nVERSION = 10\n", "i686", {"Linux", "SLES64", "10"}},
        {"/etc/SuSE-release",
         "SuSE Linux 9.0 (i586)\nVERSION = 9.0\n",
         "i686",
         {"Linux", "SUSE", "9.0"}},
        {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586)\n", "i686", unknown},
    };
    for (const Case& c : cases) {
        // A fresh root per case, so only that case's release file exists.
        testsupport::TempRoot root;
        writeFile(root.under(c.file), c.content);
        EXPECT_EQ(texts(OsUtil::detectOsReleaseFor("Linux", c.machine)), c.expected)
            << c.file << ": " << c.content;
    }
}

TEST_F(HostInfo, DistributionOrderAndAbsence) {
    // With no release files there is no version, so only the two UNKNOWN entries come back.
    EXPECT_EQ(texts(OsUtil::detectOsRelease()), (std::vector<std::string>{"UNKNOWN", "UNKNOWN"}));

    // Red Hat's file wins over the others; a directory in its place does not count.
    writeFile(root_.under("/etc/SuSE-release"), "SuSE Linux 9.0 (i586)\nVERSION = 9.0\n");
    writeFile(root_.under("/etc/redhat-release"), "Red Hat Linux release 9 (Shrike)\n");
    EXPECT_EQ(texts(OsUtil::detectOsReleaseFor("Linux", "i686"))[1], "REDHAT");
    // A directory at the same path is skipped and detection falls through to the SuSE file.
    ASSERT_EQ(unlink(root_.under("/etc/redhat-release").c_str()), 0);
    ASSERT_EQ(mkdir(root_.under("/etc/redhat-release").c_str(), 0700), 0);
    EXPECT_EQ(texts(OsUtil::detectOsReleaseFor("Linux", "i686"))[1], "SUSE");

    // Without arguments the SuSE file still under the root is found, so three entries come back.
    const std::vector<uString> real = OsUtil::detectOsRelease();
    ASSERT_EQ(real.size(), 3u);
    EXPECT_EQ(real[0].str(), "Linux");
}

TEST(HostNames, NamesAndAddresses) {
    // The buffer is zeroed and one byte is kept back, so the name stays terminated even if cut
    // off.
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    EXPECT_EQ(OsUtil::getHostName().str(), own);

    // Loopback may resolve to IPv4 or IPv6, so either answer is accepted.
    const std::string local = OsUtil::getHostAddress("localhost").str();
    EXPECT_TRUE(local == "127.0.0.1" || local == "::1") << local;
    EXPECT_EQ(OsUtil::getHostAddress("localhost").str(), local);  // cached answer
    // Names with characters no DNS name may hold fail without any query leaving the host.
    EXPECT_EQ(OsUtil::getHostAddress("no such host!").str(), "");
    // A numeric address comes back as it is; the failing name asked again afterwards must still
    // fail.
    EXPECT_EQ(OsUtil::getHostAddress("127.0.0.2").str(), "127.0.0.2");
    EXPECT_EQ(OsUtil::getHostAddress("no such host!").str(), "");

    // A reverse lookup; an unparsable, empty or null address gives an empty result.
    EXPECT_EQ(OsUtil::getHostNameOfAddress("127.0.0.1").str(), "localhost");
    EXPECT_EQ(OsUtil::getHostNameOfAddress("not an address!").str(), "");
    EXPECT_EQ(OsUtil::getHostNameOfAddress("").str(), "");
    EXPECT_EQ(OsUtil::getHostNameOfAddress(nullptr).str(), "");

    // This host's own address, when the local hosts file knows its name (no DNS from tests).
    std::ifstream hosts("/etc/hosts");
    std::string line, word;
    bool known = false;
    // Scans the hosts file with comments cut off, skipping each line's first word, the address, to
    // see whether this host's name is listed.
    while (std::getline(hosts, line) && !known) {
        std::istringstream words(line.substr(0, line.find('#')));
        words >> word;
        while (words >> word) known = known || word == own;
    }
    if (known) {
        // A null or empty name means this host, so both must give the same address.
        const std::string mine = OsUtil::getHostAddress().str();
        EXPECT_FALSE(mine.empty());
        EXPECT_EQ(OsUtil::getHostAddress(nullptr).str(), mine);
        EXPECT_EQ(OsUtil::getHostAddress("").str(), mine);
    }
}

TEST(Processes, ParentsAndDescendants) {
    EXPECT_EQ(getParentPid(getpid()), getppid());
    // Zero and negative pids have no parent and give -1.
    EXPECT_EQ(getParentPid(0), -1);
    EXPECT_EQ(getParentPid(-5), -1);

    // A shell with a child shell that has a sleeping child of its own.
    OsUtil::ProcessOptions group;
    group.newProcessGroup = true;
    const pid_t top =
        OsUtil::startProcess({"/bin/sh", "-c", "/bin/sh -c '/bin/sleep 30; true' & wait"}, group);
    ASSERT_GT(top, 0);
    std::vector<int> tree;
    // The shells start asynchronously, so this polls for up to 200 rounds of 10 ms until both
    // descendants are seen.
    for (int i = 0; i < 200 && tree.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tree = OsUtil::getDescendantPids(top);
    }
    EXPECT_EQ(tree.size(), 2u);
    // The top itself is never listed, and each descendant's parent is the top or another listed
    // pid, so the result is the whole tree below it.
    EXPECT_EQ(std::count(tree.begin(), tree.end(), top), 0);
    for (int pid : tree) {
        const int parent = getParentPid(pid);
        EXPECT_TRUE(parent == top || std::count(tree.begin(), tree.end(), parent) == 1);
    }
    // The tree below this test process holds the started shell but not the test process itself.
    const std::vector<int> mine = OsUtil::getDescendantPids(getpid());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), top), 1);
    EXPECT_EQ(std::count(mine.begin(), mine.end(), getpid()), 0);

    // Killing the negative pid reaches the whole group, so the sleep cannot outlive the test; the
    // raw status shows the top died by a signal.
    EXPECT_EQ(getpgid(top), top);
    kill(-top, SIGKILL);
    const int status = OsUtil::waitProcess(top);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Processes, StarterTakesAnArgumentVector) {
    testsupport::TempDir dir("kta-proc");
    std::string out;
    // Shell characters in an argument are plain text: nothing is interpreted.
    const std::string odd = "a b; touch " + dir.sub("pwned") + " $(id) 'q' \"d\" `x`";
    // The string reaches echo as one argument; had a shell read it, the touch would have created
    // the file checked below.
    int status = OsUtil::runProcessOutput({"/bin/echo", odd}, out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, odd + "\n");
    EXPECT_NE(access(dir.sub("pwned").c_str(), F_OK), 0);

    status = OsUtil::runProcess({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    // errno is cleared first, so ENOENT shows that the failed start itself set it in the caller.
    errno = 0;
    EXPECT_EQ(OsUtil::runProcess({dir.sub("missing-program")}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(OsUtil::startProcess({}), -1);
    // A bare name fails unless searchPath is set, which makes the same call succeed.
    EXPECT_EQ(OsUtil::runProcess({"sh", "-c", "exit 0"}), -1);  // no PATH search unless asked
    OsUtil::ProcessOptions path;
    path.searchPath = true;
    EXPECT_EQ(OsUtil::runProcess({"sh", "-c", "exit 0"}, path), 0);

    // A quoted word survives a shell line exactly.
    const std::string tricky = "it's $HOME; `x` \\ \"y\" -n";
    // printf '%s' adds no newline, so the output equals the word only if the quoting survived
    // every character.
    status = OsUtil::runProcessOutput(
        {OsUtil::kShell, "-c", "printf '%s' " + OsUtil::shellQuote(tricky)}, out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, tricky);
}

TEST(Processes, RedirectionsDirectoryAndDescriptors) {
    testsupport::TempDir dir("kta-proc");
    writeFile(dir.sub("in"), "from stdin\n");
    OsUtil::ProcessOptions o;
    // stdout and stderr name the same file, and the three lines arrive in order; pwd is compared
    // with realpath because the temporary folder may lie behind a symlink.
    o.workingDir = dir.path();
    o.stdinFile = dir.sub("in");
    o.stdoutFile = dir.sub("log");
    o.stderrFile = dir.sub("log");
    EXPECT_EQ(OsUtil::runProcess({"/bin/sh", "-c", "cat; pwd; echo err >&2"}, o), 0);
    char* real = realpath(dir.path().c_str(), nullptr);
    EXPECT_EQ(readFile(dir.sub("log")), "from stdin\n" + std::string(real) + "\nerr\n");
    std::free(real);

    // Appending keeps the earlier output, whose last line is now "more"; stderr goes to a new file
    // of its own.
    o.appendOutput = true;
    o.stderrFile = dir.sub("errors");
    EXPECT_EQ(OsUtil::runProcess({"/bin/sh", "-c", "echo more; echo bad >&2"}, o), 0);
    EXPECT_EQ(readFile(dir.sub("log")).substr(readFile(dir.sub("log")).size() - 5), "more\n");
    EXPECT_EQ(readFile(dir.sub("errors")), "bad\n");

    // An unusable working folder or redirection target makes the run fail with -1; resetting bad
    // clears every earlier option.
    OsUtil::ProcessOptions bad;
    bad.workingDir = dir.sub("missing");
    EXPECT_EQ(OsUtil::runProcess({"/bin/true"}, bad), -1);
    bad = {};
    bad.stdoutFile = dir.sub("no/such/dir/out");
    EXPECT_EQ(OsUtil::runProcess({"/bin/true"}, bad), -1);

    // A descriptor of the caller is never inherited.
    const int fd = open(dir.sub("in").c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(fd, 0);
    std::string out;
    // The child looks for the caller's descriptor number, opened without close-on-exec; 256 is the
    // raw wait status of exit code 1.
    EXPECT_EQ(
        OsUtil::runProcessOutput(
            {"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(fd) + " && echo open"},
            out),
        256);  // test failed: exit 1
    EXPECT_EQ(out, "");
    close(fd);
}

TEST(Processes, EnvironmentOfTheChildOnly) {
    setenv("KTA_ENV_TEST", "parent", 1);
    OsUtil::ProcessOptions o;
    // Entries replace the parent's variable of the same name and add new ones, while other
    // inherited ones such as HOME still pass; searchPath does not change that.
    o.environment = {"KTA_ENV_TEST=child", "KTA_ENV_NEW=x y"};
    std::string out;
    EXPECT_EQ(OsUtil::runProcessOutput(
                  {"/bin/sh", "-c", "echo \"$KTA_ENV_TEST|$KTA_ENV_NEW|${HOME+home}\""}, out, o),
              0);
    EXPECT_EQ(out, std::string("child|x y|") + (getenv("HOME") ? "home" : "") + "\n");
    o.searchPath = true;
    EXPECT_EQ(OsUtil::runProcessOutput({"printenv", "KTA_ENV_TEST"}, out, o), 0);
    EXPECT_EQ(out, "child\n");
    // The parent's own value is untouched by the child's environment.
    EXPECT_STREQ(getenv("KTA_ENV_TEST"), "parent");
    unsetenv("KTA_ENV_TEST");
}

// Variables for every child, set while the process runs: its own environment never changes.
TEST(Processes, ChildVariablesReachEveryLaterChildOnly) {
    setenv("KTA_CHILD_GONE", "inherited", 1);
    setenv("KTA_CHILD_SET", "inherited", 1);
    // A later set replaces an earlier one, and a removal hides an inherited variable from
    // children.
    OsUtil::setChildVariable("KTA_CHILD_SET", "first");
    OsUtil::setChildVariable("KTA_CHILD_SET", "second");
    OsUtil::setChildVariable("KTA_CHILD_NEW", "new value");
    OsUtil::removeChildVariable("KTA_CHILD_GONE");
    const std::string script =
        "echo \"${KTA_CHILD_SET-none}|${KTA_CHILD_NEW-none}|${KTA_CHILD_GONE-none}|"
        "${KTA_CHILD_OPT-none}\"";
    std::string out;
    EXPECT_EQ(OsUtil::runProcessOutput({"/bin/sh", "-c", script}, out), 0);
    EXPECT_EQ(out, "second|new value|none|none\n");
    // An entry of the call's own still wins.
    OsUtil::ProcessOptions o;
    // The call's entries win over both a set variable and a removed one.
    o.environment = {"KTA_CHILD_SET=own", "KTA_CHILD_GONE=own too", "KTA_CHILD_OPT=x"};
    EXPECT_EQ(OsUtil::runProcessOutput({"/bin/sh", "-c", script}, out, o), 0);
    EXPECT_EQ(out, "own|new value|own too|x\n");

    std::string value;
    // getChildVariable answers as a child would see it: the set value, false for a removed name,
    // and inherited variables such as HOME.
    EXPECT_TRUE(OsUtil::getChildVariable("KTA_CHILD_SET", value));
    EXPECT_EQ(value, "second");
    EXPECT_FALSE(OsUtil::getChildVariable("KTA_CHILD_GONE", value));
    EXPECT_TRUE(OsUtil::getChildVariable("HOME", value) == (getenv("HOME") != nullptr));
    EXPECT_STREQ(getenv("KTA_CHILD_SET"), "inherited");
    EXPECT_STREQ(getenv("KTA_CHILD_GONE"), "inherited");
    EXPECT_EQ(getenv("KTA_CHILD_NEW"), nullptr);
    // Child variables are process-wide, so they are cleared here to keep them from reaching later
    // tests.
    OsUtil::removeChildVariable("KTA_CHILD_SET");
    OsUtil::removeChildVariable("KTA_CHILD_NEW");
    unsetenv("KTA_CHILD_GONE");
    unsetenv("KTA_CHILD_SET");
}

TEST_F(HostInfo, CommandsUnderSbinAndInitDResolveUnderTheRoot) {
    // Only the /sbin/ and /etc/init.d/ folders move under the root; the match is on the whole
    // folder name, so /sbinx stays as it is.
    EXPECT_EQ(OsUtil::systemCommand("/sbin/shutdown"), root_.under("/sbin/shutdown"));
    EXPECT_EQ(OsUtil::systemCommand("/etc/init.d/qvwrxd"), root_.under("/etc/init.d/qvwrxd"));
    EXPECT_EQ(OsUtil::systemCommand("/bin/rpm"), "/bin/rpm");
    EXPECT_EQ(OsUtil::systemCommand("/sbinx/tool"), "/sbinx/tool");
}

TEST_F(HostInfo, RebootRunsTheShutdownCommandUnderTheRoot) {
    // With no shutdown command under the root, nothing is started and the call fails.
    EXPECT_FALSE(OsUtil::rebootSystem());  // no command there: not started

    const std::string record = root_.under("/reboot.args");
    // The fake command writes each argument on its own line to the record file, then exits with 7.
    ASSERT_TRUE(root_.writeScript(
        "/sbin/shutdown",
        "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record + "'\nexit 7\n"));
    EXPECT_TRUE(OsUtil::rebootSystem());  // the command's own status does not matter
    EXPECT_EQ(readFile(record),
              "-r\n+1\nThis system reboot is initiated by Kettavan Agent. Save your work NOW!\n");
}

TEST(Language, FromLang) {
    // LANG is copied, because setting it later may invalidate the pointer getenv returned.
    const char* saved = std::getenv("LANG");
    const std::string old = saved ? saved : "";
    struct Case {
        const char* lang;
        int id;
    };
    // The language part is matched ignoring case, so JA_JP and ja_JP give the same id; names
    // without a known language, and an empty LANG, give 0.
    const Case cases[] = {
        {"en_US.UTF-8", 9}, {"JA_JP.eucJP", 17}, {"ja_JP", 17}, {"de_DE", 7}, {"cz_CZ", 5},
        {"RU_ru", 25},      {"ro", 0},           {"POSIX", 0},  {"C", 0},     {"", 0},
    };
    for (const Case& c : cases) {
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(langIdFromLang(), c.id) << c.lang;
    }
    unsetenv("LANG");
    EXPECT_EQ(langIdFromLang(), 0);
    if (saved) setenv("LANG", old.c_str(), 1);
}

TEST(SysLogTest, LinesGoVerbatimToTheSink) {
    // The name comes from the test program itself, and it is also the ident for writeSysLog.
    EXPECT_EQ(getProgramName(), "foundation_tests");
    struct Line {
        std::string ident;
        int priority;
        std::string message;
    };
    std::vector<Line> lines;
    // The sink collects each line in place of the system log and is removed before the checks, so
    // nothing leaks into other tests.
    OsUtil::setSyslogSinkForTests([&lines](const std::string& i, int p, const std::string& m) {
        lines.push_back({i, p, m});
    });
    {
        SysLog log("tester");
        // Percent signs are passed verbatim, not read as format directives.
        log.Write("100% done %s %n");
    }
    OsUtil::writeSysLog("Type: Information - Event ID: 1 ");
    OsUtil::setSyslogSinkForTests(nullptr);

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].ident, "tester");
    EXPECT_EQ(lines[0].priority, LOG_WARNING);
    EXPECT_EQ(lines[0].message, "100% done %s %n");
    EXPECT_EQ(lines[1].ident, "foundation_tests");
    EXPECT_EQ(lines[1].message, "Type: Information - Event ID: 1 ");
}

TEST(SysLogTest, ChildProcessesWriteToTheNamedFile) {
    testsupport::TempDir dir("kta-syslog");
    const std::string file = dir.sub("syslog.txt");
    // The child sets the file variable in its own environment only; _exit skips the test
    // framework's exit handlers, and each line is written as "program: message".
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(OsUtil::kSyslogFileEnvVar, file.c_str(), 1);
        OsUtil::writeSysLog("50% %d");
        OsUtil::writeSysLog("second");
        _exit(0);
    }
    EXPECT_EQ(OsUtil::waitProcess(child), 0);
    EXPECT_EQ(readFile(file), "foundation_tests: 50% %d\nfoundation_tests: second\n");
}

}  // namespace
