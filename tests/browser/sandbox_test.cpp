// The sandbox that `make run REPOSITORY=standin` starts (tools/sandbox/run.sh with the
// repository and SNMP stand-ins), used in a real headless browser as a newcomer would: the
// console's inventory page with the repository's offer, its help page, and an install of the
// sample package from the inventory's offer through the install wizard, which lands in the
// sandbox's own rpm database and shows in the next inventory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "tests/support/browser.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Json;

// How long the browser waits for an inventory page (an SNMP walk and a catalog on a loaded
// machine can take minutes).
constexpr int kPageWaitMs = 240000;
// How long the sandbox may take to start, at most.
constexpr int kStartWaitMs = 300000;

const char kInspect[] = R"JS((function(){
  var out={text:document.body?document.body.innerText:'',sheets:0,bordered:0,icon:0,home:''};
  document.querySelectorAll('link[rel=stylesheet]').forEach(function(l){
    try{if(l.sheet&&l.sheet.cssRules.length>0)out.sheets++;}catch(e){}});
  out.bordered=document.querySelectorAll('table[border]').length;
  var x=new XMLHttpRequest();x.open('GET','/favicon.ico',false);x.send();out.icon=x.status;
  var a=document.querySelector('a[href="/ktagent"]');if(a)out.home=a.target;
  return out;})())JS";

// The installed version the inventory page lists for the sample package ('' when not listed).
const char kSampleInstalled[] = R"JS((function(){
  var rows=document.querySelectorAll('#items tr');
  for(var i=0;i<rows.length;i++){var c=rows[i].cells;
    if(c.length>2&&c[1].textContent=='kta-sample')return c[2].textContent;}
  return '';})())JS";

class SandboxBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = std::make_unique<testsupport::TempDir>("kta-sandbox");
        profile_ = work_->sub("profile");
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            kill(-pid_, SIGKILL);
            OsUtil::waitProcess(pid_);
        }
    }

    // Starts the sandbox as `make run REPOSITORY=standin` does (as `make run` without the
    // stand-ins when `standin` is false); false when it never answers.
    bool startSandbox(bool standin = true) {
        port_ = testsupport::freeLoopbackPort(SOCK_STREAM);
        const std::string ready = work_->sub("ready");
        OsUtil::ProcessOptions options;
        options.newProcessGroup = true;
        options.stdoutFile = work_->sub("run.log");
        options.stderrFile = options.stdoutFile;
        options.environment = {
            "REPOSITORY=" + std::string(standin ? "standin" : ""), "READY_FILE=" + ready,
            "SNMP_PORT=" + std::to_string(testsupport::freeLoopbackPort(SOCK_DGRAM))};
        // The gateway waits for the agent's reply as long as the browser waits for a page: an
        // inventory of a sanitized agent on a loaded machine takes longer than its default.
        pid_ = OsUtil::startProcess(
            {testsupport::sourceDir() + "/tools/sandbox/run.sh", testsupport::binaryDir(), root(),
             std::to_string(port_), "-t", std::to_string(kPageWaitMs)},
            options);
        // Ready when run.sh says so (it lays out the sandbox and starts its peers first, which
        // takes minutes on a loaded machine); over when run.sh ended instead.
        const auto guard =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
        while (pid_ > 0 && std::chrono::steady_clock::now() < guard) {
            if (!testsupport::readFile(ready).empty()) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string root() const { return work_->sub("sandbox"); }
    std::string etc(const std::string& rel) const { return root() + "/opt/qv/ktagent/etc/" + rel; }
    // The processes the run started that still run: those whose environment names the sandbox
    // root and those of the run's process group, as "PID NAME".
    std::vector<std::string> startedProcesses(pid_t group) const {
        std::vector<std::string> found;
        const std::string mark = "QVKTAROOT=" + root();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = testsupport::readFile(entry.path() / "stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            long parent = 0, pgrp = 0;
            fields >> state >> parent >> pgrp;
            if (state == "Z") continue;
            const std::string env = testsupport::readFile(entry.path() / "environ");
            bool ours = pgrp == group;
            std::istringstream vars(env);
            for (std::string var; !ours && std::getline(vars, var, '\0');) ours = var == mark;
            if (ours)
                found.push_back(pid + " " +
                                stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
        }
        return found;
    }
    // Waits (within the guard) for run.sh to end; its wait status, or -1.
    int waitForRun() {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        while (std::chrono::steady_clock::now() < guard) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    // The bytes of a GET through the gateway, or "status N" when it is not 200.
    std::string fetch(const std::string& path) const {
        const std::string body = work_->sub("fetched");
        std::string status;
        OsUtil::runProcessOutput(
            {"/usr/bin/curl", "-s", "-o", body, "-w", "%{http_code}", base() + path}, status);
        return status == "200" ? testsupport::readFile(body) : "status " + status;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What the sandbox's own rpm database says of the sample package.
    std::string installedInSandbox() const {
        OsUtil::ProcessOptions quiet;
        quiet.stdoutFile = work_->sub("rpm.out");
        quiet.stderrFile = quiet.stdoutFile;
        OsUtil::runProcess(
            {"/usr/bin/rpm", "--root", root(), "--dbpath", "/var/lib/rpm", "-q", "kta-sample"},
            quiet);
        return testsupport::readFile(quiet.stdoutFile);
    }
    // The repository's answer as the agent cached it ("" before the first).
    std::string cachedCatalog() const {
        return testsupport::readFile(root() + "/opt/qv/ktagent/etc/sm/cache/srextinv.xml");
    }
    // Waits (within the guard) for the event of an answer cached for the sandbox with the sample
    // package installed in that version: the agent caches the repository's answer whenever it
    // comes, also after a page on a loaded machine stopped waiting for it.
    bool waitForCatalogListing(const std::string& version) const {
        const std::string item = "<key>kta-sample</key><installedVer>" + version + "<";
        const auto guard =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kPageWaitMs);
        while (cachedCatalog().find(item) == std::string::npos) {
            if (std::chrono::steady_clock::now() > guard) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return true;
    }
    // The inventory page as it lists the sample package in that version with the repository's
    // answer for the sandbox as it stands. When the answer came later than the page waited for
    // it (the page says so), the page is read again once the agent cached it (the event waited
    // for); when the page lists no such version (an SNMP walk on a loaded machine can time out),
    // it is read again as a user would with its own link.
    Json inventoryListing(testsupport::Browser& browser, const std::string& version) {
        Json inventory;
        bool clear = false;
        bool waited = false;
        for (int i = 0; i < 10; ++i) {
            if (!browser.open(base() + "/ktagent/inventory" + (clear ? "?clear=true" : ""),
                              kPageWaitMs))
                break;
            inventory = browser.evaluate(kInspect);
            const std::string text = inventory["text"].text;
            if (!waited && (text.find("still awaited") != std::string::npos ||
                            text.find("No repository answer") != std::string::npos)) {
                waited = true;
                EXPECT_TRUE(waitForCatalogListing(version)) << cachedCatalog();
                clear = false;
                continue;
            }
            if (browser.evaluate(kSampleInstalled).text == version) break;
            clear = true;
        }
        return inventory;
    }

    std::unique_ptr<testsupport::TempDir> work_;
    std::string profile_;
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST_F(SandboxBrowserTest, InventoryHelpAndAnInstallOfTheSamplePackage) {
    ASSERT_TRUE(startSandbox()) << testsupport::readFile(work_->sub("run.log"));
    testsupport::Browser browser(profile_);
    ASSERT_TRUE(browser.ok()) << browser.error();

    // The inventory: styled like the console, the sandbox's installed 0.9-1 and the
    // stand-in's offer for the sample package.
    EXPECT_NE(installedInSandbox().find("kta-sample-0.9-1"), std::string::npos)
        << installedInSandbox();
    Json inventory = inventoryListing(browser, "0.9-1");
    const std::string text = inventory["text"].text;
    EXPECT_EQ(browser.evaluate(kSampleInstalled).text, "0.9-1") << browser.error() << text;
    EXPECT_GE(inventory["sheets"].number, 1);
    EXPECT_EQ(inventory["bordered"].number, 0);
    EXPECT_EQ(inventory["icon"].number, 204);
    EXPECT_NE(text.find("Updates are available."), std::string::npos) << text;
    EXPECT_NE(text.find("kta-sample-1.0-1.noarch.rpm"), std::string::npos) << text;

    // Help leads back to the console as the whole window, not inside its own frame.
    ASSERT_TRUE(browser.open(base() + "/ktagent/help")) << browser.error();
    EXPECT_EQ(browser.evaluate(kInspect)["home"].text, "_top");

    // The wizard from the inventory's offer (its packages checked first), then the
    // confirmation's Install button. The page shows the answer cached above whether or not the
    // repository answers again in time.
    ASSERT_TRUE(browser.open(base() + "/ktagent/inventory", kPageWaitMs)) << browser.error();
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('form.install').length").number, 1);
    browser.evaluate(
        "window.__ktaOldPage=true;"
        "document.querySelector('form.install input[type=submit]').click();true");
    ASSERT_TRUE(browser.waitForNewPage()) << browser.error();
    const std::string confirmation = browser.evaluate(kInspect)["text"].text;
    EXPECT_NE(confirmation.find("Ready to install."), std::string::npos) << confirmation;
    EXPECT_NE(confirmation.find("kta-sample-1.0-1.noarch.rpm"), std::string::npos);
    browser.evaluate("window.__ktaOldPage=true;document.getElementById('install').click();true");
    ASSERT_TRUE(browser.waitForNewPage()) << browser.error();

    const auto updated = [this] {
        return installedInSandbox().find("kta-sample-1.0-1") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!updated() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(updated()) << installedInSandbox();
    EXPECT_EQ(testsupport::readFile(root() + "/opt/kta-sample/VERSION"), "1.0-1\n");

    // The next inventory lists the version the install put into the sandbox's database.
    inventoryListing(browser, "1.0-1");
    EXPECT_EQ(browser.evaluate(kSampleInstalled).text, "1.0-1") << browser.error();
    OsUtil::ProcessOptions quiet;
    quiet.stdoutFile = work_->sub("host-rpm.out");
    quiet.stderrFile = quiet.stdoutFile;
    EXPECT_NE(OsUtil::runProcess({"/usr/bin/rpm", "-q", "kta-sample"}, quiet), 0)
        << "the host's own package database was changed";
}

// The terminal of `make run REPOSITORY=standin` goes away: the hang-up reaches the run's whole
// foreground group (the agent ignores it, snmpd takes it as a reload); the run stops everything
// it started, puts the settings back as they were before it, and leaves the sandbox free for
// the next run.
TEST_F(SandboxBrowserTest, HangUpStopsWhatTheRunStartedAndPutsTheSettingsBack) {
    // Settings of the sandbox's own before the run.
    ASSERT_EQ(OsUtil::runProcess({testsupport::sourceDir() + "/tools/sandbox/layout.sh", root()}),
              0);
    OsUtil::ProcessOptions setup;
    setup.stdoutFile = work_->sub("setup.out");
    setup.environment = {"QVKTAROOT=" + root(), "QVMKPINSTALL=true",
                         "QVKTAKTRMSERVER=before.invalid", "QVKTAKTRMLOGINID=me",
                         "QVKTAKTRMLOGINPASSWD=mine"};
    ASSERT_EQ(OsUtil::runProcess({testsupport::binaryDir() + "/config-tool/ktasetup"}, setup), 0);
    const std::string before = testsupport::readFile(etc("ktagent.conf"));
    ASSERT_FALSE(before.empty());

    ASSERT_TRUE(startSandbox()) << testsupport::readFile(work_->sub("run.log"));
    const pid_t run = pid_;
    EXPECT_FALSE(testsupport::readFile(etc("ktagent.conf")) == before)
        << "the stand-in session did not change the settings";
    const std::string ca = root() + "/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem";
    EXPECT_TRUE(std::filesystem::exists(ca));
    std::string running;
    for (const std::string& p : startedProcesses(run)) running += p + "\n";
    for (const char* name : {" ktagent\n", " snmpd\n", " ktahttpgw\n", " python3\n"})
        EXPECT_NE(running.find(name), std::string::npos) << name << " in\n" << running;

    ASSERT_EQ(::kill(-run, SIGHUP), 0);
    const int status = waitForRun();
    ASSERT_NE(status, -1) << "run.sh still runs after the hang-up";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    std::vector<std::string> left = startedProcesses(run);
    for (int i = 0; i < 600 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = startedProcesses(run);
    }
    std::string leftText;
    for (const std::string& p : left) leftText += p + "\n";
    EXPECT_EQ(leftText, "") << "still running after the hang-up";
    for (const std::string& p : left) ::kill(std::stoi(p), SIGKILL);

    EXPECT_TRUE(testsupport::readFile(etc("ktagent.conf")) == before)
        << "the settings are not as before the run";
    EXPECT_FALSE(std::filesystem::exists(ca));
    EXPECT_FALSE(std::filesystem::exists(root() + "/etc/opt/qv/sslshare/file.pem"));
    EXPECT_FALSE(std::filesystem::exists(root() + "/standin/saved"));
    // Nothing holds the run's lock any more: the next run may start.
    EXPECT_EQ(OsUtil::runProcess({"/usr/bin/flock", "-n", root() + "/run.lock", "true"}), 0);
}

// The lite repository's folder as "ktrm.conf" holds it: written by the agent with XML
// references for what markup would take ("&", "<", ">"), here also for the quotes and two
// letters. `make run` hands the gateway that folder, so its downloads come through.
TEST_F(SandboxBrowserTest, RunServesTheLiteFolderThatKtrmConfNames) {
    const std::string folder = root() + "/srv/R&D <lite> 'q' \"d\" Z\xC3\xA9";
    const std::string written =
        root() + "/srv/R&amp;D &lt;lite&gt; &apos;q&apos; &quot;d&quot; &#90;&#xE9;";
    ASSERT_EQ(root().find_first_of("&<>'\""), std::string::npos);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(etc(""));
    const std::string package = std::string("lite bytes\r\n\0\xff", 14);
    testsupport::writeFile(folder + "/lite-1.0-1.noarch.rpm", package);
    testsupport::writeFile(etc("ktrm.conf"),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
                           "<settings active=\"1\">" +
                               written + "</settings></ktrmoptions>");

    ASSERT_TRUE(startSandbox(false)) << testsupport::readFile(work_->sub("run.log"));
    EXPECT_NE(testsupport::readFile(work_->sub("run.log"))
                  .find("The lite repository serves " + folder + "."),
              std::string::npos)
        << testsupport::readFile(work_->sub("run.log"));
    // Not found until the catalog monitor's first run has listed the folder.
    const std::string path =
        "/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/repository&file=lite-1.0-1.noarch.rpm";
    std::string got = fetch(path);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (got != package && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        got = fetch(path);
    }
    EXPECT_EQ(got, package);
}

}  // namespace
