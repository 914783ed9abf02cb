#include "tests/agent/install/repofixture.h"

#include <filesystem>

#include "agent/install/enginestate.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/invhandler.h"
#include "foundation/clock.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace installtest {

// The host is started before setTask on purpose: setTask fills the repository host from host_ only
// when host_ is set.
void RepositoryTest::SetUp() {
    repoDir_ = root_.path() + "/repo-files";
    fs::create_directories(repoDir_);
    startHost({"--repo-dir", repoDir_});
    data_ = std::make_unique<AgentData>();
    OsUtil::setTimeScaleForTests(kDownloadScale);
    fs::create_directories(cache());
    setTask(InstallTask());
    setCancel(false);
}

// The cancel flag and task are reset before the data is dropped, so no cancel or task of this test
// outlives it.
void RepositoryTest::TearDown() {
    setCancel(false);
    setTask(InstallTask());
    OsUtil::setTimeScaleForTests(1.0);
    data_.reset();
}

void RepositoryTest::cacheCatalog(const std::string& catalog, const std::string& repository) {
    testsupport::writeFile(cache("srextinv.xml"), catalog);
    inv_handler::CachedCatalog record;
    // An empty `repository` falls back to the current task's repositoryHost, so call this after
    // setTask when the task's own repository is meant.
    record.repository = uString(repository.empty() ? task().repositoryHost : repository);
    record.readAt = uString("2026-12-17 00:00:00");
    inv_handler::setCachedCatalog(record);
}

std::string RepositoryTest::repositoryUrl() const { return url("/ktrepository/repository"); }

void RepositoryTest::offer(const std::string& name, const std::string& content) {
    testsupport::writeFile(repoDir_ + "/" + name, content);
}

void RepositoryTest::script(const std::string& scripts) { configure("repo-script=" + scripts); }

std::vector<clienttest::Request> RepositoryTest::repositoryRequests() const {
    return requestsTo("/ktrepository/repository");
}

void RepositoryTest::setTask(InstallTask task) {
    // Only empty fields are filled. A task with its own host, id or user keeps them, while
    // InstallTask() gets host_->address(), "KTA0000000042" and "operator1".
    if (host_ && task.repositoryHost.empty()) task.repositoryHost = host_->address();
    if (task.taskId.empty()) task.taskId = "KTA0000000042";
    if (task.userName.empty()) task.userName = "operator1";
    InstallLock lock;
    installEngine().currentInstallTask = task;
}

InstallTask RepositoryTest::task() const { return getInstallTask(); }

void RepositoryTest::setCancel(bool cancel) {
    InstallLock lock;
    installEngine().cancelRequested = cancel;
}

std::string RepositoryTest::cache(const std::string& name) const {
    // No separator is added here; with the default empty name this is the cache folder itself.
    return getInstallCacheDir() + name;
}

// The name is inserted as given, with no escaping of quotes.
std::string packageData(const std::string& name) { return "<package fileName=\"" + name + "\"/>"; }

}  // namespace installtest
