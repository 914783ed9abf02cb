// Shared set-up of the agent core tests: a temporary root, the XML parser kept started, one
// extension procedure that runs whatever the current test installs, and a datagram server on
// its own thread. Used by one test at a time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/extensionblock.h"
#include "foundation/xmlplatform.h"
#include "tests/support/temproot.h"

namespace agenttest {

using Handler = std::function<std::uint32_t(_EXTENSION_CONTROL_BLOCK*)>;

// Installs the handler the registered extension procedure runs (null: answer nothing).
void setHandler(Handler handler);

// A temporary root with the XML parser started and the test extension procedure registered.
class ScopedRoot {
public:
    explicit ScopedRoot(bool registerProcedure = true);
    ~ScopedRoot();

    testsupport::TempRoot dir;
    std::unique_ptr<Xml::XercesScope> xerces;
};

class RootTest : public ::testing::Test {
protected:
    ScopedRoot root_;
    testsupport::TempRoot& dir_ = root_.dir;
};

// RootTest plus a running datagram server; system-log lines are collected, not sent.
class ServerTest : public RootTest {
protected:
    ServerTest();
    ~ServerTest() override;

    std::vector<std::string> syslogLines();

    std::thread server_;
    std::mutex syslogMutex_;
    std::vector<std::string> syslogLines_;
};

// The request document of a list of variables and body blocks (stand-in front end's form).
std::string document(const std::vector<std::pair<std::string, std::string>>& vars,
                     const std::vector<std::string>& data = {});

}  // namespace agenttest
