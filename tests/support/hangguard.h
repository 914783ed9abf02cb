// A guard against a wait that never ends: a test runs the part of it that waits on a thread of
// its own, and a part that has not ended within the guard (minutes, far past any machine's pace)
// fails the test instead of hanging it. Never a bound on the work's pace: the guard only ends
// the waiting for what will not come.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// How long a guarded part may take before it counts as one that never ends.
constexpr std::chrono::minutes kHangGuard{2};

// Runs `part` on a thread of its own and waits for it to end; true when it did. One still
// running after `guard` fails the test and is left to itself (its thread detached), so
// everything it uses must live inside it (declared in it, or held by it), never on the
// caller's stack.
bool endsWithin(const std::function<void()>& part, std::chrono::milliseconds guard = kHangGuard);

}  // namespace testsupport
