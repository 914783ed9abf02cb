// faultrunbench: how often the real ktagent says a fault of its host that comes and goes. Each
// scenario starts an agent in a root of its own, puts the fault on it as an administrator or a
// service manager would, sends requests, and counts the fault's syslog lines; a run of a fault
// is said once, and a fault that comes back after 5 s without it is said again.
//
//   threads-lasting   a pids limit at the agent's own task count that lasts; three bursts of ten
//                     requests 7 s apart: 3 lines "no worker thread could be started"
//   threads-steady    one request every 2 s throughout; three such limits 30 s apart, each
//                     lifted after its burst of ten: 3 lines
//   threads-unending  a lasting limit, a burst of ten every 2 s for 30 s: 1 line
//   memory            an address-space limit 30 MiB beyond what the agent maps, one request
//                     every 2 s throughout; two memory loads (tools/benchsupport/memoryload.h)
//                     30 s apart: 2 lines "memory ran out"
//
//   faultrunbench [-a AGENT] [-n RUNS] [SCENARIO...]     (defaults: 1 run of each)
//
// The thread limits are a pids cgroup (v1 under /sys/fs/cgroup/pids, or v2 with the pids
// controller at the root); run as root. Exit status 0 when every run gave the lines expected and
// every request got a status.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/benchsupport/memoryload.h"
#include "tools/benchsupport/scratchagent.h"
#include "tools/cgifront/frontend.h"

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 120000;
constexpr char kThreadLine[] = "no worker thread could be started";
constexpr char kMemoryLine[] = "memory ran out: ";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// A pids cgroup of its own holding the agent: a limit on its tasks (threads) that can be set to
// what it has now and lifted again. The agent leaves it when the object goes.
class PidsLimit {
public:
    explicit PidsLimit(pid_t pid) : pid_(pid) {
        for (const std::string parent : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            if (parent == "/sys/fs/cgroup" &&
                readFile(parent + "/cgroup.subtree_control").find("pids") == std::string::npos)
                continue;
            const std::string dir = parent + "/kta-faultrun-" + std::to_string(::getpid());
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) continue;
            if (!writeFile(dir + "/cgroup.procs", std::to_string(pid))) {
                ::rmdir(dir.c_str());
                continue;
            }
            parent_ = parent;
            dir_ = dir;
            return;
        }
    }
    ~PidsLimit() {
        if (dir_.empty()) return;
        lift();
        writeFile(parent_ + "/cgroup.procs", std::to_string(pid_));
        ::rmdir(dir_.c_str());
    }
    PidsLimit(const PidsLimit&) = delete;
    PidsLimit& operator=(const PidsLimit&) = delete;

    bool usable() const { return !dir_.empty(); }
    long tasks() const { return std::atol(readFile(dir_ + "/pids.current").c_str()); }
    // No task beyond those the agent has now.
    bool setAtItsTasks() { return writeFile(dir_ + "/pids.max", std::to_string(tasks())); }
    bool lift() { return writeFile(dir_ + "/pids.max", "max"); }

private:
    pid_t pid_;
    std::string parent_, dir_;
};

cgifront::Request messagePage() {
    cgifront::Request r;
    r.vars = {{"REQUEST_METHOD", "GET"},
              {"SCRIPT_URL", "/ktagent/msg"},
              {"QUERY_STRING", "messageId=701"},
              {"HTTP_ktagent_Prop", "READ_ONLY:10"}};
    return r;
}

// Statuses of requests by count; 0 for a request that got no reply.
class Statuses {
public:
    void add(int status) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[status];
    }
    void add(const std::map<int, int>& counts) {
        for (const auto& [status, count] : counts)
            for (int i = 0; i < count; ++i) add(status);
    }
    bool allAnswered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_.count(0) == 0;
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& [status, count] : counts_)
            out += (out.empty() ? "" : " ") + std::to_string(count) + "x" +
                   (status ? std::to_string(status) : std::string("none"));
        return out;
    }

private:
    std::mutex mutex_;
    std::map<int, int> counts_;
};

int statusOf(const std::string& socketDir, const cgifront::Request& request) {
    try {
        cgifront::FrontEnd frontEnd(socketDir);
        cgifront::Reply reply;
        if (frontEnd.exchange(request, reply, kWaitMs)) return reply.status();
    } catch (const std::exception&) {
    }
    return 0;
}

// `n` message pages at once.
void burst(const std::string& socketDir, int n, Statuses& statuses) {
    std::vector<std::thread> senders;
    for (int i = 0; i < n; ++i)
        senders.emplace_back([&] { statuses.add(statusOf(socketDir, messagePage())); });
    for (std::thread& t : senders) t.join();
}

// One message page every 2 s while the object lives, as on a host in use.
class SteadyTraffic {
public:
    SteadyTraffic(const std::string& socketDir, Statuses& statuses)
        : thread_([this, socketDir, &statuses] {
              while (!stop_) {
                  const auto next = Clock::now() + seconds(2);
                  statuses.add(statusOf(socketDir, messagePage()));
                  std::unique_lock<std::mutex> lock(mutex_);
                  woken_.wait_until(lock, next, [this] { return stop_.load(); });
              }
          }) {}
    ~SteadyTraffic() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }
    SteadyTraffic(const SteadyTraffic&) = delete;
    SteadyTraffic& operator=(const SteadyTraffic&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
    std::thread thread_;
};

// Sleeps until `at`.
void until(Clock::time_point at) { std::this_thread::sleep_until(at); }

struct Outcome {
    int lines = -1;  // the fault's syslog lines; -1: the scenario could not run
    std::string statuses;
    bool allAnswered = false;
    bool lived = false;
    std::string note;
};

struct Scenario {
    const char* name;
    const char* line;
    int expected;
    std::function<Outcome(bench::ScratchAgent&)> run;
};

// The thread scenarios: `drive` puts the limit on and sends the requests.
Outcome threadRun(bench::ScratchAgent& agent,
                  const std::function<void(PidsLimit&, Statuses&)>& drive) {
    Outcome outcome;
    PidsLimit limit(agent.pid());
    if (!limit.usable()) {
        outcome.note = "no pids cgroup can be made here";
        return outcome;
    }
    Statuses statuses;
    drive(limit, statuses);
    limit.lift();
    outcome.lines = bench::occurrences(agent.syslogText(), kThreadLine);
    outcome.statuses = statuses.text();
    outcome.allAnswered = statuses.allAnswered();
    outcome.lived = agent.alive();
    return outcome;
}

const Scenario kScenarios[] = {
    {"threads-lasting", kThreadLine, 3,
     [](bench::ScratchAgent& agent) {
         return threadRun(agent, [&](PidsLimit& limit, Statuses& statuses) {
             limit.setAtItsTasks();
             const auto start = Clock::now();
             for (int i = 0; i < 3; ++i) {
                 until(start + seconds(7 * i));
                 burst(agent.socketDir(), 10, statuses);
             }
         });
     }},
    {"threads-steady", kThreadLine, 3,
     [](bench::ScratchAgent& agent) {
         return threadRun(agent, [&](PidsLimit& limit, Statuses& statuses) {
             SteadyTraffic steady(agent.socketDir(), statuses);
             const auto start = Clock::now() + seconds(3);
             for (int i = 0; i < 3; ++i) {
                 until(start + seconds(30 * i));
                 limit.setAtItsTasks();
                 burst(agent.socketDir(), 10, statuses);
                 limit.lift();
             }
             until(start + seconds(65));
         });
     }},
    {"threads-unending", kThreadLine, 1,
     [](bench::ScratchAgent& agent) {
         return threadRun(agent, [&](PidsLimit& limit, Statuses& statuses) {
             limit.setAtItsTasks();
             const auto start = Clock::now();
             for (int i = 0; i < 15; ++i) {
                 until(start + seconds(2 * i));
                 burst(agent.socketDir(), 10, statuses);
             }
         });
     }},
    {"memory", kMemoryLine, 2,
     [](bench::ScratchAgent& agent) {
         Outcome outcome;
         const std::string socketDir = agent.socketDir();
         bench::fillLog(socketDir, 40, 70000);
         const long kib = bench::addressSpaceKiB(agent.pid());
         const rlimit limit = {static_cast<rlim_t>(kib + 30 * 1024) * 1024, RLIM_INFINITY};
         if (kib <= 0 || ::prlimit(agent.pid(), RLIMIT_AS, &limit, nullptr) != 0) {
             outcome.note = "no address-space limit could be set";
             return outcome;
         }
         Statuses statuses;
         {
             SteadyTraffic steady(socketDir, statuses);
             const auto start = Clock::now() + seconds(3);
             for (int i = 0; i < 2; ++i) {
                 until(start + seconds(30 * i));
                 const bench::MemoryLoadOutcome load =
                     bench::sendMemoryLoad(socketDir, kWaitMs, agent.pid());
                 statuses.add(load.methodStatuses);
                 statuses.add(load.pageStatuses);
                 statuses.add(load.gatewayStatus);
             }
             until(Clock::now() + seconds(5));
         }
         outcome.lines = bench::occurrences(agent.syslogText(), kMemoryLine);
         outcome.statuses = statuses.text();
         outcome.allAnswered = statuses.allAnswered();
         outcome.lived = agent.alive();
         return outcome;
     }},
};

}  // namespace

int main(int argc, char** argv) {
    std::string agentPath = KTA_AGENT_BINARY;
    int runs = 1;
    int opt;
    while ((opt = ::getopt(argc, argv, "a:n:")) != -1) {
        switch (opt) {
            case 'a':
                agentPath = optarg;
                break;
            case 'n':
                runs = std::max(1, std::atoi(optarg));
                break;
            default:
                std::fprintf(stderr, "usage: faultrunbench [-a AGENT] [-n RUNS] [SCENARIO...]\n");
                return 2;
        }
    }
    std::vector<const Scenario*> chosen;
    for (int i = optind; i < argc; ++i) {
        const Scenario* found = nullptr;
        for (const Scenario& s : kScenarios)
            if (argv[i] == std::string(s.name)) found = &s;
        if (!found) {
            std::fprintf(stderr, "faultrunbench: no scenario %s\n", argv[i]);
            return 2;
        }
        chosen.push_back(found);
    }
    if (chosen.empty())
        for (const Scenario& s : kScenarios) chosen.push_back(&s);

    std::printf("ktagent: %s\nstatuses as COUNTxSTATUS\n", agentPath.c_str());
    bool good = true;
    for (const Scenario* scenario : chosen) {
        int asExpected = 0;
        for (int i = 1; i <= runs; ++i) {
            bench::ScratchAgent agent(agentPath);
            if (!agent.started()) {
                std::printf("%-16s run %d: the agent did not start\n", scenario->name, i);
                good = false;
                continue;
            }
            const Outcome outcome = scenario->run(agent);
            if (outcome.lines < 0) {
                std::printf("%-16s run %d: cannot run here: %s\n", scenario->name, i,
                            outcome.note.c_str());
                good = false;
                continue;
            }
            const bool right =
                outcome.lines == scenario->expected && outcome.allAnswered && outcome.lived;
            asExpected += right;
            std::printf("%-16s run %d: %d lines \"%s\" (%d expected) | %s%s\n", scenario->name, i,
                        outcome.lines, scenario->line, scenario->expected, outcome.statuses.c_str(),
                        outcome.lived ? "" : " | the agent DIED");
            std::fflush(stdout);
        }
        std::printf("%-16s: %d of %d runs as expected\n", scenario->name, asExpected, runs);
        good = good && asExpected == runs;
    }
    return good ? 0 : 1;
}
