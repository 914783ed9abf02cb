// A ktagent for a benchmark: started in a root of its own under /tmp (laid out by
// tools/sandbox/layout.sh), as the end-to-end tests start it (in the foreground, its syslog
// collected in a file of the root, no SNMP agent to ask). The object owns the process and the
// root: both go when it goes. Used from one thread; not copyable.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

class ScratchAgent {
public:
    // Starts `agent` and waits up to a minute for its request socket; started() tells.
    explicit ScratchAgent(const std::string& agent);
    ~ScratchAgent();
    ScratchAgent(const ScratchAgent&) = delete;
    ScratchAgent& operator=(const ScratchAgent&) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }
    std::string socketDir() const;
    // What the agent wrote so far to its syslog file and its standard error.
    std::string syslogText() const;
    std::string stderrText() const;
    // Whether it still runs; once it ended, `status` (when given) gets its wait status.
    bool alive(int* status = nullptr);

private:
    std::string root_;
    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

// How often `what` occurs in `text`.
int occurrences(const std::string& text, const std::string& what);

}  // namespace bench
