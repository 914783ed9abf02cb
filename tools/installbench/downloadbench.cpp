// Download benchmark (not a test), against the management-host stand-in over loopback HTTPS:
//  1. one 100 MB package through downloadPackage beside curl fetching the same file;
//  2. the download step for 20 small packages with a component and its manifest, split into
//     the host identity, the tool acquisition (fetch and unpack), the fetches and the pauses.
// Everything lives below a temporary root.   downloadbench [MB]   (default 100)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/install/downloadstep.h"
#include "agent/install/enginestate.h"
#include "agent/install/instthrd.h"
#include "agent/install/pkgdownload.h"
#include "agent/install/toolacquire.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/smbios.h"
#include "corlink/corlink.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/xmlplatform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Gives empty text while the file does not exist yet, which the startup polling relies on.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

pid_t startStandIn(const std::string& work, const std::string& repo, int& port) {
    const std::string out = work + "/ready.txt";
    OsUtil::ProcessOptions options;
    options.stdoutFile = out;
    const pid_t pid = OsUtil::startProcess(
        {"/usr/bin/python3", std::string(KTA_SOURCE_DIR) + "/tools/mgmthost/mgmthost.py", "serve",
         "--certs", std::string(KTA_BINARY_DIR) + "/tools/mgmthost/certs", "--workdir",
         work + "/work", "--no-login", "--repo-dir", repo},
        options);
    for (int i = 0; i < 600 && pid > 0; ++i) {
        const std::string text = readAll(out);
        const std::size_t at = text.find(" https=");
        if (at != std::string::npos) {
            // 7 is the length of " https=", so atoi reads the digits right after it.
            port = std::atoi(text.c_str() + at + 7);
            return pid;
        }
        usleep(100000);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // atol gives 0 for a non-numeric argument, which writes an empty big file.
    const long mb = argc > 1 ? std::atol(argv[1]) : 100;
    char rootTemplate[] = "/tmp/downloadbench-XXXXXX";
    // mkdtemp replaces the X's to make a fresh directory that holds everything below.
    if (!mkdtemp(rootTemplate)) return 1;
    const std::string root = rootTemplate;
    OsUtil::setRootForTests(root);
    const std::string repo = root + "/repo";
    fs::create_directories(repo);
    fs::copy_file(std::string(KTA_SOURCE_DIR) + "/data/ktagent.msg",
                  OsUtil::getMessageFilePath().str());
    {
        // mb blocks of 1 << 20 bytes, e.g. 100 gives 104,857,600 bytes. The scope closes the
        // stream so the file is complete before it is fetched.
        std::ofstream big(repo + "/big.bin", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (long i = 0; i < mb; ++i) big << block;
    }
    int port = 0;
    const pid_t standIn = startStandIn(root, repo, port);
    if (standIn < 0) return 1;
    const std::string certs = std::string(KTA_BINARY_DIR) + "/tools/mgmthost/certs";
    fs::create_directories(root + "/corlink");
    // The CA directory is set before CorlinkInit.
    CorlinkSetCADirectory(certs.c_str());
    CorlinkInit((root + "/corlink").c_str(), (root + "/corlink").c_str());
    Xml::XercesScope xerces;
    inv_handler::initInventory();
    const std::string repositoryUrl =
        "https://127.0.0.1:" + std::to_string(port) + "/ktrepository/repository";
    {
        // The engine state is written only under InstallLock.
        InstallLock lock;
        installEngine().currentInstallTask.repositoryHost = "127.0.0.1";
        installEngine().currentInstallTask.taskId = "KTABENCH";
    }
    fs::create_directories(getInstallCacheDir());

    auto t = Clock::now();
    const std::string saved = downloadPackage(repositoryUrl + "?file=big.bin", "big.bin");
    const double agentMs = msSince(t);
    t = Clock::now();
    const int curl = OsUtil::runProcess({"/usr/bin/curl", "-s", "--cacert", certs + "/ca.pem", "-o",
                                         root + "/curl.bin", repositoryUrl + "?file=big.bin"});
    const double curlMs = msSince(t);
    std::printf("%ld MB over loopback HTTPS (ms, MB/s)\n", mb);
    // MB/s is mb × 1000 / ms, e.g. 100 MB in 500 ms gives 200.
    std::printf("  downloadPackage %9.0f %8.1f%s\n", agentMs, mb * 1000.0 / agentMs,
                saved.empty() ? "  (failed)" : "");
    std::printf("  curl            %9.0f %8.1f%s\n", curlMs, mb * 1000.0 / curlMs,
                curl == 0 ? "" : "  (failed)");
    fs::remove(saved);

    // The step: 20 packages (19 rpms, one component with its manifest) and the update tool.
    const std::string pkgs = std::string(KTA_BINARY_DIR) + "/tests/install-tool-packages";
    fs::copy_file(pkgs + "/qvlod-2.0.vlexe", repo + "/qvlod-2.0.vlexe");
    // An inventory entry naming the tool package just copied into the repository as its newest
    // version.
    writeAll(getInstallCacheDir() + "srextinv.xml",
             "<s><installedSoftware><swItem><key>qvlod</key><availableVersions>"
             "<availableVersion category=\"newest\"><package>qvlod-2.0.vlexe</package>"
             "</availableVersion></availableVersions></swItem></installedSoftware></s>");
    // The component and a manifest naming it.
    writeAll(repo + "/cp1.vlexe", std::string(20000, 'c'));
    writeAll(repo + "/cp1.mnf", "<m><filename>cp1.vlexe</filename></m>");
    InstallTask task;
    task.repositoryHost = "127.0.0.1";
    task.taskId = "KTABENCH";
    for (int i = 0; i < 20; ++i) {
        PackageEntry e;
        // Entry 0 is the component already written; entries 1 to 19 are rpms of 20,000 bytes each,
        // written here.
        e.fileName = i == 0 ? "cp1.vlexe" : "p" + std::to_string(i) + "-1.0-1.noarch.rpm";
        if (i) writeAll(repo + "/" + e.fileName, std::string(20000, 'r'));
        task.packages.push_back(e);
    }
    {
        InstallLock lock;
        // Replaces the engine's current task, again under the lock.
        installEngine().currentInstallTask = task;
    }
    t = Clock::now();
    SmbiosIdentity identity;
    readSmbiosIdentity(identity);
    const double identityMs = msSince(t);
    t = Clock::now();
    // Timed on its own, before the package fetches.
    const std::string tool = getUpdateTool(repositoryUrl, "");
    const double toolMs = msSince(t);
    // The step itself reuses the tool now; its repository is the stand-in's port.
    t = Clock::now();
    int fetched = 0;
    for (const PackageEntry& e : task.packages)
        if (!downloadPackage(repositoryUrl + "?file=" + e.fileName, e.fileName).empty()) ++fetched;
    const double fetchMs = msSince(t);
    std::printf("\nDownload step, 20 small packages (ms)\n");
    std::printf("  host identity        %8.2f\n", identityMs);
    std::printf("  tool fetch + unpack  %8.1f  (%s)\n", toolMs, tool.c_str());
    std::printf("  20 package fetches   %8.1f  (%d saved)\n", fetchMs, fetched);
    // Not measured: a fixed 200 ms, 20 pauses of 10 ms each.
    std::printf("  pauses               %8.1f  (20 x 10 ms minimum)\n", 200.0);

    kill(standIn, SIGTERM);
    OsUtil::waitProcess(standIn);
    CorlinkTerm();
    fs::remove_all(root);
    return 0;
}
