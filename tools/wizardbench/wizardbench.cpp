// Install wizard benchmark (not a test): the dependency pass of the selection page over a chain
// of three levels of tiny noarch rpms (app needs mid, mid needs base) against the
// management-host stand-in over loopback HTTPS and the real rpm (its database in a temporary
// root). Reports the whole page and the whole pass, then the same work part by part: the three
// downloads, the three rpm trials, the two RPMDependency requests, the selection document and
// the rendering (getnames.xsl, install.xsl); and "rpm -i --test" run by hand on the same files.
//   wizardbench [rounds]   (default 5; the packages come from tests/e2e/wizard/make_packages.sh)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/core/ecb.h"
#include "agent/core/httprequest.h"
#include "agent/core/obelclient.h"
#include "agent/handlers/installwizard.h"
#include "agent/install/enginestate.h"
#include "agent/install/instthrd.h"
#include "agent/install/pkgdownload.h"
#include "agent/inventory/invhandler.h"
#include "corlink/corlink.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"
#include "tools/cgifront/frontend.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Index 0 is the package selected in the form; the checks below expect the chain to resolve in
// this order, app, mid, then base.
const std::vector<std::string> kFiles = {"app-1.0-1.noarch.rpm", "mid-1.0-1.noarch.rpm",
                                         "base-1.0-1.noarch.rpm"};

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates any existing file at `path`.
void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The median of a round's figures.
double median(std::vector<double> v) {
    // Takes the vector by value, so sorting does not reorder the caller's figures; an empty vector
    // gives 0, otherwise index size/2.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

pid_t startStandIn(const std::string& root, const std::string& repo, const std::string& table,
                   std::string& address) {
    const std::string out = root + "/ready.txt";
    OsUtil::ProcessOptions options;
    options.stdoutFile = out;
    const pid_t pid = OsUtil::startProcess(
        {"/usr/bin/python3", std::string(KTA_SOURCE_DIR) + "/tools/mgmthost/mgmthost.py", "serve",
         "--certs", std::string(KTA_BINARY_DIR) + "/tools/mgmthost/certs", "--workdir",
         root + "/standin", "--fixed-ports", "--repo-dir", repo, "--dep-table", table},
        options);
    for (int i = 0; i < 600 && pid > 0; ++i) {
        const std::string text = readAll(out);
        const std::size_t at = text.find("address=");
        if (at != std::string::npos) {
            address = text.substr(at + 8, text.find(' ', at) - at - 8);
            return pid;
        }
        usleep(100000);
    }
    return -1;
}

// A selection-page request of the form, as the front end would send it.
smartPtr<CgiObel::HttpRequest, 0> formRequest(const std::string& body) {
    // Fills in the variables the front end would set: CONTENT_LENGTH comes from the body's size,
    // and the rights header matches the one the agent is sent elsewhere.
    cgifront::Request r;
    r.vars = {{"REQUEST_METHOD", "POST"},
              {"SCRIPT_URL", "/ktagent/install"},
              {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
              {"CONTENT_LENGTH", std::to_string(body.size())},
              {"HTTP_ktagent_Prop", "READ_ONLY:10;OPER_READ_WRITE:11"}};
    r.data = {body};
    return CgiObel::HttpRequest::Create(cgifront::requestDocument(r));
}

std::string freshFolder(const std::string& name) {
    // Ends in a slash, so callers append file names directly, as in dir + "rpmdep.out".
    const std::string dir = getInstallCacheDir() + name + "/";
    // Removed and made again, so each round starts from an empty folder.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Files come before --replacefiles. searchPath lets "rpm" resolve through PATH, which main points
// at the wrapper under the root. workingDir lets the bare file names resolve in `dir`, and stdout
// and stderr share one file.
int runRpm(const std::vector<std::string>& files, const std::string& dir, const std::string& out) {
    std::vector<std::string> argv = {"rpm", "-i", "--test"};
    argv.insert(argv.end(), files.begin(), files.end());
    argv.push_back("--replacefiles");
    OsUtil::ProcessOptions options;
    options.searchPath = true;
    options.workingDir = dir;
    options.stdoutFile = out;
    options.stderrFile = out;
    return OsUtil::runProcess(argv, options);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string packages = std::string(KTA_BINARY_DIR) + "/tests/wizard-packages";
    // The build script runs only when the first package is missing; the check of its exit status
    // is skipped when the packages already exist.
    if (!fs::exists(packages + "/" + kFiles[0]) &&
        OsUtil::runProcess({"/bin/sh",
                            std::string(KTA_SOURCE_DIR) + "/tests/e2e/wizard/make_packages.sh",
                            packages}) != 0) {
        std::fprintf(stderr, "wizardbench: the test packages could not be built\n");
        return 1;
    }
    char rootTemplate[] = "/tmp/wizardbench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in rootTemplate in place, so the buffer then holds the real
    // folder name.
    if (!mkdtemp(rootTemplate)) return 1;
    const std::string root = rootTemplate;
    OsUtil::setRootForTests(root);
    // Names are appended to this directly, as in etc + "sm", for the stylesheets copied below and
    // read in the rendering step.
    const std::string etc = OsUtil::getEtcDir().str();
    fs::copy_file(std::string(KTA_SOURCE_DIR) + "/data/ktagent.msg",
                  OsUtil::getMessageFilePath().str());
    fs::copy(std::string(KTA_SOURCE_DIR) + "/data/sm", etc + "sm", fs::copy_options::recursive);
    fs::copy_file(std::string(KTA_SOURCE_DIR) + "/data/identity.xsl", etc + "sm/xsl/identity.xsl");
    fs::create_directories(getInstallCacheDir());
    writeAll(root + "/table.json",
             "{\"libmid\": \"mid-1.0-1.noarch.rpm\", \"libbase\": \"base-1.0-1.noarch.rpm\"}");

    // rpm with its database (and any install) under the root, first on the search path.
    fs::create_directories(root + "/bin");
    // The wrapper adds --root and --dbpath to every rpm call, so the trials read and write only
    // the database under the temporary root; "$@" passes on the caller's arguments.
    writeAll(root + "/bin/rpm", "#!/bin/sh\nexec /usr/bin/rpm --root '" + root +
                                    "' --dbpath /var/lib/rpm --force-debian \"$@\"\n");
    // owner_all sets read, write and execute for the owner only, which is enough for the script to
    // be run.
    fs::permissions(root + "/bin/rpm", fs::perms::owner_all);
    // Creates the empty database before any trial reads it.
    OsUtil::runProcess({"/usr/bin/rpm", "--root", root, "--dbpath", "/var/lib/rpm", "--initdb"});
    // Prepended, so runRpm and the shell commands below both find the wrapper before the real rpm.
    setenv("PATH", (root + "/bin:" + getenv("PATH")).c_str(), 1);

    std::string address;
    const pid_t standIn = startStandIn(root, packages, root + "/table.json", address);
    if (standIn < 0) return 1;
    const std::string certs = std::string(KTA_BINARY_DIR) + "/tools/mgmthost/certs";
    fs::create_directories(root + "/corlink");
    CorlinkSetCADirectory(certs.c_str());
    CorlinkInit((root + "/corlink").c_str(), (root + "/corlink").c_str());
    // Lives until main returns, covering every XSLT transform in the loop.
    Xml::XalanScope xalan;
    inv_handler::initInventory();
    ktLog::Instance();
    {
        // Scoped so the repository address is saved, and the settings object destroyed, before any
        // handler runs.
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", address);
        settings.save();
    }
    {
        // The lock is held only while the shared install task is written.
        InstallLock lock;
        installEngine().currentInstallTask.repositoryHost = address;
        installEngine().currentInstallTask.taskId = "KTABENCH";
    }

    std::vector<double> page, pass, downloads, trials, requests, document, rendering, byHand,
        byHandAll;
    bool chainOk = true;
    // Selects only the app package and asks for its minimum dependencies.
    const std::string body =
        "taskId=B&displayName=Bench&packageList=" + kFiles[0] + "&Min_Dependency=true";
    for (int round = 0; round < rounds; ++round) {
        // The whole page as the agent serves it.
        {
            smartPtr<CgiObel::HttpRequest, 0> request = formRequest(body);
            CEcb ecb(&request->controlBlock());
            POSTUIInstallHandler handler(&ecb);
            const auto t = Clock::now();
            handler.Handle();
            page.push_back(msSince(t));
            // The base package's name in the page shows the pass got through all three levels.
            chainOk = chainOk && request->GetResponseBody().find(kFiles[2]) != std::string::npos;
        }
        // The pass alone, then the same work part by part.
        smartPtr<CgiObel::HttpRequest, 0> request = formRequest(body);
        CEcb ecb(&request->controlBlock());
        POSTUIInstallHandler handler(&ecb);
        const std::string dir = freshFolder("benchpass");
        // A fresh folder given to the handler, so the files the pass leaves can be read back once
        // it ends.
        handler.SetPassFolder(dir);
        auto t = Clock::now();
        handler.CheckDependencies(kFiles[0], false);
        pass.push_back(msSince(t));
        // The request the pass sent, reused below as the body of the two direct dependency
        // requests.
        const std::string requestCopy = readAll(dir + "rpmdep.out");
        // One selection entry is expected:
        // "app-1.0-1.noarch.rpm;mid-1.0-1.noarch.rpm;;base-1.0-1.noarch.rpm;".
        chainOk =
            chainOk && handler.SelectionList().size() == 1 &&
            handler.SelectionList()[0] == kFiles[0] + ";" + kFiles[1] + ";;" + kFiles[2] + ";";
        t = Clock::now();
        // Writes inputforgetnames.xml into the pass folder, which the rendering step reads next.
        handler.WriteSelectionDocument();
        document.push_back(msSince(t));

        t = Clock::now();
        XSLTTransform names;
        names.setStylesheet(uString(etc + "sm/xsl/getnames.xsl"));
        std::ofstream between(dir + "inputforinstallparse.xml", std::ios::binary);
        names.applyTransform(dir + "inputforgetnames.xml", &between);
        // Closing flushes the first transform's output, so install.xsl reads the complete
        // intermediate file.
        between.close();
        XSLTTransform confirm;
        confirm.setStylesheet(uString(etc + "sm/xsl/install.xsl"));
        std::ostringstream html;
        confirm.applyTransform(dir + "inputforinstallparse.xml", &html);
        rendering.push_back(msSince(t));

        // The trials run in `parts`, so the downloads below must land there.
        const std::string parts = freshFolder("benchparts");
        t = Clock::now();
        for (const std::string& f : kFiles)
            downloadPackage("https://" + address + ":7443/ktrepository/repository?file=" + f,
                            "benchparts/" + f);
        downloads.push_back(msSince(t));
        t = Clock::now();
        // Three trials of 1, 2 and 3 files, one per level of the chain; their exit statuses are
        // not checked, and only the time is kept.
        runRpm({kFiles[0]}, parts, parts + "t1.txt");
        runRpm({kFiles[0], kFiles[1]}, parts, parts + "t2.txt");
        runRpm(kFiles, parts, parts + "t3.txt");
        trials.push_back(msSince(t));
        t = Clock::now();
        // The two dependency requests; each must be answered with status 200.
        for (int i = 0; i < 2; ++i) {
            ObelClientPost post;
            post.SetUrl("https://" + address + ":7443/ktrepository/catalog?dependency=true");
            post.SetBody(requestCopy);
            post.Execute();
            chainOk = chainOk && post.GetStatus() == 200;
        }
        requests.push_back(msSince(t));

        // By hand: the final trial alone, and the three trials as plain commands.
        t = Clock::now();
        // All three files together in one trial; it must exit 0 for the chain to count as
        // resolved.
        chainOk = chainOk &&
                  OsUtil::runProcess({"/bin/sh", "-c",
                                      "cd '" + parts + "' && rpm -i --test " + kFiles[0] + " " +
                                          kFiles[1] + " " + kFiles[2] + " >/dev/null 2>&1"}) == 0;
        byHand.push_back(msSince(t));
        t = Clock::now();
        // $f is unquoted, so the shell splits each quoted list into words and rpm gets 1, then 2,
        // then 3 files; the exit status is ignored.
        OsUtil::runProcess({"/bin/sh", "-c",
                            "cd '" + parts + "'; for f in '" + kFiles[0] + "' '" + kFiles[0] + " " +
                                kFiles[1] + "' '" + kFiles[0] + " " + kFiles[1] + " " + kFiles[2] +
                                "'; do rpm -i --test $f >/dev/null 2>&1; done"});
        byHandAll.push_back(msSince(t));
        // Both folders are removed, so the next round starts from nothing.
        fs::remove_all(dir);
        fs::remove_all(parts);
    }

    std::printf(
        "Install wizard, dependency pass over app -> mid -> base (%d rounds, median ms)%s\n",
        rounds, chainOk ? "" : "  (THE CHAIN DID NOT RESOLVE AS EXPECTED)");
    std::printf("  selection page, whole          %8.1f\n", median(page));
    std::printf("  dependency pass (3 levels)     %8.1f\n", median(pass));
    std::printf("  parts measured one by one:\n");
    std::printf("    3 downloads                  %8.1f\n", median(downloads));
    std::printf("    3 rpm trials                 %8.1f\n", median(trials));
    std::printf("    2 RPMDependency requests     %8.1f\n", median(requests));
    std::printf("    selection document           %8.2f\n", median(document));
    std::printf("    rendering (2 stylesheets)    %8.1f\n", median(rendering));
    std::printf("  by hand: rpm -i --test (3 files, once)   %8.1f\n", median(byHand));
    std::printf("  by hand: the same 3 trials as commands   %8.1f\n", median(byHandAll));

    kill(standIn, SIGTERM);
    OsUtil::waitProcess(standIn);
    CorlinkTerm();
    fs::remove_all(root);
    // 2 marks a chain that did not resolve, kept apart from the 1 returned when setup fails.
    return chainOk ? 0 : 2;
}
