/*
 * Starts the ktagent given as binary under a `prlimit --as` address-space cap, in the root it is
 * given, and stops it with SIGKILL. The constructor starts it, the destructor stops it, and
 * restart does both in that order. Each start rewrites the repository options, clears the log,
 * then waits for the daemon's socket0 and for it to go idle.
 */
#include "tools/rightsbench/benchdaemon.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/hostinfo.h"
#include "tools/benchsupport/procfigures.h"
#include "tools/cgifront/frontend.h"

namespace rightsbench {

constexpr long kMiB = 1024 * 1024;

BenchDaemon::BenchDaemon(const std::string& binary, const std::string& root, bool lite, long capMiB)
    : binary_(binary), root_(root), lite_(lite), capMiB_(capMiB) {
    start();
}

BenchDaemon::~BenchDaemon() { stop(); }

void BenchDaemon::restart() {
    stop();
    start();
}

void BenchDaemon::start() {
    const std::string etc = root_ + "/opt/qv/ktagent/etc";
    // Removed on every start, so a start that is not lite never keeps a lite configuration written
    // by an earlier start.
    std::filesystem::remove(etc + "/ktrm.conf");
    if (lite_) {
        const std::string folder = root_ + "/srv/repo";
        std::filesystem::create_directories(folder);
        std::ofstream(etc + "/ktrm.conf") << "<ktrmoptions version=\"2.0\"><settings "
                                             "active=\"1\">"
                                          << folder << "</settings></ktrmoptions>";
    }
    // The log of earlier figures would make every later one slower.
    std::filesystem::remove_all(root_ + "/var/spool/daltrix/ktagent/log");
    OsUtil::ProcessOptions options;
    options.stderrFile = root_ + "/stderr";
    options.appendOutput = true;
    options.searchPath = true;
    pid_ = OsUtil::startProcess({"prlimit", "--as=" + std::to_string(capMiB_ * kMiB), binary_},
                                options);
    const std::string socket = cgifront::defaultSocketDir() + "/socket0";
    struct stat st;
    // Polls every 5 ms for up to 4000 tries (about 20 s); if socket0 never appears, start still
    // returns with no error.
    for (int i = 0; i < 4000 && ::stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Start-up work (the lite repository's first catalog) over before anything is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bench::waitIdle(pid_, 30);
}

void BenchDaemon::stop() {
    // pid_ is -1 before a start and after a stop, so a second stop does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    OsUtil::waitProcess(pid_);
    pid_ = -1;
    // Removing the socket keeps the next start's wait on socket0 from finding the previous
    // daemon's file.
    std::filesystem::remove(cgifront::defaultSocketDir() + "/socket0");
}

}  // namespace rightsbench
