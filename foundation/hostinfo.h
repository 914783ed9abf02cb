// Facts about the host (name, addresses, distribution, processes) and the ways the system acts
// on it: the process starter (an argument vector, never shell text built from outside values),
// the reboot command under the root, and the system log, which tests can redirect.
// Everything here may be called from any thread; the host caches are process-wide.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/ustring.h"

namespace OsUtil {

// Release files (under the root) in the order they are tested, and the failure answer.
constexpr char kRedHatRelease[] = "/etc/redhat-release";
constexpr char kUnitedLinuxRelease[] = "/etc/UnitedLinux-release";
constexpr char kSuSERelease[] = "/etc/SuSE-release";
constexpr char kUnknownRelease[] = "UNKNOWN";

// The reboot: a broadcast reboot one minute later.
constexpr char kShutdownCommand[] = "/sbin/shutdown";
constexpr char kRebootMessage[] =
    "This system reboot is initiated by Kettavan Agent. Save your work NOW!";

// The host name from gethostname ("unknown" when it fails); the first answer stays.
uString getHostName();
// The numeric address of `host`, or of this host for null or "". "" when nothing is found.
uString getHostAddress(const char* host = nullptr);
// The registered name of an address text; "" when there is none.
uString getHostNameOfAddress(const char* address);

// [uname system name, distribution key, version word], or ["UNKNOWN", "UNKNOWN"].
std::vector<uString> detectOsRelease();
// The same decision for a given uname system name and machine field.
std::vector<uString> detectOsReleaseFor(const std::string& systemName, const std::string& machine);

// Every process whose chain of parents reaches pid (pid itself not included), in /proc order.
std::vector<int> getDescendantPids(int pid);

// Reboots the host through the root's /sbin/shutdown after flushing the file systems. False
// only when the command cannot be started; its exit status is not examined.
bool rebootSystem();

// Where a system command really lives: commands under "/sbin/" and "/etc/init.d/" resolve
// under the root (so tests put recording stubs there); any other path stays as it is.
std::string systemCommand(const std::string& absPath);

// How startProcess sets up the child. Descriptors other than 0-2 are never inherited.
struct ProcessOptions {
    bool newProcessGroup = false;  // the child leads its own group: kill(-pid) reaches its tree
    bool searchPath = false;       // argv[0] without '/' is looked up in PATH
    std::string workingDir;        // "" keeps the current one
    std::string stdinFile;         // "" inherits
    std::string stdoutFile;        // "" inherits; created with mode 0600
    std::string stderrFile;        // "" inherits; the same path as stdoutFile shares it
    bool appendOutput = false;     // append to the output files instead of truncating them
    // "NAME=value" entries set in the child's environment only (replacing an inherited value
    // of that name); the caller's own environment never changes.
    std::vector<std::string> environment;
};

// The shell for the few command lines that cannot avoid one; every outside value in such a
// line goes through shellQuote and stands where it cannot be taken for an option.
constexpr char kShell[] = "/bin/sh";
// One single-quoted shell word holding text exactly.
std::string shellQuote(const std::string& text);

// Variables every child started from now on gets, on top of this process's own environment,
// which must not change once threads run (setenv is not thread-safe); a ProcessOptions entry of
// the same name still wins. Thread-safe.
void setChildVariable(const std::string& name, const std::string& value);
// Leaves the variable out of every child started from now on.
void removeChildVariable(const std::string& name);
// The value of a variable in a child started now; false when it would have none.
bool getChildVariable(const std::string& name, std::string& value);

// Starts argv[0] with the arguments argv. Returns the child's id, or -1 with errno set when
// it cannot be started (including a program that cannot be executed).
pid_t startProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Waits for a child; its wait status, or -1.
int waitProcess(pid_t pid);
// Starts and waits: the wait status (as system() gives it), or -1 when not started.
int runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// As runProcess, with the child's standard output collected into `output`.
int runProcessOutput(const std::vector<std::string>& argv, std::string& output,
                     const ProcessOptions& options = {});

// Receives what would go to the system log: identity, priority, message.
using SyslogSink =
    std::function<void(const std::string& ident, int priority, const std::string& message)>;
// Tests redirect the system log with a sink; an empty sink restores the system log. A child
// process (the daemon under test) appends its lines to the file named by the environment
// variable below instead, one "ident: message" line each.
void setSyslogSinkForTests(SyslogSink sink);
constexpr char kSyslogFileEnvVar[] = "QVKTASYSLOGFILE";

// Writes one line to the system log under this program's name (getProgramName), at warning
// priority, verbatim. The one function callers use for their syslog events.
void writeSysLog(const std::string& message);

}  // namespace OsUtil

// The parent process id from /proc/<pid>/status; -1 when it cannot be read.
int getParentPid(int pid);
// The language number of the first three characters of LANG (0 when unknown or unset).
int langIdFromLang();
// The base name of /proc/self/exe; "unknown" when it cannot be read.
std::string getProgramName();

// A scope object for the system log: opens it under `ident` (LOG_USER), writes lines at
// LOG_WARNING verbatim, closes it when destroyed. One at a time per process.
class SysLog {
public:
    explicit SysLog(const std::string& ident);
    virtual ~SysLog();
    SysLog(const SysLog&) = delete;
    SysLog& operator=(const SysLog&) = delete;

    void Write(const std::string& message);

private:
    std::string ident;  // kept alive: the system log refers to it until closed
    bool opened = false;
};
