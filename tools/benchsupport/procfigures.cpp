/*
 * Reads figures of another process from the files under /proc/PID: CPU time from stat, resident
 * memory and its peak from status, and read and written bytes from io. resetPeak restarts the peak
 * through clear_refs, and waitIdle builds on cpuSeconds by sampling it twice, a quarter second
 * apart.
 */
#include "tools/benchsupport/procfigures.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace bench {
namespace {

std::string procFile(pid_t pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// A "Name:   value kB" line of /proc/PID/status; -1 when absent.
long statusKiB(pid_t pid, const std::string& name) {
    std::ifstream in(procFile(pid, "status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

}  // namespace

double cpuSeconds(pid_t pid) {
    std::ifstream in(procFile(pid, "stat"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
    const std::string::size_type end = text.rfind(')');
    // When the process is gone, text is empty and the result is -1.
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at 3, the state field just after the parenthesis, and only the 14th and 15th
    // fields are summed, in clock ticks: utime 150 and stime 50 at 100 ticks per second give 2.0
    // seconds.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

long peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }

bool resetPeak(pid_t pid) {
    std::ofstream out(procFile(pid, "clear_refs"));
    // Writing 5 to clear_refs makes the kernel reset VmHWM to the present resident size.
    out << "5\n";
    out.flush();
    return static_cast<bool>(out);
}

bool ioBytes(pid_t pid, long long& read, long long& written) {
    std::ifstream in(procFile(pid, "io"));
    std::string name;
    long long value = 0;
    int found = 0;
    while (in >> name >> value) {
        if (name == "rchar:") {
            read = value;
            // found gets bit 1 for rchar and bit 2 for wchar, so a true result needs both lines.
            found |= 1;
        } else if (name == "wchar:") {
            written = value;
            found |= 2;
        }
    }
    return found == 3;
}

bool waitIdle(pid_t pid, double timeoutSeconds, double busySeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const double before = cpuSeconds(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const double after = cpuSeconds(pid);
        // A sample of -1 means the process is gone, and that ends the wait as not idle.
        if (before < 0 || after < 0) return false;
        // With the default 0.02 seconds, the process counts as idle when it used under 8% of one
        // CPU over the quarter second.
        if (after - before < busySeconds) return true;
    }
    return false;
}

}  // namespace bench
