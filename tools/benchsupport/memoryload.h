// The load of the memory-limit runs against a real ktagent: its log filled with entries that
// carry large request dumps, then administrators' XML method calls of 1 to 60 MiB and 30 log
// pages at once, and an 8 MiB call through the HTTP gateway. Each request reports the status it
// got (0 for none). Used from one thread; the requests run on threads of their own.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace bench {

// Request bodies of the load, made once: an XML method call of `mib` MiB.
const std::string& methodCallOfMiB(int mib);

// Fills the log of the agent serving socketDir with `entries` entries of about `bytes` each (a
// request that is not served is logged with its dump); one request at a time.
void fillLog(const std::string& socketDir, int entries, std::size_t bytes);

struct MemoryLoadOutcome {
    std::map<int, int> methodStatuses;  // status -> calls of 1, 8, 30 and 60 MiB
    std::map<int, int> pageStatuses;    // status -> log pages
    int gatewayStatus = 0;              // the 8 MiB call through the gateway
};

// Sends the load to the agent serving socketDir; every request waits up to waitMs for its reply,
// the front ends' no longer once `daemon` (when given) has ended.
MemoryLoadOutcome sendMemoryLoad(const std::string& socketDir, int waitMs, pid_t daemon = 0);

// The address space the process maps now, KiB; -1 when unknown.
long addressSpaceKiB(pid_t pid);

}  // namespace bench
