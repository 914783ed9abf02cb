// The real ktagent process in a temporary root laid out as an installation (the "sm" directory,
// the message file, the stylesheets of data/), in the foreground, with its syslog lines going to
// a file of the root. Requests go through the stand-in front end. One daemon per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"
#include "tools/cgifront/frontend.h"

namespace e2e {

using Vars = std::vector<std::pair<std::string, std::string>>;

extern const char kReadOnlyRights[];
extern const char kReadWriteRights[];

// Variables of a GET of path with a query, and of a POST of a body of some type.
Vars getVars(const std::string& path, const std::string& query = "",
             const std::string& rights = kReadWriteRights);
Vars postVars(const std::string& path, const std::string& type, const std::string& body,
              const std::string& rights = kReadWriteRights);

// Variables of a CIM-XML method call posted to "/cimom".
Vars cimCallVars(const std::string& body, const std::string& rights = kReadWriteRights);
// A CIM-XML call of an intrinsic method the agent does not offer (answered 405, CODE 17).
extern const char kUnknownCimCall[];

// The installed layout under the current root: "sm", the message file and data/ resources.
void layOutRoot(const testsupport::TempRoot& root);
// The same under a root folder given by its path.
void layOutRoot(const std::string& root);
// The lite repository's outside programs under the root (tools/literepo/install.sh): the
// catalog scripts, the XSLT processor wrapper and "python" in <root>/usr/bin, which the agent's
// PATH must name first.
void installLiteTools(const testsupport::TempRoot& root);
// Turns the lite repository on for the next start: its options file naming `folder` (made).
void enableLiteRepository(const testsupport::TempRoot& root, const std::string& folder);
// The ktagent binary of this build.
std::string agentBinary();

class DaemonTest : public ::testing::Test {
protected:
    DaemonTest();
    ~DaemonTest() override;

    // Starts ktagent in the foreground with extra environment (standard error into a file of
    // the root); waits for "socket0".
    void start(const Vars& env = {});
    // SIGTERM and the exit status (-1 when it did not end in time).
    int stop();
    cgifront::Reply request(const Vars& vars, const std::vector<std::string>& data = {},
                            int timeoutMs = 120000);

    std::string logText() const;
    std::string syslogText() const;
    // What the daemon wrote to its standard error.
    std::string stderrText() const;
    std::string etc(const std::string& rel) const {
        return root_.under("/opt/qv/ktagent/etc/" + rel);
    }

    testsupport::TempRoot root_;
    pid_t pid_ = -1;

private:
    testsupport::SilentUdpPort silentSnmp_;  // for a daemon whose test names no SNMP port
};

// Waits up to timeoutMs for a path to exist (or, with gone, to vanish).
bool waitForPath(const std::string& path, int timeoutMs, bool gone = false);
// Waits up to timeoutMs for a child to end; its wait status, or -1.
int waitForExit(pid_t pid, int timeoutMs);

}  // namespace e2e
