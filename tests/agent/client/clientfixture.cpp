#include "tests/agent/client/clientfixture.h"

#include <filesystem>
#include <sstream>

#include "agent/core/obelclient.h"
#include "corlink/corlink.h"
#include "foundation/clock.h"
#include "foundation/strutil.h"
#include "tests/support/scaledtime.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace clienttest {

namespace {

// The library is set up once per process; its folders live as long as the process.
class CorlinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<testsupport::TempDir>("obelclient");
        fs::create_directories(dir_->sub("cookies"));
        fs::create_directories(dir_->sub("cache"));
        CorlinkSetCADirectory(testsupport::MgmtHost::certsDir().c_str());
        CorlinkSetTimeouts(kConnectTimeoutMs, kReceiveTimeoutMs);
        CorlinkSetBodyLimits(kMaxBodyBytes, 1024, kRateWindowMs);
        CorlinkInit(dir_->sub("cookies").c_str(), dir_->sub("cache").c_str());
    }
    void TearDown() override {
        CorlinkTerm();
        dir_.reset();
    }
    static std::unique_ptr<testsupport::TempDir> dir_;
};
std::unique_ptr<testsupport::TempDir> CorlinkEnvironment::dir_;

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new CorlinkEnvironment);

// The stand-in's switches as it starts; a later value of a switch wins. The repository's routes
// answer without a session: each test chooses how the server asks for a login (the version
// method's --version-protected, /protected's deny=, the file scripts' "login"), or asks for the
// stand-in's own login with "no-login=0".
constexpr char kDefaultSwitches[] =
    "no-login=1&server-kind=2&server-version=4.0&user=admin&password=secret&login-page-status=200"
    "&status-page-status=200&status-page-hang=0&status-page-delay-ms=0&getkey-status=200"
    "&getkey-no-newline=0&repo-version=7.3.0-12&version-first-404=0&version-status=200"
    "&version-reply=ok&version-protected=&version-delay-ms=0&header-case=as-is&xml-form=compact"
    "&xml-content-type=text/xml";

}  // namespace

ScopedLimits::ScopedLimits(int receiveMs, int rateWindowMs) {
    CorlinkSetTimeouts(kConnectTimeoutMs, receiveMs);
    CorlinkSetBodyLimits(kMaxBodyBytes, 1024, rateWindowMs);
}

ScopedLimits::~ScopedLimits() {
    CorlinkSetTimeouts(kConnectTimeoutMs, kReceiveTimeoutMs);
    CorlinkSetBodyLimits(kMaxBodyBytes, 1024, kRateWindowMs);
}

PinnedLimits::PinnedLimits()
    : ScopedLimits(static_cast<int>(testsupport::kPinnedDeadlineMs),
                   static_cast<int>(testsupport::kPinnedDeadlineMs)) {}

std::string cacheDir() { return CorlinkEnvironment::dir_->sub("cache"); }

std::vector<std::string> cacheFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cacheDir())) out.push_back(e.path().string());
    return out;
}

std::string Request::header(const std::string& name) const {
    for (const auto& h : headers) {
        auto colon = h.find(':');
        if (colon != std::string::npos && stricmp(h.substr(0, colon).c_str(), name.c_str()) == 0)
            return h.substr(h.find_first_not_of(' ', colon + 1));
    }
    return "";
}

std::string Request::path() const {
    auto start = line.find(' ') + 1;
    auto end = line.find_first_of("? ", start);
    return line.substr(start, end - start);
}

std::string Request::query(const std::string& name) const {
    auto start = line.find('?');
    if (start == std::string::npos) return "";
    std::string q = line.substr(start + 1, line.rfind(' ') - start - 1);
    std::istringstream in(q);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string::npos ? "" : OsUtil::urlDecode(pair.substr(eq + 1).c_str());
    }
    return "";
}

std::vector<Request> parseRequests(const std::vector<std::string>& raw) {
    std::vector<Request> out;
    for (const auto& text : raw) {
        Request r;
        auto end = text.find("\r\n\r\n");
        std::istringstream in(text.substr(0, end));
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (first) {
                r.line = line;
                first = false;
            } else {
                r.headers.push_back(line);
            }
        }
        if (end != std::string::npos) r.body = text.substr(end + 4);
        out.push_back(r);
    }
    return out;
}

testsupport::MgmtHost& ClientTest::startHost(const std::vector<std::string>& extraArgs,
                                             const std::string& user, const std::string& password) {
    testsupport::MgmtHostOptions options;
    options.fixedPorts = true;
    options.user = user;
    options.password = password;
    options.extraArgs = {"--no-login"};
    options.extraArgs.insert(options.extraArgs.end(), extraArgs.begin(), extraArgs.end());
    host_.reset();
    fs::remove_all(root_.path() + "/mgmthost-record");  // records of an earlier stand-in
    host_ = std::make_unique<testsupport::MgmtHost>(root_.path(), options);
    return *host_;
}

void ClientTest::configure(const std::string& query) {
    {
        // The stand-in's control call is the test's own: the deadlines of a scaled time are not
        // its, and it goes through the plain port, which a certificate switch never changes.
        const double scale = OsUtil::timeScale();
        OsUtil::setTimeScaleForTests(1.0);
        ObelClientGet control;
        control.SetUrl(
            host_->httpUrl(std::string("/_config?reset=1&") + kDefaultSwitches + "&" + query));
        control.Execute();
        OsUtil::setTimeScaleForTests(scale);
        ASSERT_EQ(control.GetStatus(), 200)
            << query << " (error " << control.GetAnswerError() << ")";
    }
    for (const auto& e : fs::directory_iterator(root_.path() + "/mgmthost-record"))
        fs::remove(e.path());
}

std::string ClientTest::url(const std::string& path) const {
    return "https://" + host_->address() + ":7443" + path;
}

std::vector<Request> ClientTest::requestsTo(const std::string& path) const {
    std::vector<Request> out;
    for (const auto& r : requests())
        if (r.path() == path) out.push_back(r);
    return out;
}

std::string ClientTest::ssoKeyPath() const { return root_.under("/etc/opt/qv/sslshare/file.pem"); }

void ClientTest::installSsoKey(const std::string& certName) {
    fs::create_directories(fs::path(ssoKeyPath()).parent_path());
    fs::copy_file(testsupport::MgmtHost::certsDir() + "/" + certName, ssoKeyPath(),
                  fs::copy_options::overwrite_existing);
}

}  // namespace clienttest
