// Timing and the bare datagram echo that the request benchmarks compare the agent with.
// A DatagramEcho owns its socket and thread; its clients may run on any number of threads.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace bench {

// One timed run: only requests that were answered count.
struct Rate {
    double perSecond = 0;  // answered requests per second
    double seconds = 0;    // wall time of the run
    long answered = 0;
    long failed = 0;  // asked for and not answered, or never sent after a client gave up
};

// Runs client(t) on each of `threads` threads, each meant to do `count` requests; a client
// returns how many of them were answered (it may give up at its first failure).
Rate measure(int threads, int count, const std::function<int(int)>& client);

// Prints the table of agent and echo rates, sequential and concurrent, with their ratios, and
// a line on stderr for every run with failed requests; false when there was any.
bool printRates(const Rate& agentSeq, const Rate& echoSeq, const Rate& agentPar,
                const Rate& echoPar, int clients);

// A datagram socket "echo" in dir that sends every datagram back to its sender.
class DatagramEcho {
public:
    explicit DatagramEcho(const std::string& dir);
    ~DatagramEcho();
    DatagramEcho(const DatagramEcho&) = delete;
    DatagramEcho& operator=(const DatagramEcho&) = delete;

    // A client body for measure: `count` round trips of datagram from its own socket; it stops
    // at the first that fails and returns how many were answered.
    std::function<int(int)> client(int count, const std::string& datagram);

private:
    std::string dir_;
    int fd_ = -1;
    sockaddr_un addr_{};
    std::thread thread_;
    std::atomic<int> clients_{0};
};

}  // namespace bench
