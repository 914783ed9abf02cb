// The clock seam's time scale for one scope: set by the constructor, the one before restored by
// the destructor. For a test's own thread; exchanges it starts read the scale too.
#pragma once

#include "foundation/clock.h"

namespace testsupport {

// Deadline pins. Time is scaled so that the deadline under test takes about kPinnedDeadlineMs,
// far above what a loaded machine needs for a handshake and a few reads. An answer whose last
// byte leaves at kTakenShare of it is taken whole; one that would end at kCutShare of it ends at
// it. The taken share stays past every shorter deadline a pin tells apart (a call's 5 minutes
// from a catalog's 10, a package's fixed 300 s from the 556 s of 8 MiB) and leaves a third of the
// deadline to a loaded machine. Answers go in steps kPinStepMs apart: above the minimum rate,
// within the receive limit.
inline constexpr double kPinnedDeadlineMs = 16000;
inline constexpr double kTakenShare = 0.65;
inline constexpr double kCutShare = 1.2;
inline constexpr int kPinStepMs = 100;

class ScaledTime {
public:
    explicit ScaledTime(double factor) : saved_(OsUtil::timeScale()) {
        OsUtil::setTimeScaleForTests(factor);
    }
    ~ScaledTime() { OsUtil::setTimeScaleForTests(saved_); }
    ScaledTime(const ScaledTime&) = delete;
    ScaledTime& operator=(const ScaledTime&) = delete;

private:
    double saved_;
};

}  // namespace testsupport
