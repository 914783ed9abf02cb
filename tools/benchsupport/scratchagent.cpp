/*
 * Starts an agent process in a temporary root of its own, waits for its request socket, and
 * removes both the process and the root on destruction. The constructor stops at the first step
 * that fails, which leaves started() false. Even then, the destructor kills and reaps any process
 * that was started and deletes any root that was made. alive() polls with WNOHANG and keeps the
 * wait status once it arrives, so later calls and the destructor never wait on a pid that was
 * already reaped.
 */
#include "tools/benchsupport/scratchagent.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/hostinfo.h"

namespace bench {
namespace {

std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ScratchAgent::ScratchAgent(const std::string& agent) {
    char tmpl[] = "/tmp/kta-bench-XXXXXX";
    // mkdtemp fills in the X's in place. If it fails, root_ stays empty and the destructor deletes
    // nothing.
    if (!::mkdtemp(tmpl)) return;
    root_ = tmpl;
    OsUtil::ProcessOptions quiet;
    quiet.stdoutFile = "/dev/null";
    if (OsUtil::runProcess({std::string(KTA_SOURCE_DIR) + "/tools/sandbox/layout.sh", root_},
                           quiet) != 0)
        return;
    OsUtil::ProcessOptions options;
    options.stdoutFile = root_ + "/stdout";
    options.stderrFile = root_ + "/stderr";
    options.environment = {"QVKTAROOT=" + root_, "QVKTADONOTFORK=yes",
                           "QVKTASYSLOGFILE=" + root_ + "/syslog", "QVKTASNMPPORT=1"};
    pid_ = OsUtil::startProcess({agent}, options);
    if (pid_ <= 0) return;
    const std::string socket = socketDir() + "/socket0";
    struct stat st;
    // 6000 steps of 10 ms make the minute that the header states. The wait ends early if the agent
    // exits before its socket appears.
    for (int i = 0; i < 6000 && ::stat(socket.c_str(), &st) != 0 && alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    started_ = ::stat(socket.c_str(), &st) == 0;
}

ScratchAgent::~ScratchAgent() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        OsUtil::waitProcess(pid_);
    }
    if (!root_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

std::string ScratchAgent::socketDir() const { return root_ + "/opt/qv/ktagent/etc/sm/cache/cgi"; }

std::string ScratchAgent::syslogText() const { return readFile(root_ + "/syslog"); }

std::string ScratchAgent::stderrText() const { return readFile(root_ + "/stderr"); }

bool ScratchAgent::alive(int* status) {
    if (pid_ <= 0) return false;
    // The status is reaped once and kept, so later calls return the kept status instead of calling
    // waitpid on a pid that may already belong to another process.
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    if (reaped_ && status) *status = status_;
    return !reaped_;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    // The search restarts at at + 1, so overlapping matches count: "aa" occurs twice in "aaa". An
    // empty `what` matches at every position, giving text.size() + 1.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace bench
