// rightsbench: what requests from callers WITHOUT rights make the real ktagent hold and do, on
// each road such a caller reaches (tools/benchsupport/rightlessroads.h) and for each shape sent
// on it: the XML shape table and its rightless additions on the XML roads (xml, cim, plain,
// lite), shapes of url-encoded and other text on the text roads (form, query, path, header).
// For each road and shape it prints, with a freshly started daemon for every figure:
//   - for each size, the growth of the daemon's peak resident memory while it serves one such
//     request (VmHWM after clear_refs), flagged "!" when over 16 times the request document's size
//     plus 16 MiB, and the reply to the largest ("denied": the road's access-denied reply;
//     "empty": the reply of a request no handler takes; "served": the lite repository's answer;
//     "busy": 503; else its status) with the daemon's CPU time until it;
//   - the growth of the peak while it serves N such requests of the largest size at once
//     (flagged "!" over 1 GiB), the replies they got, and the round trip of a read-only page sent
//     meanwhile.
// With -f it prints instead the rows of floods of such requests beside callers with rights
// (tools/rightsbench/flood.h), each flood lasting SECONDS.
// Usage: rightsbench [-a AGENT] [-s MB,...] [-r ROAD,...] [-n SHAPE,...] [-c N] [-m MiB]
//                    [-t SECONDS] [-f SECONDS]
//   -a  the ktagent binary (default: this build's)    -n  shapes whose name holds a word given
//   -r  roads (default all)                               (default all)
//   -s  sizes in MB (default 1,4,11: base64-coded, 11 MB make a document just within the
//       share of the budget that requests without rights have, Ipc::kShareWithoutRights)
//   -c  requests at once (default 16, 0: none)
//   -m  address space the daemon may take, in MiB (default 8192): a daemon that would take more
//       fails its allocations instead of making the machine's kernel end processes
//   -t  time-out of one request, after which the daemon is killed and started anew (300)
//   -f  the flood rows, each flood this long
// Exits 1 when a request went unanswered, a figure is over its bound, or the daemon went on
// working after a reply.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "tools/rightsbench/benchdaemon.h"
#include "tools/rightsbench/flood.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// The bounds: one request may hold 16 times its document plus 16 MiB; all at once 1 GiB.
constexpr double kTimesDocument = 16;
constexpr double kBaseMiB = 16;
constexpr double kTogetherMiB = 1024;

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

// What kind of reply came: the designed ones by their marks.
std::string replyKind(const cgifront::Reply& r) {
    if (r.status() == 0 && r.body.empty()) return "empty";
    if (r.status() == 503) return "busy";
    if (r.body.find("Access denied") != std::string::npos ||
        r.body.find("CODE=\"702\"") != std::string::npos)
        return "denied";
    if (r.body.find("SRGetVersion") != std::string::npos) return "served";
    return "status " + std::to_string(r.status());
}

struct Sent {
    cgifront::Request request;
    std::size_t documentBytes = 0;
};

Sent requestOf(const bench::RightlessRoad& road, const std::string& text) {
    Sent s;
    s.request.vars = bench::rightlessVars(road, text);
    s.request.data = bench::rightlessData(road, text);
    s.documentBytes = cgifront::requestDocument(s.request).size();
    return s;
}

struct One {
    bool answered = false;
    std::string reply;
    double cpu = 0;
    double cpuAfter = 0;
    double peakMiB = 0;
};

One measureOne(rightsbench::BenchDaemon& daemon, const Sent& sent, int timeoutSeconds) {
    One f;
    daemon.restart();
    const pid_t pid = daemon.pid();
    bench::resetPeak(pid);
    const long before = bench::residentKiB(pid);
    const double cpuBefore = bench::cpuSeconds(pid);
    cgifront::FrontEnd frontEnd;
    cgifront::Reply reply;
    f.answered = frontEnd.exchange(sent.request, reply, timeoutSeconds * 1000);
    const double cpuAtReply = bench::cpuSeconds(pid);
    f.peakMiB = static_cast<double>(bench::peakResidentKiB(pid) - before) / 1024.0;
    f.cpu = cpuAtReply - cpuBefore;
    if (!f.answered) {
        f.reply = "none";
        return f;
    }
    f.reply = replyKind(reply);
    bench::waitIdle(pid, timeoutSeconds);
    f.cpuAfter = bench::cpuSeconds(pid) - cpuAtReply;
    return f;
}

struct Together {
    int unanswered = 0;
    std::map<std::string, int> replies;
    double peakMiB = 0;
    double pageSeconds = -1;  // the read-only page's round trip; -1 when it got no answer
};

Together measureTogether(rightsbench::BenchDaemon& daemon, const Sent& sent, int count,
                         int timeoutSeconds) {
    Together t;
    daemon.restart();
    const pid_t pid = daemon.pid();
    bench::resetPeak(pid);
    const long before = bench::residentKiB(pid);
    std::vector<std::string> kinds(static_cast<std::size_t>(count));
    std::atomic<int> started{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < count; ++i) {
        senders.emplace_back([&, i] {
            cgifront::FrontEnd frontEnd;
            cgifront::Reply reply;
            ++started;
            kinds[static_cast<std::size_t>(i)] =
                frontEnd.exchange(sent.request, reply, timeoutSeconds * 1000) ? replyKind(reply)
                                                                              : "";
        });
    }
    while (started.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A page whose caller may read, while the others are in work.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        cgifront::Request page;
        page.vars = {{"REQUEST_METHOD", "GET"},
                     {"SCRIPT_URL", "/ktagent/msg"},
                     {"QUERY_STRING", "messageId=701"},
                     {"HTTP_ktagent_Prop", "READ_ONLY:10"}};
        cgifront::FrontEnd frontEnd;
        cgifront::Reply reply;
        const auto sentAt = Clock::now();
        if (frontEnd.exchange(page, reply, timeoutSeconds * 1000) && reply.status() == 200 &&
            !reply.body.empty())
            t.pageSeconds = std::chrono::duration<double>(Clock::now() - sentAt).count();
    }
    for (std::thread& s : senders) s.join();
    t.peakMiB = static_cast<double>(bench::peakResidentKiB(pid) - before) / 1024.0;
    for (const std::string& kind : kinds) {
        if (kind.empty())
            ++t.unanswered;
        else
            ++t.replies[kind];
    }
    bench::waitIdle(pid, timeoutSeconds);
    return t;
}

std::string describe(const Together& t) {
    std::string out;
    for (const auto& [kind, n] : t.replies) out += std::to_string(n) + " " + kind + " ";
    if (t.unanswered) out += std::to_string(t.unanswered) + " none ";
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string agent = KTA_AGENT_BINARY;
    std::vector<std::string> sizeNames = {"1", "4", "11"}, roadNames, shapeNames;
    int timeoutSeconds = 300;
    int together = 16;
    long capMiB = 8192;
    int floodSeconds = 0;
    int opt;
    while ((opt = ::getopt(argc, argv, "a:s:r:n:c:m:t:f:h")) != -1) {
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
            case 'c':
                together = std::max(0, std::atoi(optarg));
                break;
            case 'm':
                capMiB = std::max(256L, std::atol(optarg));
                break;
            case 't':
                timeoutSeconds = std::max(1, std::atoi(optarg));
                break;
            case 'f':
                floodSeconds = std::max(1, std::atoi(optarg));
                break;
            default:
                std::fprintf(stderr,
                             "usage: rightsbench [-a AGENT] [-s MB,...] [-r ROAD,...] "
                             "[-n SHAPE,...] [-c N] [-m MiB] [-t SECONDS] [-f SECONDS]\n");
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

    if (floodSeconds > 0) {
        const bool good = rightsbench::floodRows({agent, root, capMiB, floodSeconds});
        std::filesystem::remove_all(root);
        std::printf(good ? "every probe answered\n" : "some probe refused or unanswered\n");
        return good ? 0 : 1;
    }

    std::printf(
        "ktagent: %s\nwithout rights; fresh daemon per figure; peak = growth of its peak resident "
        "memory in MiB (\"!\": over 16 times the request document + 16 MiB, or over 1 GiB for %d "
        "at once); cpu = daemon CPU seconds until the reply to the largest\n",
        agent.c_str(), together);
    std::printf("%-6s %-42s", "road", "shape");
    for (const std::string& size : sizeNames) std::printf(" %7sMB", size.c_str());
    std::printf(" %-7s %6s", "reply", "cpu");
    if (together > 0) std::printf(" | %3dx peak %-22s %6s", together, "replies", "page s");
    std::printf("\n");

    bool withinBounds = true;
    auto row = [&](rightsbench::BenchDaemon& daemon, const bench::RightlessRoad& road,
                   const std::string& shape, const std::function<std::string(std::size_t)>& text) {
        std::printf("%-6s %-42s", road.name.c_str(), shape.c_str());
        std::fflush(stdout);
        Sent largest;
        One last;
        for (const std::string& size : sizeNames) {
            const std::size_t bytes = static_cast<std::size_t>(std::atof(size.c_str()) * kMiB);
            const Sent sent = requestOf(road, text(bytes));
            last = measureOne(daemon, sent, timeoutSeconds);
            const double bound =
                kTimesDocument * static_cast<double>(sent.documentBytes) / kMiB + kBaseMiB;
            const bool over = last.peakMiB > bound;
            std::printf(" %8.1f%s", last.peakMiB, over ? "!" : " ");
            std::fflush(stdout);
            if (over || !last.answered || last.cpuAfter > 0.1) withinBounds = false;
            largest = sent;
        }
        std::printf(" %-7s %6.2f", last.reply.c_str(), last.cpu);
        if (together > 0) {
            const Together t = measureTogether(daemon, largest, together, timeoutSeconds);
            const bool over = t.peakMiB > kTogetherMiB;
            std::printf(" | %8.1f%s %-22s %6.2f", t.peakMiB, over ? "!" : " ", describe(t).c_str(),
                        t.pageSeconds);
            if (over || t.unanswered != 0 || t.pageSeconds < 0) withinBounds = false;
        }
        std::printf("\n");
        std::fflush(stdout);
    };

    for (const bench::RightlessRoad& road : bench::rightlessRoads()) {
        if (!chosen(roadNames, road.name)) continue;
        rightsbench::BenchDaemon daemon(agent, root, road.lite, capMiB);
        std::vector<XmlShapes::Shape> shapes = XmlShapes::table();
        for (const XmlShapes::Shape& s : bench::rightlessXmlShapes()) shapes.push_back(s);
        for (const XmlShapes::Shape& shape : shapes) {
            if (!chosen(shapeNames, shape.name)) continue;
            row(daemon, road, shape.name, [&](std::size_t bytes) {
                return XmlShapes::document(shape, bytes, road.openRoot, road.closeRoot);
            });
        }
    }
    for (const bench::RightlessRoad& road : bench::rightlessTextRoads()) {
        if (!chosen(roadNames, road.name)) continue;
        rightsbench::BenchDaemon daemon(agent, root, road.lite, capMiB);
        for (const bench::TextShape& shape : bench::rightlessTextShapes()) {
            if (!chosen(shapeNames, shape.name) ||
                std::find(shape.roads.begin(), shape.roads.end(), road.name) == shape.roads.end())
                continue;
            row(daemon, road, shape.name, shape.make);
        }
    }
    std::filesystem::remove_all(root);
    std::printf(withinBounds ? "every figure within its bound\n"
                             : "some figure over its bound (or a request unanswered)\n");
    return withinBounds ? 0 : 1;
}
