// The extended inventory against the management-host stand-in over TLS: the request it records,
// the answers and failures, the cache and the not-modified reuse.
#include "agent/inventory/extendedinventory.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/inventory/catalogexchange.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localinventory.h"
#include "agent/inventory/oskey.h"
#include "foundation/clock.h"
#include "foundation/domwriter.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xpath.h"
#include "tests/agent/inventory/corlinkenv.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/agent/inventory/repo/extendedinventoryfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

// The host name of this program: the machine's, or a failure while a test asks for one.
std::atomic<bool> hostNameFails{false};

extern "C" int gethostname(char* name, size_t length) {
    struct utsname u;
    if (hostNameFails || uname(&u) != 0) {
        errno = EPERM;
        return -1;
    }
    if (std::strlen(u.nodename) >= length) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(name, u.nodename);
    return 0;
}

namespace {

using extendedinventorytest::ExtendedInventory;
using extendedinventorytest::kLocal;

constexpr int kConnectMs = invtest::CorlinkEnvironment::kConnectMs;
constexpr int kReceiveMs = invtest::CorlinkEnvironment::kReceiveMs;

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new invtest::CorlinkEnvironment);

// A deadline past any exchange's end: the request takes the exchange's outcome, read answer
// included, whatever the machine's load.
inv_handler::Deadline untilTheExchangeEnds() {
    return std::chrono::steady_clock::now() + std::chrono::hours(1);
}

// The body of the recorded request to `path`, or "" (the last one when several).
std::string bodyOf(const std::vector<std::string>& requests, const std::string& path,
                   std::string* line = nullptr) {
    std::string body;
    for (const std::string& r : requests) {
        if (r.compare(0, 5 + path.size(), "POST " + path) != 0) continue;
        body = r.substr(r.find("\r\n\r\n") + 4);
        if (line) *line = r.substr(0, r.find("\r\n"));
    }
    return body;
}

TEST_F(ExtendedInventory, RequestAnswerCacheAndReuse) {
    settings({{"versionsMatchSP", "YES"},
              {"mandatorySP", "true"},
              {"referenceBundlekit", "bundle-a.xml"}});
    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    std::int32_t code = 0;
    bool notModified = false;
    xercesc::DOMDocument* extended = inv_handler::getExtendedInventoryDOM(
        local_.doc(), served.handler(), cfg, &code, &notModified);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(notModified);

    std::string line;
    const std::string body = bodyOf(host_->requests(), "/ktrepository/catalog", &line);
    EXPECT_EQ(line, "POST /ktrepository/catalog HTTP/1.0");  // nothing cached yet: no stamp
    const std::string expected =
        "<method name=\"SRExtendSoftwareInventory\" type=\"call\"><input>"
        "<exact_match value=\"yes\"/><mandatory_support_pack value=\"no\"/>"
        "<snmp_failed value=\"no\"/>"
        "<osname value=\"Red Hat Enterprise Linux 4 (x86)\"/><Model_Number value=\"\"/>"
        "<ktanme value=\"" +
        OsUtil::getHostName().str().substr(0, 79) +
        "\"/><environment><division value=\"6\"/><operating_system value=\"1116\"/>"
        "</environment>" +
        std::string(kLocal).substr(0, std::string(kLocal).size() - 20) +
        "<bundle fileName=\"bundle-a.xml\"/></softwareInventory></input></method>";
    EXPECT_EQ(body, expected);
    // The caller's document keeps no bundle.
    EXPECT_EQ(local_.doc()->getElementsByTagName(u"bundle")->getLength(), 0u);

    // The answer: the posted copy with the repository's additions.
    EXPECT_EQ(getXPathValue(extended, "/softwareInventory/ktrm_catalog_timestamp", uString(), "/"),
              "stamp-1");
    EXPECT_TRUE(inv_handler::cacheExtendedInventory(extended, host_->address(), served.handler()));
    EXPECT_EQ(inv_handler::getInventoryCacheStamps().catalogStamp.str(), "stamp-1");
    EXPECT_EQ(inv_handler::getCurrentInventoryPath().str(),
              inv_handler::getExtendedCachePath().str());
    const std::string cached = testsupport::readFile(inv_handler::getExtendedCachePath().str());
    EXPECT_NE(cached.find("<ktrm_catalog_timestamp>stamp-1</ktrm_catalog_timestamp>"),
              std::string::npos);

    // The same host again: the stamp goes along and the 304 reuses the cached file.
    invtest::ServedRequest second;
    notModified = false;
    xercesc::DOMDocument* reused = inv_handler::getExtendedInventoryDOM(
        local_.doc(), second.handler(), cfg, &code, &notModified);
    ASSERT_NE(reused, nullptr);
    EXPECT_TRUE(notModified);
    bodyOf(host_->requests(), "/ktrepository/catalog", &line);
    EXPECT_EQ(line, "POST /ktrepository/catalog?stamp=stamp-1 HTTP/1.0");
    std::ostringstream text;
    DomWriter writer(&text);
    ASSERT_TRUE(writer.Write(reused, u"UTF-8"));
    EXPECT_EQ(text.str(), cached);

    // A stamp kept for another host is not sent.
    inv_handler::setInventoryCacheStamps({uString("10.9.8.7"), uString("stamp-1")});
    invtest::ServedRequest third;
    notModified = false;
    ASSERT_NE(inv_handler::getExtendedInventoryDOM(local_.doc(), third.handler(), cfg, &code,
                                                   &notModified),
              nullptr);
    EXPECT_FALSE(notModified);
    bodyOf(host_->requests(), "/ktrepository/catalog", &line);
    EXPECT_EQ(line, "POST /ktrepository/catalog HTTP/1.0");

    // No event holds the repository password.
    EXPECT_EQ(testsupport::readFile(OsUtil::getLogFilePath().str()).find("secret"),
              std::string::npos);
}

TEST_F(ExtendedInventory, HostNameThatCannotBeReadIsSentEmpty) {
    ASSERT_FALSE(OsUtil::getHostName().isEmpty());  // kept by the foundation before the failure
    settings();
    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    hostNameFails = true;
    xercesc::DOMDocument* extended =
        inv_handler::getExtendedInventoryDOM(local_.doc(), served.handler(), cfg, nullptr, nullptr);
    hostNameFails = false;
    ASSERT_NE(extended, nullptr);
    const std::string body = bodyOf(host_->requests(), "/ktrepository/catalog");
    EXPECT_NE(body.find("<ktanme value=\"\"/>"), std::string::npos) << body;
}

TEST_F(ExtendedInventory, TextKeyIsSplitIntoItsFields) {
    setenv("QVKTAUNITYOSKEY", "red.hat.enterprise.linux.x86;6;0;", 1);
    resetOsKeyForTests();
    settings();
    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    ASSERT_NE(
        inv_handler::getExtendedInventoryDOM(local_.doc(), served.handler(), cfg, nullptr, nullptr),
        nullptr);
    const std::string body = bodyOf(host_->requests(), "/ktrepository/catalog");
    EXPECT_NE(body.find("<osname value=\"\"/>"), std::string::npos);
    // The DOM writer puts attributes in name order.
    EXPECT_NE(body.find("<operating_system><supported_operating_system edition=\"\" major=\"6\" "
                        "minor=\"0\" platform=\"red.hat.enterprise.linux.x86\" sr=\"oem\"/>"
                        "</operating_system>"),
              std::string::npos)
        << body;
}

// The answer as servers may write it: one line with "<x/>", indented, any header case, a charset
// in its content type. Each reads the same.
TEST_F(ExtendedInventory, AnswerInEveryFormReadsAlike) {
    testsupport::writeFile(offerPath_,
                           "{\"versions\": {\"qvkta\": [{\"category\": \"bundle\", \"value\": "
                           "\"7.4.0-1\", \"package\": \"qvkta-7.4.0-1.rpm\", \"status\": \"1\"}]}, "
                           "\"status\": \"1\", \"notEqual\": true}");
    settings();
    const char* const forms[] = {
        "xml-form=compact",
        "xml-form=tight&xml-content-type=Text/XML;+Charset=UTF-8",
        "xml-form=indented&header-case=lower&xml-content-type=application/xml;+charset=utf-8",
        "xml-form=indented&header-case=upper",
    };
    const std::string item = "/softwareInventory/installedSoftware/swItemList/swItem";
    const std::string offer = item + "/availableVersions/availableVersion";
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        configure(form);
        inv_handler::setInventoryCacheStamps({uString("10.9.8.7"), uString("stamp-1")});
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        std::int32_t code = 0;
        xercesc::DOMDocument* extended = inv_handler::getExtendedInventoryDOM(
            local_.doc(), served.handler(), cfg, &code, nullptr);
        ASSERT_NE(extended, nullptr);
        EXPECT_EQ(code, 0);
        const auto value = [extended](const std::string& path) {
            return getXPathValue(extended, path, uString(), "/");
        };
        EXPECT_EQ(value(item + "/key"), "qvkta");
        EXPECT_EQ(value(offer + "/@value"), "7.4.0-1");
        EXPECT_EQ(value(offer + "/package"), "qvkta-7.4.0-1.rpm");
        EXPECT_EQ(value(offer + "/status/@value"), "1");
        EXPECT_EQ(value("/softwareInventory/installedSoftware/status/@not_equal_status"), "yes");
        EXPECT_EQ(value("/softwareInventory/ktrm_catalog_timestamp"), "stamp-1");
    }
}

// An offered version equal to the installed one (7.3.2-0) is current: no update is left.
TEST_F(ExtendedInventory, OfferOfTheInstalledVersionIsCurrent) {
    const auto version = [](const char* value) {
        return std::string("{\"category\": \"software\", \"value\": \"") + value +
               "\", \"package\": \"qvkta-" + value + ".rpm\", \"status\": \"1\"}";
    };
    struct Case {
        const char* what;
        std::string versions;
        std::vector<std::string> statuses;  // of the offered versions, in order
        const char* overall;
    };
    const std::vector<Case> cases = {
        {"the installed version only", version("7.3.2-0"), {"0"}, "0"},
        {"a newer one beside it", version("7.3.2-0") + ", " + version("7.4.0-1"), {"0", "1"}, "1"},
        {"a newer one only", version("7.4.0-1"), {"1"}, "1"},
    };
    settings();
    const std::string offer =
        "/softwareInventory/installedSoftware/swItemList/swItem/availableVersions/availableVersion";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::writeFile(
            offerPath_, "{\"versions\": {\"qvkta\": [" + c.versions + "]}, \"status\": \"1\"}");
        inv_handler::setInventoryCacheStamps({uString(), uString()});
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        std::int32_t code = 0;
        xercesc::DOMDocument* extended = inv_handler::getExtendedInventoryDOM(
            local_.doc(), served.handler(), cfg, &code, nullptr);
        ASSERT_NE(extended, nullptr);
        EXPECT_EQ(code, 0);
        const auto value = [extended](const std::string& path) {
            return getXPathValue(extended, path, uString(), "/");
        };
        for (std::size_t i = 0; i < c.statuses.size(); ++i)
            EXPECT_EQ(value(offer + "[" + std::to_string(i + 1) + "]/status/@value"),
                      c.statuses[i]);
        EXPECT_EQ(value("/softwareInventory/installedSoftware/status/@value"), c.overall);
    }
}

TEST_F(ExtendedInventory, FailuresGiveTheirCodesAndEvents) {
    struct Case {
        const char* what;
        std::string switches;
        std::vector<std::pair<std::string, std::string>> extra;
        bool withCodePointer;
        std::int32_t code;          // after the call, starting from 0
        std::vector<int> messages;  // events written, in order
        // The certificate login's key file: a file of the stand-in's folder, "" for none.
        std::string keyFile = "sso-pub.pem";  // no private key
        // How the last event's data begins, when it is a refused answer's.
        std::string reason = "";
    };
    const std::vector<std::pair<std::string, std::string>> noAccount = {{"usernamepassword", "no"}};
    const std::vector<Case> cases = {
        // A repository that asks for no login.
        {"version call answered 500", "no-login=1&version-status=500", {}, true, 5, {103}},
        {"account refused for another name",
         "server-kind=1&version-protected=401",
         {{"srLoginAccountName", "guest"}, {"srLoginPassword", "wrong"}},
         true,
         9,
         {103}},
        {"certificate login without a private key, with a code pointer",
         "version-protected=401",
         {{"usernamepassword", "no"}},
         true,
         0,
         {2013, 103}},
        {"the same without a code pointer",
         "version-protected=401",
         {{"usernamepassword", "no"}},
         false,
         0,
         {103}},
        {"status page not answering",
         "status-page-status=500&version-protected=401",
         {},
         true,
         6,
         {103}},
        {"account login without a name",
         "version-protected=401",
         {{"srLoginAccountName", ""}},
         true,
         7,
         {103}},
        {"account of a known name refused at a server of kind 1",
         "server-kind=1&version-protected=401",
         {{"srLoginAccountName", "operator"}, {"srLoginPassword", "wrong"}},
         true,
         8,
         {103}},
        {"login refused at a server of kind 2",
         "version-protected=401",
         {{"srLoginPassword", "wrong"}},
         true,
         10,
         {103}},
        {"logged in, the call still failing on its last path",
         "version-first-404=1&version-protected=401&version-status=500",
         {},
         true,
         11,
         {103}},
        {"no key file", "version-protected=401", noAccount, true, 0, {2011, 103}, ""},
        {"key too small to sign with",
         "version-protected=401",
         noAccount,
         true,
         0,
         {2014, 103},
         "sso-small.key"},
        {"no key handed out",
         "getkey-status=500&version-protected=401",
         noAccount,
         true,
         0,
         {2015, 103},
         "sso.key"},
        {"catalog answered 500", "catalog-answer=500", {}, true, 0, {103}},
        {"answer without output", "catalog-answer=nooutput", {}, true, 0, {103}},
        {"malformed answer", "catalog-answer=malformed", {}, true, 0, {703}},
        {"answer nested too deep", "catalog-answer=deep", {}, true, 0, {703}},
        {"deep answer in UTF-16", "catalog-answer=deep-utf16", {}, true, 0, {703}},
        {"deep answer behind a declaration-like PI", "catalog-answer=deep-pi", {}, true, 0, {703}},
        {"deep answer in EBCDIC, padded declaration",
         "catalog-answer=deep-padded",
         {},
         true,
         0,
         {703}},
        {"answer of expanding entities", "catalog-answer=laughs", {}, true, 0, {703}},
        // A megabyte declared once and repeated 999 times, within the count of expansions: a
        // gigabyte of characters once expanded, in text, in one attribute value, in defaults.
        {"answer of a large entity", "catalog-answer=big-entity", {}, true, 0, {703}},
        {"large entity in an attribute value",
         "catalog-answer=big-entity-attribute",
         {},
         true,
         0,
         {703}},
        {"answer of a large attribute default", "catalog-answer=big-default", {}, true, 0, {703}},
        {"answer with 80,000 attributes", "catalog-answer=attributes", {}, true, 0, {703}},
        // Answers the client does not take whole are not read at all.
        {"answer cut short",
         "catalog-answer=cut-body",
         {},
         true,
         0,
         {103},
         "sso-pub.pem",
         "HTTP_STATUS: 200, answer cut short<br/>Content-Length: "},
        {"answer behind a length that wraps 32 bits",
         "catalog-answer=long-length",
         {},
         true,
         0,
         {103},
         "sso-pub.pem",
         "HTTP_STATUS: 200, answer too large<br/>"},
        {"answer with a NUL in a header line",
         "catalog-answer=nul-header",
         {},
         true,
         0,
         {103},
         "sso-pub.pem",
         "HTTP_STATUS: 200, answer malformed<br/>"},
        {"flood of Location lines",
         "catalog-answer=location-flood",
         {},
         true,
         0,
         {103},
         "sso-pub.pem",
         "HTTP_STATUS: 302, answer too large<br/>"},
        // An answer taken whole gives its headers alone.
        {"catalog answered 503",
         "catalog-answer=503",
         {},
         true,
         0,
         {103},
         "sso-pub.pem",
         "Content-Length: "},
    };
    const std::string defaults =
        "reset=1&no-login=0&server-kind=2&version-status=200&version-protected=&"
        "catalog-answer=ok&status-page-status=200&getkey-status=200&version-first-404=0&";
    const std::string keyPath = root_.under("/etc/opt/qv/sslshare/file.pem");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(keyPath);
        if (!c.keyFile.empty())
            testsupport::writeFile(
                keyPath,
                testsupport::readFile(testsupport::MgmtHost::certsDir() + "/" + c.keyFile));
        configure(defaults + c.switches);
        settings(c.extra);
        const std::size_t before = loggedEvents().size();
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        std::int32_t code = 0;
        // Waits for the exchange's end, reading included, however loaded the machine.
        EXPECT_EQ(inv_handler::getExtendedInventoryDOM(
                      local_.doc(), served.handler(), cfg, c.withCodePointer ? &code : nullptr,
                      nullptr, inv_handler::ExtensionRequest(untilTheExchangeEnds())),
                  nullptr);
        EXPECT_EQ(code, c.code);
        const std::vector<invtest::LoggedEvent> events = loggedEvents();
        std::vector<int> ids;
        for (std::size_t i = before; i < events.size(); ++i)
            // Not the client's own entries, nor the silent host agents' event 102.
            if (events[i].msgId > 0 && events[i].msgId != 102) ids.push_back(events[i].msgId);
        EXPECT_EQ(ids, c.messages);
        if (!ids.empty() && ids.back() == 103) {
            EXPECT_EQ(events.back().userId, "alice");
            EXPECT_EQ(events.back().data.find("answer; path"), std::string::npos);
            if (!c.reason.empty()) {
                EXPECT_EQ(events.back().data.rfind(c.reason, 0), 0u) << events.back().data;
            }
        }
        if (!ids.empty() && ids.back() == 703) {
            EXPECT_NE(events.back().data.find("SAX Exception!<br/>Line:"), std::string::npos);
        }
    }
    EXPECT_FALSE(OsUtil::isFile(inv_handler::getExtendedCachePath()));

    // The next answer is read as ever.
    configure(defaults);
    settings();
    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    EXPECT_NE(
        inv_handler::getExtendedInventoryDOM(local_.doc(), served.handler(), cfg, nullptr, nullptr),
        nullptr);
}

TEST_F(ExtendedInventory, NoRepositoryAsksNothing) {
    invtest::writeSettings({{"softwareRepository", ""}});
    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    std::int32_t code = 0;
    EXPECT_EQ(
        inv_handler::getExtendedInventoryDOM(local_.doc(), served.handler(), cfg, &code, nullptr),
        nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(host_->requests().empty());
    EXPECT_TRUE(loggedEvents().empty());
}

// A repository that never answers: the request waits without holding the inventory lock, a
// request whose deadline has come starts no exchange while one is under way and leaves first,
// and the exchange ends at the client's receive time-out, saying so.
TEST_F(ExtendedInventory, SilentRepositoryHoldsNoLock) {
    settings();
    configure("catalog-answer=silent");
    std::atomic<bool> returned{false};
    std::thread request([&] {
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        EXPECT_EQ(inv_handler::getExtendedInventoryDOM(
                      local_.doc(), served.handler(), cfg, nullptr, nullptr,
                      inv_handler::ExtensionRequest(std::chrono::steady_clock::now() +
                                                    std::chrono::hours(1))),
                  nullptr);
        returned = true;
    });
    // A guard: the catalog is posted as soon as the version call is done.
    for (int i = 0; i < 6000 && bodyOf(host_->requests(), "/ktrepository/catalog").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(bodyOf(host_->requests(), "/ktrepository/catalog").empty());
    {
        // The exchange lasts until the client's receive time-out: the lock is free long before.
        InventoryLock lock;
        EXPECT_FALSE(returned) << "the lock was held until the exchange ended";
    }
    // A request whose deadline has come starts no exchange while one is under way, gives the
    // repository half a wait (5 s) and leaves, the exchange going on.
    {
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        EXPECT_EQ(inv_handler::getExtendedInventoryDOM(
                      local_.doc(), served.handler(), cfg, nullptr, nullptr,
                      inv_handler::ExtensionRequest(std::chrono::steady_clock::now())),
                  nullptr);
    }
    request.join();
    inv_handler::catalogExchanges().drain();
    int posts = 0;
    for (const std::string& r : host_->requests())
        posts += r.rfind("POST /ktrepository/catalog", 0) == 0;
    EXPECT_EQ(posts, 1);
    const std::vector<invtest::LoggedEvent> failures = loggedEvents(103);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].data, "The repository did not answer within 10 s; its exchange goes on.");
    EXPECT_EQ(failures[1].data.rfind("HTTP_STATUS: none, answer too slow", 0), 0u)
        << failures[1].data;
}

// An answer that comes after its request stopped waiting is read all the same, on its exchange's
// thread: cached with its stamps, and taken by the next request through a not-modified answer.
TEST_F(ExtendedInventory, AnAnswerAfterTheWaitIsCachedForTheNextRequest) {
    settings();
    // Held past the half wait (5 s) that a request whose deadline has come still gives.
    testsupport::writeFile(offerPath_, "{\"status\": \"1\", \"delayMs\": 7000}");
    const std::string cache = inv_handler::getExtendedCachePath().str();
    {
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        inv_handler::MissingAnswer missing;
        EXPECT_EQ(inv_handler::askRepository(
                      local_.doc(), served.handler(), cfg, nullptr,
                      inv_handler::ExtensionRequest(std::chrono::steady_clock::now()), &missing),
                  nullptr);
        EXPECT_TRUE(missing.late);
    }
    EXPECT_FALSE(OsUtil::isFile(cache));
    inv_handler::catalogExchanges().drain();
    ASSERT_TRUE(OsUtil::isFile(cache));
    EXPECT_NE(testsupport::readFile(cache).find("<status value=\"1\"/>"), std::string::npos);
    EXPECT_EQ(inv_handler::getInventoryCacheStamps().repositoryName.str(), host_->address());
    EXPECT_EQ(inv_handler::getInventoryCacheStamps().catalogStamp.str(), "stamp-1");
    const inv_handler::CachedCatalog cached = inv_handler::getCachedCatalog();
    EXPECT_EQ(cached.repository.str(), host_->address());
    EXPECT_EQ(cached.status, "1");
    EXPECT_EQ(cached.readAt.str().size(), 19u) << cached.readAt.str();
    // The request's own event; the late answer, read whole, adds none.
    const std::vector<invtest::LoggedEvent> failures = loggedEvents(103);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].data, "The repository did not answer within 10 s; its exchange goes on.");

    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    bool notModified = false;
    xercesc::DOMDocument* extended = inv_handler::getExtendedInventoryDOM(
        local_.doc(), served.handler(), cfg, nullptr, &notModified);
    ASSERT_NE(extended, nullptr);
    EXPECT_TRUE(notModified);
    EXPECT_EQ(getXPathValue(extended, "/softwareInventory/installedSoftware/status/@value",
                            uString(), "/"),
              "1");
    std::string line;
    bodyOf(host_->requests(), "/ktrepository/catalog", &line);
    EXPECT_EQ(line, "POST /ktrepository/catalog?stamp=stamp-1 HTTP/1.0");
}

// The stand-in at 127.0.0.1:7443 with a certificate for "localhost", so that one repository can
// be named in two letter cases. Test programs of every build tree that want this port take one
// file lock for it.
class ExtendedInventoryByName : public ExtendedInventory {
protected:
    ExtendedInventoryByName()
        : lockFd_(::open("/tmp/kta-localhost-7443.lock", O_RDWR | O_CREAT, 0666)) {
        if (lockFd_ >= 0)
            while (::flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~ExtendedInventoryByName() override {
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    std::vector<std::string> hostArgs() const override {
        return {"--address", "127.0.0.1", "--cert-name", "localhost"};
    }

    int lockFd_;
};

TEST_F(ExtendedInventoryByName, StampGoesToTheSameHostInAnyLetterCase) {
    const std::vector<std::pair<std::string, std::string>> login = {{"srLoginAccountName", "admin"},
                                                                    {"srLoginPassword", "secret"},
                                                                    {"usernamepassword", "yes"}};
    auto repository = [&](const std::string& name) {
        std::vector<std::pair<std::string, std::string>> values = login;
        values.push_back({"softwareRepository", name});
        invtest::writeSettings(values);
    };
    repository("localhost");
    {
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        xercesc::DOMDocument* extended = inv_handler::getExtendedInventoryDOM(
            local_.doc(), served.handler(), cfg, nullptr, nullptr);
        ASSERT_NE(extended, nullptr);
        ASSERT_TRUE(
            inv_handler::cacheExtendedInventory(extended, uString("localhost"), served.handler()));
    }
    repository("LOCALHOST");
    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    bool notModified = false;
    ASSERT_NE(inv_handler::getExtendedInventoryDOM(local_.doc(), served.handler(), cfg, nullptr,
                                                   &notModified),
              nullptr);
    EXPECT_TRUE(notModified);
    std::string line;
    bodyOf(host_->requests(), "/ktrepository/catalog", &line);
    EXPECT_EQ(line, "POST /ktrepository/catalog?stamp=stamp-1 HTTP/1.0");
    EXPECT_EQ(inv_handler::getCurrentInventoryPath().str(),
              inv_handler::getExtendedCachePath().str());
}

}  // namespace
