// The real ktagent of the rights benchmarks, in its own root, under an address-space cap: started
// in the foreground, killed and started anew for each figure. Not thread-safe; one per root.
#pragma once

#include <sys/types.h>

#include <string>

namespace rightsbench {

class BenchDaemon {
public:
    // binary: the ktagent to run; root: its laid-out root (the current one); lite: with the lite
    // repository on; capMiB: the address space it may take.
    BenchDaemon(const std::string& binary, const std::string& root, bool lite, long capMiB);
    ~BenchDaemon();
    BenchDaemon(const BenchDaemon&) = delete;
    BenchDaemon& operator=(const BenchDaemon&) = delete;

    pid_t pid() const { return pid_; }
    void restart();

private:
    void start();
    void stop();

    std::string binary_;
    std::string root_;
    bool lite_;
    long capMiB_;
    pid_t pid_ = -1;
};

}  // namespace rightsbench
