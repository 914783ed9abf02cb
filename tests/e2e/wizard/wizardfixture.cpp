#include "tests/e2e/wizard/wizardfixture.h"

#include <sys/stat.h>

#include <filesystem>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"

namespace fs = std::filesystem;

namespace wizardtest {

namespace {

// Requirement -> the package that provides it; libnowhere is offered by nobody, libring is
// answered with a package that does not provide it.
const char kTable[] =
    "{\"libmid\": \"mid-1.0-1.noarch.rpm\", \"libbase\": \"base-1.0-1.noarch.rpm\", "
    "\"libring\": \"dud-1.0-1.noarch.rpm\"}";

}  // namespace

std::string packagesDir() { return testsupport::binaryDir() + "/tests/wizard-packages"; }

// Every entry that holds both the task tag and the message tag is counted, in log order. An entry
// without a CDATA data block still adds an empty string, so the size checks in the tests count
// entries, not data.
std::vector<std::string> entryData(const std::string& log, const std::string& task, int msgId) {
    std::vector<std::string> found;
    const std::string taskTag = "<taskid>" + task + "</taskid>";
    const std::string msgTag = "<msgid>" + std::to_string(msgId) + "</msgid>";
    for (std::size_t at = log.find("<entry "); at != std::string::npos;
         at = log.find("<entry ", at + 1)) {
        // If "</entry>" is missing, find gives npos and substr takes the rest of the log.
        const std::string entry = log.substr(at, log.find("</entry>", at) - at);
        if (entry.find(taskTag) == std::string::npos || entry.find(msgTag) == std::string::npos)
            continue;
        const std::string open = "<data><![CDATA[";
        const std::size_t data = entry.find(open);
        found.push_back(data == std::string::npos
                            ? std::string()
                            : entry.substr(data + open.size(),
                                           entry.find("]]></data>", data) - data - open.size()));
    }
    return found;
}

// Only letters, digits, '.', '-' and '_' pass unchanged. Every other byte becomes %XY in
// upper-case hex, and a space becomes %20 rather than '+'. For example, "we&ird #1%.rpm" becomes
// "we%26ird%20%231%25.rpm".
std::string formValue(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string field(const std::string& page, const std::string& name) {
    // The match needs name immediately followed by value with one space between. A field written
    // with other attributes in between reads as "-".
    const std::string tag = "name=\"" + name + "\" value=\"";
    const std::size_t at = page.find(tag);
    if (at == std::string::npos) return "-";
    const std::size_t start = at + tag.size();
    return page.substr(start, page.find('"', start) - start);
}

WizardTest::WizardTest() {
    work_ = std::make_unique<testsupport::TempDir>("kta-wizard");
    repoDir_ = work_->sub("repository");
    fs::create_directories(repoDir_);
    for (const auto& entry : fs::directory_iterator(packagesDir()))
        fs::copy_file(entry.path(), repoDir_ + "/" + entry.path().filename().string());
    // A name that only arrives intact when its query value is percent-encoded.
    fs::copy_file(repoDir_ + "/dud-1.0-1.noarch.rpm", repoDir_ + "/we&ird #1%.rpm");
    testsupport::writeFile(work_->sub("table.json"), kTable);
    testsupport::writeFile(offerPath(), "{}");

    const std::string root = root_.path();
    const std::string bin = root + "/wizbin";
    fs::create_directories(bin);
    // The wrapper appends its arguments ("$*") as one line to rpm-calls and then execs the real
    // rpm. That call is forced into the test root and its database, so no install reaches the host
    // system.
    testsupport::writeFile(bin + "/rpm", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + root +
                                             "/rpm-calls'\nexec /usr/bin/rpm --root '" + root +
                                             "' --dbpath /var/lib/rpm --force-debian \"$@\"\n");
    ::chmod((bin + "/rpm").c_str(), 0755);
    OsUtil::runProcess({"/usr/bin/rpm", "--root", root, "--dbpath", "/var/lib/rpm", "--initdb"});
    // solo-2.0 counts as installed: solo-1.0 is older, clash conflicts with it.
    OsUtil::runProcess(
        {bin + "/rpm", "-i", "--justdb", "--nodeps", packagesDir() + "/solo-2.0-1.noarch.rpm"});
    // Removing rpm-calls here means rpmCalls() shows only the calls the agent makes.
    fs::remove(root + "/rpm-calls");
    testsupport::writeFile(
        root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
        testsupport::readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
    // The repository asks for a login: without an account the agent signs on with the host key.
    testsupport::writeFile(root_.under("/etc/opt/qv/sslshare/file.pem"),
                           testsupport::readFile(testsupport::MgmtHost::certsDir() + "/sso.key"));
}

WizardTest::~WizardTest() {
    if (pid_ > 0) stop();
    host_.reset();
}

void WizardTest::startAll(const e2e::Vars& env) {
    testsupport::MgmtHostOptions options;
    options.fixedPorts = true;
    options.extraArgs = {"--repo-dir",      repoDir_,   "--dep-table", work_->sub("table.json"),
                         "--catalog-offer", offerPath()};
    host_ = std::make_unique<testsupport::MgmtHost>(work_->sub("host"), options);
    {
        // The scope makes sure the settings are saved, and save is asserted, before the agent
        // starts and reads them.
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host_->address());
        settings.setValue("referenceBundlekit", "Bundle<1>.xml");
        ASSERT_TRUE(settings.save()) << settings.getLastError();
    }
    // Pauses and waits on the stand-in scaled down, but no connect, receive or exchange deadline
    // below 10 s: a login's 2.4 s (two minutes scaled) failed on a machine at load 60.
    e2e::Vars all = {{"PATH", root_.path() + "/wizbin:" + ::getenv("PATH")},
                     {"QVKTATIMESCALE", "0.02"},
                     {"QVKTAPEERWAITFLOOR", "10000"}};
    for (const auto& v : env) all.push_back(v);
    ASSERT_NO_FATAL_FAILURE(start(all));
}

void WizardTest::configure(const std::string& query) {
    std::string out;
    OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_config?" + query)}, out);
    ASSERT_EQ(out, "ok");
    // This discards the requests received so far, so the test's next received() shows only traffic
    // after the switch change.
    received();
}

cgifront::Reply WizardTest::select(const std::string& packageList, const std::string& moreForm,
                                   bool check, int timeoutMs) {
    // The task id is always FORM1. The package list is url-encoded, so commas and odd names arrive
    // intact.
    std::string body = "taskId=FORM1&displayName=Wizard&packageList=" + formValue(packageList);
    if (check) body += "&Min_Dependency=true";
    body += moreForm;
    e2e::Vars vars = e2e::postVars("/ktagent/install", "application/x-www-form-urlencoded", body);
    vars.push_back({"HTTP_QVWRX_USER", "alice"});
    return request(vars, {body}, timeoutMs);
}

std::vector<Received> WizardTest::received() {
    std::vector<Received> out;
    const std::vector<std::string> all = host_->requests();
    for (std::size_t i = seen_; i < all.size(); ++i) {
        const std::string& raw = all[i];
        // A request without a blank line gets an empty body, and its headers are the whole raw
        // text.
        const std::size_t head = raw.find("\r\n\r\n");
        const std::string headers = raw.substr(0, head);
        // session is true when the headers carry either cookie name, whether as a login or as a
        // sign-on.
        out.push_back({raw.substr(0, raw.find("\r\n")),
                       head == std::string::npos ? "" : raw.substr(head + 4),
                       headers.find("Daltrix-ZAPQ=sess") != std::string::npos ||
                           headers.find("Daltrix-ZAPQ=sso") != std::string::npos});
    }
    seen_ = all.size();
    return out;
}

std::vector<std::string> WizardTest::passFolders() const {
    std::vector<std::string> out;
    // Only entries whose names begin with "depcheck" are counted as pass folders. All other cache
    // entries are ignored.
    for (const auto& entry : fs::directory_iterator(etc("sm/cache")))
        if (entry.path().filename().string().rfind("depcheck", 0) == 0)
            out.push_back(entry.path().filename().string());
    return out;
}

std::string WizardTest::rpmCalls() const {
    return testsupport::readFile(root_.path() + "/rpm-calls");
}

}  // namespace wizardtest
