/*
 * Starts tools/mgmthost/mgmthost.py serve as a child process, with the options turned into
 * command-line flags and its stdout on a pipe. The constructor blocks until the child's first
 * line, which must begin with READY and carry key=value fields for the address and each port;
 * otherwise it kills the child and throws. The destructor sends SIGTERM and reaps the child.
 * Requests the child records into recordDir_ are read back through requestNames and requests.
 */
#include "tests/support/mgmthost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {
// The stand-in says READY once it serves; its start (Python, a certificate signed for its random
// address) took past a minute at load 90. The guard only ends the wait for one that never will.
constexpr int kReadyTimeoutMs = 240000;
}

// Certificates come from the build tree returned by binaryDir, not from the source tree.
std::string MgmtHost::certsDir() { return binaryDir() + "/tools/mgmthost/certs"; }

MgmtHost::MgmtHost(const std::string& workDir, const MgmtHostOptions& o)
    : recordDir_(workDir + "/mgmthost-record") {
    std::vector<std::string> args = {"python3",
                                     sourceDir() + "/tools/mgmthost/mgmthost.py",
                                     "serve",
                                     "--certs",
                                     certsDir(),
                                     "--workdir",
                                     workDir + "/mgmthost-work",
                                     "--record",
                                     recordDir_,
                                     "--user",
                                     o.user,
                                     "--password",
                                     o.password,
                                     "--server-version",
                                     o.serverVersion,
                                     "--login-page-status",
                                     std::to_string(o.loginPageStatus),
                                     "--logout-status",
                                     std::to_string(o.logoutStatus)};
    // These three flags are passed only when set, and extraArgs go last, after every fixed flag.
    if (o.fixedPorts) args.push_back("--fixed-ports");
    if (o.loginPageNoCookie) args.push_back("--login-page-no-cookie");
    if (o.loginNoCookie) args.push_back("--login-no-cookie");
    args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());

    int out[2];
    // Both pipe ends close on exec. In the child, dup2 makes a copy of the write end as stdout
    // without that flag, so only stdout survives into the child program.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execvp finds python3 on PATH. If exec fails, _exit(127) ends the child without running
        // the parent's exit handlers.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent closes its write end so a read returns 0 once the child exits or closes stdout.
    close(out[1]);
    std::string line;
    // The time left is recomputed before each poll, so many short reads together still end at the
    // single deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    while (line.find('\n') == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        struct pollfd p = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, n);
    }
    close(out[0]);
    // No line, EOF or the deadline passing without READY all come here. The child is killed and
    // reaped before the throw, so no zombie is left.
    if (line.rfind("READY ", 0) != 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("mgmthost stand-in did not start: " + line);
    }
    std::map<std::string, std::string> fields;
    std::istringstream in(line.substr(6));
    std::string token;
    while (in >> token) {
        auto eq = token.find('=');
        if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
    }
    address_ = fields["address"];
    // A field the child did not report reads as port 0.
    http_ = std::atoi(fields["http"].c_str());
    https_ = std::atoi(fields["https"].c_str());
    wrongName_ = std::atoi(fields["https_wrongname"].c_str());
    unknownCa_ = std::atoi(fields["https_unknownca"].c_str());
    tls11_ = std::atoi(fields["https_tls11"].c_str());
    prefixName_ = std::atoi(fields["https_prefixname"].c_str());
    expired_ = std::atoi(fields["https_expired"].c_str());
}

MgmtHost::~MgmtHost() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string MgmtHost::url(const std::string& scheme, int port, const std::string& path) const {
    return scheme + "://" + address_ + ":" + std::to_string(port) + path;
}

std::vector<std::string> MgmtHost::requestNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error_code, a missing record directory yields no names instead of throwing. Hidden
    // names starting with a dot are left out.
    for (const auto& e : fs::directory_iterator(recordDir_, ec)) {
        std::string name = e.path().filename().string();
        if (!name.empty() && name[0] != '.') names.push_back(name);
    }
    // Names are sorted as text, so the order of requests follows the file names the child chose.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> MgmtHost::requests() const {
    std::vector<std::string> out;
    for (const auto& n : requestNames()) out.push_back(readFile(recordDir_ + "/" + n));
    return out;
}

}  // namespace testsupport
