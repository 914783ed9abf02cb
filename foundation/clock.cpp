/*
 * Keeps the process-wide time factor in an atomic, read from the environment on first use and
 * replaceable by tests, and multiplies waits by it. scaledPeerWait also keeps a peer wait from
 * dropping below a floor read once from its own variable, though never above the wait itself.
 */
#include "foundation/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace OsUtil {

namespace {

// Null, empty, partly numeric ("2x"), zero, negative or NaN text gives 1.0; "0.01" gives 0.01.
double parseFactor(const char* text) {
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return (end && *end == '\0' && v > 0.0) ? v : 1.0;
}

std::atomic<double>& factor() {
    static std::atomic<double> f{parseFactor(std::getenv(kTimeScaleEnvVar))};
    return f;
}

std::chrono::milliseconds peerWaitFloor() {
    static const std::chrono::milliseconds floor = [] {
        const char* text = std::getenv(kPeerWaitFloorEnvVar);
        if (!text || !*text) return std::chrono::milliseconds(0);
        char* end = nullptr;
        const long long v = std::strtoll(text, &end, 10);
        // At most a day: the floor is a test's, and a day in nanoseconds cannot wrap.
        return std::chrono::milliseconds(end && *end == '\0' && v > 0 && v <= 86400000 ? v : 0);
    }();
    return floor;
}

}  // namespace

double timeScale() { return factor().load(); }

void setTimeScaleForTests(double value) {
    if (!(value > 0.0)) value = 1.0;
    factor().store(value);
    setenv(kTimeScaleEnvVar, std::to_string(value).c_str(), 1);
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) {
    const double f = timeScale();
    if (f == 1.0) return d;
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(d.count() * f));
}

std::chrono::nanoseconds scaledPeerWait(std::chrono::nanoseconds d) {
    // With floor 2000 ms and factor 0.01, d = 5 s scales to 50 ms and becomes 2 s, while d = 1 s
    // becomes 1 s. When the floor is unset it is 0, so only scaled(d) counts.
    const std::chrono::nanoseconds least = std::min<std::chrono::nanoseconds>(d, peerWaitFloor());
    return std::max(scaled(d), least);
}

void sleepFor(std::chrono::nanoseconds d) {
    const auto s = scaled(d);
    if (s.count() > 0) std::this_thread::sleep_for(s);
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
    return std::chrono::steady_clock::now() + scaled(d);
}

}  // namespace OsUtil
