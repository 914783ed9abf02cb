// rightsbench: the work one request from a caller WITHOUT rights makes the real ktagent do, for
// each shape of the XML shape table (tools/benchsupport/xmlshapes.h) and each body size, on each
// road such a caller reaches:
//   xml    an XML method call posted to /ktagent
//   cim    a CIM call posted to /cimom
//   plain  a text/plain body posted to an unknown path (only the request dump reads it)
//   lite   the lite repository's method route (the lite repository on; it asks for no rights)
// For each request it prints the reply ("denied": the road's access-denied reply; "empty": the
// reply of a request no handler takes, as a body the agent cannot read gets it; "served": the
// lite repository's answer; else its status), the round trip, the daemon's CPU time until the
// reply and after it, and the growth of its peak resident memory.
// Usage: rightsbench [-a AGENT] [-s MB,...] [-r ROAD,...] [-n SHAPE,...] [-t SECONDS]
//   -a  the ktagent binary (default: this build's)    -s  body sizes in MB (default 1,4,16)
//   -r  roads (default xml,cim,plain,lite)            -n  shapes whose name holds a word given
//                                                         (default all)
//   -t  time-out of one request, after which the daemon is killed and started anew (120)
// Exits 1 when a request went unanswered, took longer than its size allows (a second up to 1 MB,
// 10 s up to 16 MB) or left the daemon working after its reply.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/root.h"
#include "tools/benchsupport/procfigures.h"
#include "tools/benchsupport/rightlessroads.h"
#include "tools/benchsupport/xmlshapes.h"
#include "tools/cgifront/frontend.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// True when no words are given or name holds one of them.
bool chosen(const std::vector<std::string>& words, const std::string& name) {
    if (words.empty()) return true;
    for (const std::string& word : words)
        if (name.find(word) != std::string::npos) return true;
    return false;
}

// The daemon of one road, in its own root.
class Daemon {
public:
    Daemon(const std::string& binary, const std::string& root, bool lite)
        : binary_(binary), root_(root), lite_(lite) {
        start();
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }

    void restart() {
        stop();
        start();
    }

private:
    void start() {
        const std::string etc = root_ + "/opt/qv/ktagent/etc";
        std::filesystem::remove(etc + "/ktrm.conf");
        if (lite_) {
            const std::string folder = root_ + "/srv/repo";
            std::filesystem::create_directories(folder);
            std::ofstream(etc + "/ktrm.conf") << "<ktrmoptions version=\"2.0\"><settings "
                                                 "active=\"1\">"
                                              << folder << "</settings></ktrmoptions>";
        }
        OsUtil::ProcessOptions options;
        options.stderrFile = root_ + "/stderr";
        options.appendOutput = true;
        pid_ = OsUtil::startProcess({binary_}, options);
        const std::string socket = cgifront::defaultSocketDir() + "/socket0";
        struct stat st;
        for (int i = 0; i < 4000 && ::stat(socket.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Start-up work (the lite repository's first catalog) over before anything is counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bench::waitIdle(pid_, 30);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        OsUtil::waitProcess(pid_);
        pid_ = -1;
        std::filesystem::remove(cgifront::defaultSocketDir() + "/socket0");
    }

    std::string binary_;
    std::string root_;
    bool lite_;
    pid_t pid_ = -1;
};

struct Figures {
    bool answered = false;
    std::string reply;
    double seconds = 0;
    double cpuToReply = 0;
    double cpuAfterReply = 0;
    double peakGrowthMiB = 0;
};

// What kind of reply came: the designed ones by their marks.
std::string replyKind(const cgifront::Reply& r) {
    if (r.status() == 0 && r.body.empty()) return "empty";
    if (r.body.find("Access denied") != std::string::npos ||
        r.body.find("CODE=\"702\"") != std::string::npos)
        return "denied";
    if (r.body.find("SRGetVersion") != std::string::npos) return "served";
    return "status " + std::to_string(r.status());
}

Figures measure(Daemon& daemon, const bench::RightlessRoad& road, const std::string& body,
                int timeoutSeconds) {
    Figures f;
    const pid_t pid = daemon.pid();
    bench::waitIdle(pid, 30);
    bench::resetPeak(pid);
    const long residentBefore = bench::residentKiB(pid);
    const double cpuBefore = bench::cpuSeconds(pid);
    cgifront::Request request;
    request.vars = bench::rightlessVars(road, body.size());
    request.data = {body};
    cgifront::FrontEnd frontEnd;
    cgifront::Reply reply;
    const auto started = Clock::now();
    f.answered = frontEnd.exchange(request, reply, timeoutSeconds * 1000);
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpuAtReply = bench::cpuSeconds(pid);
    const long peak = bench::peakResidentKiB(pid);
    if (!f.answered) {
        f.reply = "no reply: " + frontEnd.error();
        daemon.restart();
        return f;
    }
    f.reply = replyKind(reply);
    bench::waitIdle(pid, timeoutSeconds);
    f.cpuToReply = cpuAtReply - cpuBefore;
    f.cpuAfterReply = bench::cpuSeconds(pid) - cpuAtReply;
    f.peakGrowthMiB = static_cast<double>(peak - residentBefore) / 1024.0;
    return f;
}

// The time a body of this size may cost: a second up to 1 MB, 10 s up to 16 MB.
double boundSeconds(std::size_t bytes) { return bytes <= kMiB ? 1.0 : 10.0; }

}  // namespace

int main(int argc, char** argv) {
    std::string agent = KTA_AGENT_BINARY;
    std::vector<std::string> sizeNames = {"1", "4", "16"}, roadNames, shapeNames;
    int timeoutSeconds = 120;
    int opt;
    while ((opt = ::getopt(argc, argv, "a:s:r:n:t:h")) != -1) {
        switch (opt) {
            case 'a':
                agent = optarg;
                break;
            case 's':
                sizeNames = split(optarg);
                break;
            case 'r':
                roadNames = split(optarg);
                break;
            case 'n':
                shapeNames = split(optarg);
                break;
            case 't':
                timeoutSeconds = std::max(1, std::atoi(optarg));
                break;
            default:
                std::fprintf(stderr,
                             "usage: rightsbench [-a AGENT] [-s MB,...] [-r xml,cim,plain,lite] "
                             "[-n SHAPE,...] [-t SECONDS]\n");
                return 2;
        }
    }

    char tmpl[] = "/tmp/rightsbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    OsUtil::setRootForTests(root);  // also exported for the daemon
    OsUtil::ProcessOptions quiet;
    quiet.stdoutFile = "/dev/null";
    if (OsUtil::runProcess({std::string(KTA_SOURCE_DIR) + "/tools/sandbox/layout.sh", root},
                           quiet) != 0) {
        std::fprintf(stderr, "rightsbench: the root could not be laid out\n");
        return 1;
    }
    ::setenv("QVKTADONOTFORK", "yes", 1);
    ::setenv("QVKTASYSLOGFILE", (root + "/syslog").c_str(), 1);
    // The lite repository's outside programs (tools/literepo) come first in the daemon's PATH.
    const char* path = ::getenv("PATH");
    ::setenv("PATH", (root + "/usr/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    std::printf(
        "ktagent: %s\nwithout rights; time = round trip, cpu = daemon CPU until the reply "
        "(+ after it), peak = growth of its peak resident memory\n",
        agent.c_str());
    std::printf("%-6s %-42s %6s %-8s %8s %8s %8s %9s\n", "road", "shape", "MB", "reply", "time s",
                "cpu s", "+after s", "peak MiB");
    bool withinBounds = true;
    for (const bench::RightlessRoad& road : bench::rightlessRoads()) {
        if (!chosen(roadNames, road.name)) continue;
        Daemon daemon(agent, root, road.lite);
        for (const XmlShapes::Shape& shape : XmlShapes::table()) {
            if (!chosen(shapeNames, shape.name)) continue;
            for (const std::string& size : sizeNames) {
                const std::size_t bytes = static_cast<std::size_t>(std::atof(size.c_str()) * kMiB);
                const std::string body =
                    XmlShapes::document(shape, bytes, road.openRoot, road.closeRoot);
                const Figures f = measure(daemon, road, body, timeoutSeconds);
                std::printf("%-6s %-42s %6.2f %-8s %8.3f %8.3f %+8.3f %9.1f\n", road.name.c_str(),
                            shape.name.c_str(), static_cast<double>(body.size()) / kMiB,
                            f.reply.c_str(), f.seconds, f.cpuToReply, f.cpuAfterReply,
                            f.peakGrowthMiB);
                std::fflush(stdout);
                if (!f.answered || f.seconds > boundSeconds(bytes) || f.cpuAfterReply > 0.1)
                    withinBounds = false;
            }
        }
    }
    std::filesystem::remove_all(root);
    std::printf(withinBounds ? "every request within its bound\n"
                             : "some request over its bound (or unanswered)\n");
    return withinBounds ? 0 : 1;
}
