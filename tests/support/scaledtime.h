// The clock seam's time scale for one scope: set by the constructor, the one before restored by
// the destructor. For a test's own thread; exchanges it starts read the scale too.
#pragma once

#include "foundation/clock.h"

namespace testsupport {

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
