// What /proc tells of another process of the same user: its CPU time, its resident memory and
// the peak of it, the bytes it has read and written, and whether it has fallen idle. Stateless;
// safe from any thread.
#pragma once

#include <sys/types.h>

namespace bench {

// CPU seconds the process has used so far (user and system, all its threads); -1 when unknown.
double cpuSeconds(pid_t pid);
// Resident memory now, and its peak since the start or the last resetPeak; KiB, -1 when unknown.
long residentKiB(pid_t pid);
long peakResidentKiB(pid_t pid);
// Starts the peak afresh from the present resident memory; false when the kernel refused.
bool resetPeak(pid_t pid);
// Bytes the process has passed to read and write calls so far ("rchar" and "wchar" of
// /proc/PID/io), to files, pipes and sockets alike; false when they cannot be read.
bool ioBytes(pid_t pid, long long& read, long long& written);
// Waits until the process uses less than `busySeconds` of CPU over a quarter of a second, for
// at most timeoutSeconds; false when it never did.
bool waitIdle(pid_t pid, double timeoutSeconds, double busySeconds = 0.02);

}  // namespace bench
