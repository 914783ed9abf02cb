/*
 * Runs the part on its own thread, which holds the promise through a shared pointer so it can
 * still set it after a timed-out caller returns; on time it joins, otherwise it records a
 * non-fatal test failure and detaches.
 */
#include "tests/support/hangguard.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace testsupport {

bool endsWithin(const std::function<void()>& part, std::chrono::milliseconds guard) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread runner([part, ended] {
        part();
        ended->set_value();
    });
    if (done.wait_for(guard) == std::future_status::ready) {
        runner.join();
        return true;
    }
    ADD_FAILURE() << "still waiting after " << guard.count() / 1000 << " s: a wait that never ends";
    runner.detach();
    return false;
}

}  // namespace testsupport
