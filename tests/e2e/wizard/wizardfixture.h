// Set-up of the install wizard's end-to-end tests: the real ktagent in a temporary root, the
// management-host stand-in on the management host's fixed ports serving the tiny packages built
// for this test run, answering RPMDependency from a table and the inventory with an offer file,
// and an rpm wrapper first on the agent's search path that keeps rpm's database and every
// install inside the root and records its arguments. One test at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace wizardtest {

// The packages of make_packages.sh, built once per test run.
std::string packagesDir();

// One request the stand-in received.
struct Received {
    std::string line;  // "POST /ktrepository/catalog?dependency=true HTTP/1.0"
    std::string body;
    bool session;  // it carried a login or sign-on cookie (Daltrix-ZAPQ=sess..., =sso...)
};

class WizardTest : public e2e::DaemonTest {
protected:
    WizardTest();
    ~WizardTest() override;

    // Starts the stand-in and the agent (pauses and client time-outs scaled by 0.02, client
    // time-outs and deadlines no shorter than 10 s).
    void startAll(const e2e::Vars& env = {});
    // Changes switches of the running stand-in ("dep-answer=500").
    void configure(const std::string& query);
    // The selection page for a package list, with the dependency check unless told otherwise;
    // a page that has not come within timeoutMs (a guard against a hang: a pass of eight levels
    // takes a minute on a loaded machine) fails the test.
    cgifront::Reply select(const std::string& packageList, const std::string& moreForm = "",
                           bool check = true, int timeoutMs = 120000);
    // Requests received since the last call (or the start), in order.
    std::vector<Received> received();
    // Names of dependency-pass folders left in the cache.
    std::vector<std::string> passFolders() const;
    // What the rpm wrapper was called with, one call a line.
    std::string rpmCalls() const;
    // The stand-in's catalog offer (JSON, read at each request; "{}" at first).
    std::string offerPath() const { return work_->sub("offer.json"); }

    std::unique_ptr<testsupport::TempDir> work_;
    std::unique_ptr<testsupport::MgmtHost> host_;
    std::string repoDir_;
    std::size_t seen_ = 0;
};

// The data of the log entries of a task with a message id, in log order.
std::vector<std::string> entryData(const std::string& log, const std::string& task, int msgId);

// The value of the form field `name` on a page, "-" when the page has no such field.
std::string field(const std::string& page, const std::string& name);
// url-encodes a form value.
std::string formValue(const std::string& text);

}  // namespace wizardtest
