// Timing and the bare datagram echo that the request benchmarks compare the agent with.
// A DatagramEcho owns its socket and thread; its clients may run on any number of threads.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace bench {

// Runs client(t) on each of `threads` threads, each doing `count` requests; requests per second.
double measure(int threads, int count, const std::function<bool(int)>& client);

// Prints the table of agent and echo rates, sequential and concurrent, with their ratios.
void printRates(double agentSeq, double echoSeq, double agentPar, double echoPar, int clients);

// A datagram socket "echo" in dir that sends every datagram back to its sender.
class DatagramEcho {
public:
    explicit DatagramEcho(const std::string& dir);
    ~DatagramEcho();
    DatagramEcho(const DatagramEcho&) = delete;
    DatagramEcho& operator=(const DatagramEcho&) = delete;

    // A client body for measure: `count` round trips of datagram from its own socket.
    std::function<bool(int)> client(int count, const std::string& datagram);

private:
    std::string dir_;
    int fd_ = -1;
    sockaddr_un addr_{};
    std::thread thread_;
    std::atomic<int> clients_{0};
};

}  // namespace bench
