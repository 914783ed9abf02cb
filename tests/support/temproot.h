// A fresh temporary root for the whole process (OsUtil::setRootForTests), so every fixed
// location of the system lies inside a temporary folder; the previous root comes back and the
// folder is removed when the object goes. One at a time per process; not shared between threads.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tempdir.h"

namespace testsupport {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // The root folder, without a trailing '/'.
    const std::string& path() const { return dir_.path(); }
    // A fixed absolute location inside this root: under("/sbin/shutdown").
    std::string under(const std::string& absPath) const;
    // Writes an executable file (mode 0755) at a fixed absolute location inside the root.
    bool writeScript(const std::string& absPath, const std::string& text) const;

private:
    std::string savedRoot_;
    TempDir dir_{"kta-root"};
};

// Test fixture: every test of the suite runs under its own TempRoot.
class TempRootTest : public ::testing::Test {
protected:
    TempRoot root_;
};

}  // namespace testsupport
