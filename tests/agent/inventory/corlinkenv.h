// libcorlink for an inventory test program: initialised once per process, trusting the
// management-host stand-in's CA, with bounded connect and receive time-outs. Register it with
// ::testing::AddGlobalTestEnvironment(new invtest::CorlinkEnvironment).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "corlink/corlink.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace invtest {

class CorlinkEnvironment : public ::testing::Environment {
public:
    static constexpr int kConnectMs = 5000;
    // Long enough for the stand-in's answer on a loaded two-core machine, and for the silent
    // repository's test, which waits it out, to ask twice meanwhile.
    static constexpr int kReceiveMs = 20000;

    void SetUp() override {
        dir_ = std::make_unique<testsupport::TempDir>("invrepo");
        std::filesystem::create_directories(dir_->sub("cookies"));
        std::filesystem::create_directories(dir_->sub("cache"));
        CorlinkSetCADirectory(testsupport::MgmtHost::certsDir().c_str());
        CorlinkSetTimeouts(kConnectMs, kReceiveMs);
        CorlinkInit(dir_->sub("cookies").c_str(), dir_->sub("cache").c_str());
    }
    void TearDown() override {
        CorlinkTerm();
        dir_.reset();
    }

private:
    std::unique_ptr<testsupport::TempDir> dir_;
};

}  // namespace invtest
