// Set-up of the download tests: the management-host stand-in on the management host's fixed
// ports of a fresh loopback address serving a folder of repository files, the agent's data
// files, pauses scaled down, and the engine's current task set directly. One test at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/install/installtask.h"
#include "tests/agent/client/clientfixture.h"
#include "tests/agent/install/installfixture.h"

namespace installtest {

// The time scale of these tests: a 60 s pause takes 0.6 s, and an exchange's shortest deadline
// (5 min) 3 s, which a loaded machine's exchange with the stand-in still meets.
constexpr double kDownloadScale = 0.01;

class RepositoryTest : public clienttest::ClientTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // "https://<address>:7443/ktrepository/repository"
    std::string repositoryUrl() const;
    // A file the repository serves.
    void offer(const std::string& name, const std::string& content);
    // Answer scripts of the repository: "NAME:A,B;NAME2:C" (see reporoutes.py); clears the
    // request record.
    void script(const std::string& scripts);
    // The requests the repository route received, in order.
    std::vector<clienttest::Request> repositoryRequests() const;

    // The engine's current task (host, task id and user filled in when empty) and cancel flag.
    void setTask(InstallTask task);
    InstallTask task() const;
    void setCancel(bool cancel);

    // Caches `catalog` as "srextinv.xml", recorded as a catalog of the task's repository (as the
    // refresh before the task records it); `repository` names another one.
    void cacheCatalog(const std::string& catalog, const std::string& repository = "");

    // The package cache and a file in it.
    std::string cache(const std::string& name = "") const;

    std::string repoDir_;
    std::unique_ptr<AgentData> data_;
};

// The task data of the download entries for a local name's base name.
std::string packageData(const std::string& name);

}  // namespace installtest
