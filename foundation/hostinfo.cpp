/*
 * Answers questions about the host and runs programs for the process. Host name and addresses come
 * from cached resolver look-ups, the OS release from release files reached through underRoot, and
 * parent and descendant pids from /proc. Children are started by fork and exec with redirected
 * standard streams and an environment built from process-wide child variables and per-call
 * options. Three process-wide records, each behind its own mutex and never destroyed, hold the
 * host cache, the child variables and the system log's redirection. Child variables set before a
 * start apply to that start. SysLog sends each message to a test sink, else to the file the
 * environment names, else to syslog.
 */
#include "foundation/hostinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/paths.h"
#include "foundation/root.h"

namespace OsUtil {
namespace {

constexpr std::size_t kHostNameSize = 256;
constexpr std::size_t kNiBufferSize = 1025;
constexpr std::time_t kNamedHostLifetime = 6;  // seconds a named-host answer is reused
constexpr int kLineSize = 128;                 // lines of release and status files: 127 characters
constexpr mode_t kOutputFileMode = 0600;

// Host caches; DNS look-ups run outside the mutex.
struct HostCache {
    std::mutex mutex;
    bool haveName = false;
    uString name;
    uString ownAddress;
    // Only one named host is remembered: a look-up of another host replaces lastHost, lastAddress
    // and lastTime together.
    std::string lastHost;
    uString lastAddress;
    std::time_t lastTime = 0;
};

HostCache& hostCache() {
    static HostCache* cache = new HostCache;  // used until the end of the process
    return *cache;
}

// The first address of host that converts with the given getnameinfo flag.
std::string resolve(const char* host, int flags) {
    // Null hints allow every address family. NI_NUMERICHOST yields the numeric form, while
    // NI_NAMEREQD makes an address without a name fail so the next address is tried. When none
    // converts, the result is an empty string.
    struct addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, nullptr, &results) != 0) return std::string();
    std::string answer;
    for (struct addrinfo* ai = results; ai; ai = ai->ai_next) {
        char buf[kNiBufferSize] = {};
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, flags) == 0) {
            answer = buf;
            break;
        }
    }
    freeaddrinfo(results);
    return answer;
}

bool mentions64Bit(const std::string& text) {
    return text.find("x86_64") != std::string::npos || text.find("AMD64") != std::string::npos;
}

// Reads the first line (at most 127 characters); false when the file cannot be opened.
bool readFirstLine(const std::string& path, std::string& line) {
    // The line is cleared first, so an empty file leaves it empty while true is still returned.
    line.clear();
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[kLineSize] = {};
    if (std::fgets(buf, sizeof buf, f)) line = buf;
    std::fclose(f);
    return true;
}

// Word `wordNo` (from 1) of line `lineNo` (from 1); words are separated by spaces, and the
// wanted word must be followed by a space or the line feed.
bool releaseWord(const std::string& path, int lineNo, int wordNo, std::string& word) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[kLineSize] = {};
    bool haveLine = true;
    // fgets takes at most 127 characters, so a longer line counts as several; a file with fewer
    // lines than lineNo gives false.
    for (int i = 0; i < lineNo && haveLine; ++i) haveLine = std::fgets(buf, sizeof buf, f);
    std::fclose(f);
    if (!haveLine) return false;

    const char* p = buf;
    while (*p == ' ') ++p;
    // For "a b c\n", word 2 starts after the first space and ends at the second, giving "b"; word
    // 3 ends at the line feed. A last word without a line feed, or a wordNo past the last word,
    // gives false.
    for (int n = 1;; ++n) {
        const char* end = std::strchr(p, ' ');
        if (!end) end = std::strchr(p, '\n');
        // end == p when trailing spaces leave p on the line feed, which ends the search.
        if (!end || end == p) return false;
        if (n == wordNo) {
            word.assign(p, end);
            return true;
        }
        if (*end == '\n') return false;
        p = end;
        while (*p == ' ') ++p;
    }
}

std::vector<uString> unknownRelease() {
    return {uString(kUnknownRelease), uString(kUnknownRelease)};
}

// The system log's redirection: a sink in this process, or a file named by the environment.
struct SyslogRedirect {
    std::mutex mutex;
    SyslogSink sink;
    // The file named by the environment, "" for none.
    std::string file() const {
        // Read at every call, so a change of the variable applies to the next SysLog construction
        // or write.
        const char* v = std::getenv(kSyslogFileEnvVar);
        return std::string(v ? v : "");
    }
};

SyslogRedirect& syslogRedirect() {
    static SyslogRedirect* r = new SyslogRedirect;  // used until the end of the process
    return *r;
}

// Marks every descriptor from 3 on close-on-exec in a freshly forked child (async-signal-safe).
void closeOnExecFrom3() {
#ifdef SYS_close_range
    // With CLOSE_RANGE_CLOEXEC the kernel marks the range instead of closing it. Descriptors 0 to
    // 2 were placed by dup2, which leaves them open across exec.
    constexpr unsigned int kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
    if (syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
    // Without close_range, or when it fails, each descriptor below the open limit, capped at
    // 65536, is marked one by one.
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

int openForChild(const std::string& path, int flags) {
    int fd;
    do {
        // O_CLOEXEC keeps the file out of other children started meanwhile; this child reaches it
        // only through dup2 onto 0 to 2. Created files get mode 0600, less the umask.
        fd = open(path.c_str(), flags | O_CLOEXEC, kOutputFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The variables set or removed for children: name -> (set, value).
struct ChildVariables {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> entries;
};

ChildVariables& childVariables() {
    static auto* v = new ChildVariables();  // children may start during static destruction
    return *v;
}

void putChildVariable(const std::string& name, bool set, const std::string& value) {
    ChildVariables& v = childVariables();
    std::lock_guard<std::mutex> guard(v.mutex);
    // A name already present is overwritten in place, so each name appears once. Removal records
    // an unset entry instead of erasing, so the child also loses an inherited variable of that
    // name.
    for (auto& entry : v.entries) {
        if (entry.first == name) {
            entry.second = {set, value};
            return;
        }
    }
    v.entries.push_back({name, {set, value}});
}

// startProcess with an optional descriptor for the child's standard output.
pid_t start(const std::vector<std::string>& argv, const ProcessOptions& options, int stdoutFd) {
    // An empty argv or program name fails with EINVAL before anything is opened.
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Files are opened here so that a failure is reported to the caller.
    const int outFlags = O_WRONLY | O_CREAT | (options.appendOutput ? O_APPEND : O_TRUNC);
    int fds[3] = {-1, -1, -1};
    auto closeAll = [&fds] {
        for (int& fd : fds)
            if (fd >= 0) close(fd), fd = -1;
    };
    // Nothing is open yet when standard input fails, so errno from open stands as it is.
    if (!options.stdinFile.empty() && (fds[0] = openForChild(options.stdinFile, O_RDONLY)) < 0)
        return -1;
    if (!options.stdoutFile.empty() && (fds[1] = openForChild(options.stdoutFile, outFlags)) < 0) {
        const int e = errno;
        closeAll();
        errno = e;
        return -1;
    }
    if (!options.stderrFile.empty()) {
        if (options.stderrFile == options.stdoutFile) {
            // Standard error sent to the standard output's file shares that descriptor, so both
            // write through one file offset instead of overwriting each other.
            fds[2] = fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
        } else {
            fds[2] = openForChild(options.stderrFile, outFlags);
        }
        if (fds[2] < 0) {
            const int e = errno;
            closeAll();
            errno = e;
            return -1;
        }
    }
    // A descriptor passed in, such as runProcessOutput's pipe, replaces any stdoutFile; the opened
    // file is still closed after fork.
    const int childOut = stdoutFd >= 0 ? stdoutFd : fds[1];

    int report[2];
    // The report pipe tells the parent whether exec succeeded: its write end is close-on-exec, so
    // a successful exec closes it with nothing written.
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        closeAll();
        errno = e;
        return -1;
    }
    const char* workingDir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
    // The child's environment is built here: after fork only async-signal-safe calls remain.
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    // The child's own variables: name, and "NAME=value" or "" for one left out. The options'
    // entries come last and win.
    std::vector<std::pair<std::string, std::string>> own;
    // A later entry for a name replaces an earlier one, so options.environment wins over child
    // variables; an empty entry means the name is removed.
    auto putOwn = [&own](const std::string& name, const std::string& entry) {
        for (auto& o : own)
            if (o.first == name) return void(o.second = entry);
        own.push_back({name, entry});
    };
    {
        ChildVariables& v = childVariables();
        std::lock_guard<std::mutex> guard(v.mutex);
        for (const auto& entry : v.entries)
            putOwn(entry.first, entry.second.first ? entry.first + "=" + entry.second.second : "");
    }
    for (const std::string& entry : options.environment) putOwn(nameOf(entry), entry);
    // Without own variables the child inherits environ through execv or execvp; with them, it gets
    // a full copy built here.
    const bool ownEnvironment = !own.empty();
    if (ownEnvironment) {
        // Inherited entries whose name is overridden or removed are dropped, and the own entries
        // follow. With HOME removed and the option "PATH=/x", the child gets every other inherited
        // variable plus PATH=/x, and no HOME.
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const auto& o : own) replaced = replaced || o.first == nameOf(entry);
            if (!replaced) envStore.push_back(entry);
        }
        for (const auto& o : own)
            if (!o.second.empty()) envStore.push_back(o.second);
        // envStore is complete before pointers into it are taken, so no reallocation moves them.
        for (std::string& entry : envStore) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
    }
    // A program named by its full path that cannot run is refused as its exec would refuse it,
    // without a child: a child of a threaded process that fails to exec ends through exit
    // handlers a sanitizer adds, which take the parent's threads for its own.
    if (!options.searchPath && args[0][0] == '/' &&
        faccessat(AT_FDCWD, args[0], X_OK, AT_EACCESS) != 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        closeAll();
        errno = e;
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        sigset_t none;
        // The mask is emptied because fork and exec both keep the signals the forking thread had
        // blocked.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.newProcessGroup) setpgid(0, 0);
        if (fds[0] >= 0) dup2(fds[0], 0);
        if (childOut >= 0) dup2(childOut, 1);
        if (fds[2] >= 0) dup2(fds[2], 2);
        // Runs after the dup2 calls, whose new descriptors 0 to 2 carry no close-on-exec flag.
        closeOnExecFrom3();
        int error = 0;
        if (workingDir && chdir(workingDir) != 0) {
            error = errno;
        } else {
            if (ownEnvironment && options.searchPath)
                execvpe(args[0], args.data(), envp.data());
            else if (ownEnvironment)
                execve(args[0], args.data(), envp.data());
            else if (options.searchPath)
                execvp(args[0], args.data());
            else
                execv(args[0], args.data());
            // exec returns only on failure, so errno here is its cause.
            error = errno;
        }
        // The error reaches the parent through the report pipe. _exit then skips exit handlers and
        // stdio flushing, which belong to the parent's copy.
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    // errno is saved before the close calls below can change it.
    const int forkError = errno;
    // The parent's write end must be closed, or the read below would never see end of file.
    close(report[1]);
    closeAll();
    if (pid < 0) {
        close(report[0]);
        errno = forkError;
        return -1;
    }
    // Both child and parent call setpgid, so the group exists before start returns, whichever of
    // them runs first.
    if (options.newProcessGroup) setpgid(pid, pid);  // no race with a kill of the group

    // A full int arrives only when the child's chdir or exec failed. That child exits with 127 and
    // is reaped before its errno is returned; end of file means exec succeeded.
    int childError = 0;
    ssize_t n;
    do {
        n = read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        waitProcess(pid);
        errno = childError;
        return -1;
    }
    return pid;
}

}  // namespace

void setChildVariable(const std::string& name, const std::string& value) {
    putChildVariable(name, true, value);
}

void removeChildVariable(const std::string& name) { putChildVariable(name, false, ""); }

bool getChildVariable(const std::string& name, std::string& value) {
    {
        // A recorded entry decides: set gives its value, and removed gives false without touching
        // value. Only a name never recorded falls back to this process's environment.
        ChildVariables& v = childVariables();
        std::lock_guard<std::mutex> guard(v.mutex);
        for (const auto& entry : v.entries) {
            if (entry.first != name) continue;
            if (entry.second.first) value = entry.second.second;
            return entry.second.first;
        }
    }
    const char* inherited = std::getenv(name.c_str());
    if (inherited) value = inherited;
    return inherited != nullptr;
}

uString getHostName() {
    HostCache& c = hostCache();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (!c.haveName) {
        char buf[kHostNameSize] = {};
        // The buffer is zeroed and gethostname gets one byte less, so a truncated name is still
        // terminated. The result, "unknown" included, is kept for the life of the process.
        c.name = gethostname(buf, sizeof buf - 1) == 0 ? uString(buf) : uString("unknown");
        c.haveName = true;
    }
    return c.name;
}

uString getHostAddress(const char* host) {
    HostCache& c = hostCache();
    if (host && *host) {
        {
            std::lock_guard<std::mutex> guard(c.mutex);
            const std::time_t now = std::time(nullptr);
            // A hit also moves lastTime forward, so the answer is reused as long as look-ups come
            // less than 6 seconds apart: look-ups at 0, 5 and 10 s all reuse the first answer.
            if (!c.lastHost.empty() && c.lastHost == host &&
                now - c.lastTime < kNamedHostLifetime) {
                c.lastTime = now;
                return c.lastAddress;
            }
        }
        // The look-up runs without the lock, so two threads may both resolve and the later answer
        // stays. A failed look-up is not cached.
        const std::string answer = resolve(host, NI_NUMERICHOST);
        if (answer.empty()) return uString();
        std::lock_guard<std::mutex> guard(c.mutex);
        c.lastHost = host;
        c.lastAddress = uString(answer);
        c.lastTime = std::time(nullptr);
        return c.lastAddress;
    }

    {
        std::lock_guard<std::mutex> guard(c.mutex);
        // Once found, the own address is kept for good; a failure leaves it empty, so the next
        // call tries again.
        if (!c.ownAddress.isEmpty()) return c.ownAddress;
    }
    const uString name = getHostName();
    const std::string answer =
        name.isEmpty() ? std::string() : resolve(name.c_str(), NI_NUMERICHOST);
    std::lock_guard<std::mutex> guard(c.mutex);
    // When another thread stored an address meanwhile, that address is kept.
    if (c.ownAddress.isEmpty() && !answer.empty()) c.ownAddress = uString(answer);
    return c.ownAddress;
}

uString getHostNameOfAddress(const char* address) {
    if (!address || !*address) return uString();
    // With NI_NAMEREQD, an address without a registered name gives an empty string rather than the
    // address itself.
    return uString(resolve(address, NI_NAMEREQD));
}

std::vector<uString> detectOsRelease() {
    struct utsname u;
    // A uname failure gives the two-entry unknown result.
    if (uname(&u) != 0) return unknownRelease();
    return detectOsReleaseFor(u.sysname, u.machine);
}

std::vector<uString> detectOsReleaseFor(const std::string& systemName, const std::string& machine) {
    // Release files are checked in this order and the first one present decides. Success gives
    // three entries (system name, key and word); any failure gives the two of unknownRelease.
    const std::string redHat = underRoot(kRedHatRelease);
    const std::string unitedLinux = underRoot(kUnitedLinuxRelease);
    const std::string suse = underRoot(kSuSERelease);

    std::string path, key, first;
    int lineNo = 1, wordNo = 1;
    if (isFile(uString(redHat))) {
        path = redHat;
        const bool opened = readFirstLine(path, first);
        const bool enterprise = opened && (first.find("Enterprise Linux") != std::string::npos ||
                                           first.find("Advanced Server") != std::string::npos);
        if (enterprise) {
            key = mentions64Bit(machine) ? "REDHAT64" : "REDHAT";
            wordNo = 7;
        } else {
            key = "REDHAT";
            wordNo = 5;
        }
    } else if (isFile(uString(unitedLinux))) {
        path = unitedLinux;
        if (!readFirstLine(path, first)) return unknownRelease();
        // Here the 64-bit test looks at the file's first line, not at machine.
        key = mentions64Bit(first) ? "UnitedLinux64" : "UnitedLinux";
        wordNo = 2;
    } else if (isFile(uString(suse))) {
        path = suse;
        readFirstLine(path, first);
        // SLES and SLES64 take word 3 of the second line, and SUSE takes word 3 of the first. An
        // unreadable file leaves first empty, gives SUSE, and then fails in releaseWord.
        if (mentions64Bit(first)) {
            key = "SLES64";
            lineNo = 2;
        } else if (first.find("SLES") != std::string::npos ||
                   first.find("Enterprise Server") != std::string::npos) {
            key = "SLES";
            lineNo = 2;
        } else {
            key = "SUSE";
        }
        wordNo = 3;
    } else {
        return unknownRelease();
    }

    std::string word;
    if (!releaseWord(path, lineNo, wordNo, word)) return unknownRelease();
    return {uString(systemName), uString(key), uString(word)};
}

std::vector<int> getDescendantPids(int pid) {
    std::vector<int> result;
    DIR* d = opendir("/proc");
    if (!d) return result;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        const long entry = std::strtol(e->d_name, &end, 10);
        // Only all-digit names from 1 up are processes; other /proc entries are skipped.
        if (end == e->d_name || *end != '\0' || entry < 1) continue;
        // The parent chain is followed until it reaches 0 or -1, so grandchildren count too: with
        // 10 -> 20 -> 30, pid 10 gets both 20 and 30. pid itself is never included, since the walk
        // starts at each entry's parent.
        for (int parent = getParentPid(static_cast<int>(entry)); parent > 0;
             parent = getParentPid(parent)) {
            if (parent == pid) {
                result.push_back(static_cast<int>(entry));
                break;
            }
        }
    }
    closedir(d);
    return result;
}

std::string systemCommand(const std::string& absPath) {
    // Only commands under these two prefixes go through underRoot; any other path is returned
    // unchanged.
    static const char* const kUnderRoot[] = {"/sbin/", "/etc/init.d/"};
    for (const char* prefix : kUnderRoot)
        if (absPath.compare(0, std::strlen(prefix), prefix) == 0) return underRoot(absPath);
    return absPath;
}

bool rebootSystem() {
    // sync first flushes buffered writes. The result is true whenever the command was started and
    // waited for, whatever its exit status.
    sync();
    const int status =
        runProcess({systemCommand(kShutdownCommand), "-r", "+1", std::string(kRebootMessage)});
    return status != -1;
}

std::string shellQuote(const std::string& text) {
    // Single-quotes the whole text, and each ' becomes '\'' (close, escaped quote, reopen). So
    // it's gives 'it'\''s', and empty text gives ''.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

pid_t startProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    return start(argv, options, -1);
}

int waitProcess(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // EINTR is retried. The raw waitpid status is returned, or -1 when waitpid fails.
    return r == pid ? status : -1;
}

int runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    const pid_t pid = startProcess(argv, options);
    // -1 both when the child cannot be started and when waiting fails; otherwise the status comes
    // in waitpid form.
    return pid < 0 ? -1 : waitProcess(pid);
}

int runProcessOutput(const std::vector<std::string>& argv, std::string& output,
                     const ProcessOptions& options) {
    output.clear();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = start(argv, options, out[1]);
    // The parent's write end is closed at once, so the read loop sees end of file once the child
    // and any process that inherited its standard output have closed theirs.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    return waitProcess(pid);
}

void setSyslogSinkForTests(SyslogSink sink) {
    SyslogRedirect& r = syslogRedirect();
    std::lock_guard<std::mutex> guard(r.mutex);
    // An empty sink restores output to the file or to syslog.
    r.sink = std::move(sink);
}

void writeSysLog(const std::string& message) {
    // A SysLog per message, with the executable's base name read afresh as its ident.
    SysLog log(getProgramName());
    log.Write(message);
}

}  // namespace OsUtil

int getParentPid(int pid) {
    // Reads the PPid line of /proc/<pid>/status, taking the number after its tab. The result is -1
    // when the file cannot be opened or has no such line.
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[OsUtil::kLineSize];
    int parent = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (strncasecmp(line, "PPid:", 5) != 0) continue;
        if (const char* tab = std::strchr(line, '\t')) parent = std::atoi(tab + 1);
        break;
    }
    std::fclose(f);
    return parent;
}

int langIdFromLang() {
    struct Lang {
        const char* prefix;
        int id;
    };
    static const Lang kLanguages[] = {
        {"en_", 9}, {"ja_", 17}, {"es_", 10}, {"fr_", 12}, {"de_", 7},  {"pt_", 22}, {"it_", 16},
        {"cz_", 5}, {"fi_", 11}, {"gr_", 8},  {"hu_", 14}, {"no_", 20}, {"ro_", 24}, {"ru_", 25},
    };
    const char* lang = std::getenv("LANG");
    // LANG's first three characters are compared without regard to case, so fr_FR.UTF-8 matches
    // "fr_". An unset, empty or unmatched LANG gives 0.
    if (!lang || !*lang) return 0;
    for (const Lang& l : kLanguages)
        if (strncasecmp(lang, l.prefix, 3) == 0) return l.id;
    return 0;
}

std::string getProgramName() {
    char buf[512] = {};
    // readlink does not terminate the name; the zeroed buffer and the byte held back do. A
    // failure, or a path without a slash, gives "unknown".
    if (readlink("/proc/self/exe", buf, sizeof buf - 1) <= 0) return "unknown";
    const char* slash = std::strrchr(buf, '/');
    return slash ? std::string(slash + 1) : std::string("unknown");
}

SysLog::SysLog(const std::string& id) : ident(id) {
    OsUtil::SyslogRedirect& r = OsUtil::syslogRedirect();
    std::lock_guard<std::mutex> guard(r.mutex);
    // syslog is opened here only when neither sink nor file is set; Write opens it later if both
    // are unset by then.
    if (!r.sink && r.file().empty()) {
        openlog(ident.c_str(), 0, LOG_USER);
        opened = true;
    }
}

// openlog keeps a pointer to ident's characters, so closelog must run here while ident still
// lives.
SysLog::~SysLog() {
    OsUtil::SyslogRedirect& r = OsUtil::syslogRedirect();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (opened) closelog();
}

void SysLog::Write(const std::string& message) {
    OsUtil::SyslogRedirect& r = OsUtil::syslogRedirect();
    std::lock_guard<std::mutex> guard(r.mutex);
    // The priority is always LOG_WARNING. The sink comes before the file, and the file before
    // syslog.
    if (r.sink) {
        r.sink(ident, LOG_WARNING, message);
    } else if (!r.file().empty()) {
        const std::string line = ident + ": " + message + "\n";
        // The file is opened with O_APPEND and closed for each message, so each line lands at the
        // end even with other writers, and a changed variable applies at once.
        const int fd = open(r.file().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t ignored = write(fd, line.data(), line.size());
            (void)ignored;
            close(fd);
        }
    } else {
        if (!opened) {
            openlog(ident.c_str(), 0, LOG_USER);
            opened = true;
        }
        syslog(LOG_WARNING, "%s", message.c_str());  // verbatim: never a format
    }
}
