// Waiting for what a test checks until a deadline stated by the clock. A count of polls is no
// deadline: each poll's own work (a request, a file read) stretches it on a loaded machine, or
// its sleep makes it shorter than the time the test names. Free functions; any thread.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `done` every `poll` until it holds or `within` has passed since the call; the last
// answer of `done`, asked once more at the deadline.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds within,
               std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

}  // namespace testsupport
