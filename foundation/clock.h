// The one sleeper/clock seam: every wait longer than a moment (retry pauses, command
// time-outs, restart delays) is scaled by a process-wide factor. The factor is 1 in production;
// tests lower it with setTimeScaleForTests or, for child processes such as the daemon under
// test, with the environment variable QVKTATIMESCALE (read once). Thread-safe.
#pragma once

#include <chrono>

namespace OsUtil {

constexpr const char kTimeScaleEnvVar[] = "QVKTATIMESCALE";
// Milliseconds below which a scaled wait on a peer never goes (scaledPeerWait); unset in
// production.
constexpr const char kPeerWaitFloorEnvVar[] = "QVKTAPEERWAITFLOOR";

// The current factor (> 0); 1.0 unless a test set another.
double timeScale();
// Sets the factor for this process and exports it for children; values <= 0 mean 1.
void setTimeScaleForTests(double factor);

// A duration as it is really waited: d times the factor.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d);
// A wait on a peer (a connect, a receive, an exchange's deadline) as it is really waited: d times
// the factor, but never below the floor QVKTAPEERWAITFLOOR names (read once) nor, for that
// floor, above d: a test that scales its pauses down still gives a loaded machine's handshakes
// and logins the seconds they take.
std::chrono::nanoseconds scaledPeerWait(std::chrono::nanoseconds d);
// Sleeps for d times the factor.
void sleepFor(std::chrono::nanoseconds d);
// The steady-clock point d (times the factor) from now.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds d);

}  // namespace OsUtil
