// Floods of requests from callers WITHOUT rights against the real ktagent, and what callers WITH
// rights get meanwhile (rightsbench -f): how soon a worker whose reply went through the reply
// file is free after the front end read it; a stream of cheap refusals with 40 KB replies; and
// 64 MiB documents sent in a loop beside hundreds of senders of 70 KB ones. Each row names the
// probes answered, those refused as busy (503) and their round trips. Used from one thread.
#pragma once

#include <string>

namespace rightsbench {

struct FloodOptions {
    std::string agent;   // the ktagent binary
    std::string root;    // its laid-out root, the current one
    long capMiB = 8192;  // address space the daemon may take
    int seconds = 30;    // length of each flood
};

// Prints the rows; false when a probe went unanswered or was refused as busy.
bool floodRows(const FloodOptions& options);

}  // namespace rightsbench
