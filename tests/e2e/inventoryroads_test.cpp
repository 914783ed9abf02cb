// The inventory's roads as the repository sees them, through the real ktagent with the SNMP and
// repository stand-ins (the stand-in stamps its catalog and answers a stamp it made with 304):
// the status query posts the request document alone, with no stamp, and saves neither cache
// file; the page saves both and, repeated with nothing changed, sends its page file as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <xercesc/dom/DOM.hpp>

#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "tests/e2e/hostilerepository.h"
#include "tests/support/xmldoc.h"

namespace e2e {
namespace {

using hostilerepository::HostileRepositoryTest;
using hostilerepository::kGuardMs;
using testsupport::readFile;

using testsupport::modifiedNs;

// A file as it stands: its time and its bytes.
std::pair<long, std::string> fileState(const std::string& path) {
    return {modifiedNs(path), readFile(path)};
}

// The recorded catalog POSTs: request line and body.
std::vector<std::pair<std::string, std::string>> catalogCalls(const testsupport::MgmtHost& host) {
    std::vector<std::pair<std::string, std::string>> calls;
    for (const std::string& r : host.requests()) {
        if (r.rfind("POST /ktrepository/catalog", 0) != 0) continue;
        const std::size_t body = r.find("\r\n\r\n");
        calls.push_back({r.substr(0, r.find("\r\n")),
                         body == std::string::npos ? std::string() : r.substr(body + 4)});
    }
    return calls;
}

// The element children of the posted softwareInventory, each as its name and its attributes
// ("name a=v b=v"), in order.
std::vector<std::string> postedInventory(const std::string& body) {
    testsupport::XmlDoc doc;
    std::vector<std::string> children;
    if (!doc.parse(body)) return {"(not XML)"};
    xercesc::DOMNodeList* found = doc.doc()->getElementsByTagName(u"softwareInventory");
    if (found->getLength() != 1)
        return {"(softwareInventory " + std::to_string(found->getLength())};
    const auto* inventory = static_cast<xercesc::DOMElement*>(found->item(0));
    for (xercesc::DOMElement* e = inventory->getFirstElementChild(); e;
         e = e->getNextElementSibling()) {
        std::string text = Xml::fromXmlCh(e->getTagName()).str();
        xercesc::DOMNamedNodeMap* attributes = e->getAttributes();
        for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
            text += " " + Xml::fromXmlCh(attributes->item(i)->getNodeName()).str() + "=" +
                    Xml::fromXmlCh(attributes->item(i)->getNodeValue()).str();
        children.push_back(text);
    }
    return children;
}

void saveSettings(const std::string& repository,
                  const std::vector<std::pair<std::string, std::string>>& extra) {
    SmCfg settings(nullptr);
    settings.setValue("softwareRepository", repository);
    settings.setValue("srLoginAccountName", "admin");
    settings.setValue("srLoginPassword", "secret");
    settings.setValue("usernamepassword", "yes");
    for (const char* key : {"versionsMatchSP", "mandatorySP", "referenceBundlekit"})
        settings.setValue(key, "");
    for (const auto& [key, value] : extra) settings.setValue(key, value);
    ASSERT_TRUE(settings.save()) << settings.getLastError();
}

// An offer of the agent's own item (installed 7.3.2-0) in the reference bundle "Bundle", whose
// package list names `bundlePackage`; `status` is the repository's overall status.
std::string bundleOffer(const std::string& status, const std::string& version,
                        const std::string& bundlePackage) {
    return "{\"versions\": {\"qvkta\": [{\"category\": \"bundle\", \"value\": \"" + version +
           "\", \"package\": \"qvkta-" + version + ".noarch.rpm\", \"status\": \"1\"}]}, " +
           "\"status\": \"" + status + "\", \"bundle\": {\"name\": \"Bundle\", \"packages\": [\"" +
           bundlePackage + "\"]}}";
}

TEST_F(HostileRepositoryTest, StatusQueriesPostTheRequestAloneAndSaveNothing) {
    const std::string offerFile = work_->sub("offer.json");
    testsupport::writeFile(offerFile, bundleOffer("0", "7.3.2-0", "qvkta-7.3.2-0.noarch.rpm"));
    start({{"QVKTATIMESCALE", "0.1"}});
    const std::string local = etc("sm/cache/loclinv.xml");
    const std::string extended = etc("sm/cache/srextinv.xml");

    // A page caches both files and renders its page file; the same page again (the repository
    // answers its stamp 304) sends that file as it was.
    cgifront::Reply first = request(page(), {}, kGuardMs);
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    const std::vector<std::string> pagePosted = postedInventory(catalogCalls(*host_).back().second);
    if (readFile(extended).find("stamp-1<") == std::string::npos) {
        // A loaded machine read the answer after the page's wait: the next page takes it.
        for (int i = 0; i < 2400 && readFile(extended).find("stamp-1<") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first = request(page(), {}, kGuardMs);
        ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    }
    ASSERT_NE(readFile(extended).find("stamp-1<"), std::string::npos);
    ASSERT_GE(pagePosted.size(), 3u);
    EXPECT_EQ(pagePosted.front().rfind("created utcDateTime=", 0), 0u) << pagePosted.front();
    EXPECT_EQ(pagePosted.back(), "bundle repoName=" + host_->address());
    const long firstTime = modifiedNs(first.body);
    const cgifront::Reply repeated = request(page(), {}, kGuardMs);
    EXPECT_EQ(catalogCalls(*host_).back().first,
              "POST /ktrepository/catalog?stamp=stamp-1 HTTP/1.0");
    EXPECT_EQ(repeated.body, first.body);
    EXPECT_EQ(modifiedNs(repeated.body), firstTime) << "the page was rendered again";
    // The Part's document of the same inventory: the page's without the stamp of its save and
    // without the bundle that names the repository.
    const std::vector<std::string> inventory(pagePosted.begin() + 1, pagePosted.end() - 1);

    // The repository's verdict, raised by the settings rewritten before each query; each offer
    // comes with a catalog stamp of its own. The page that follows each query shows the status
    // its own exchange adjusted alike.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string offer;
        const char* reported;  // WebAppStatus
        const char* shown;     // the status value on the page
    } cases[] = {
        {"current", {}, bundleOffer("0", "7.3.2-0", "qvkta-7.3.2-0.noarch.rpm"), "2", "0"},
        {"updates", {}, bundleOffer("1", "7.4.0-1", "qvkta-7.4.0-1.noarch.rpm"), "3", "1"},
        {"versions must match the bundle's",
         {{"versionsMatchSP", "yes"}, {"referenceBundlekit", "b.xml"}},
         bundleOffer("0", "7.4.0-1", "qvkta-7.4.0-1.noarch.rpm"),
         "4",
         "2"},
        {"the bundle is mandatory and one of its packages is not offered",
         {{"mandatorySP", "YES"}, {"referenceBundlekit", "b.xml"}},
         bundleOffer("0", "7.3.2-0", "missing-1.0-1.noarch.rpm"),
         "4",
         "2"},
        {"a status the query does not know", {}, bundleOffer("x", "7.3.2-0", "a.rpm"), "1", "x"},
        {"current again", {}, bundleOffer("0", "7.3.2-0", "qvkta-7.3.2-0.noarch.rpm"), "2", "0"},
    };
    int stamp = 1;
    cgifront::Reply shown;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        saveSettings(host_->address(), c.settings);
        testsupport::writeFile(offerFile, c.offer);
        configure("catalog-stamp=stamp-" + std::to_string(++stamp));
        const auto cachedLocal = fileState(local);
        const auto cachedExtended = fileState(extended);
        const std::size_t before = catalogCalls(*host_).size();
        EXPECT_EQ(request(status(), {}, kGuardMs).headerValue("WebAppStatus"), c.reported);
        const auto calls = catalogCalls(*host_);
        ASSERT_EQ(calls.size(), before + 1) << "one catalog call for the query";
        EXPECT_EQ(calls.back().first, "POST /ktrepository/catalog HTTP/1.0") << "no stamp";
        std::vector<std::string> expected = inventory;
        for (const auto& [key, value] : c.settings)
            if (key == "referenceBundlekit") expected.push_back("bundle fileName=" + value);
        EXPECT_EQ(postedInventory(calls.back().second), expected);
        EXPECT_EQ(fileState(local), cachedLocal) << "loclinv.xml written";
        EXPECT_EQ(fileState(extended), cachedExtended) << "srextinv.xml written";

        shown = request(page(), {}, kGuardMs);
        ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
        if (readFile(shown.body).find("still awaited") != std::string::npos) {
            // A loaded machine read the answer after the page's wait: the next page takes it.
            const std::string mark = "stamp-" + std::to_string(stamp) + "<";
            for (int i = 0; i < 2400 && readFile(extended).find(mark) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            shown = request(page(), {}, kGuardMs);
            ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
        }
        EXPECT_NE(
            readFile(shown.body).find(std::string("id=\"status\" data-value=\"") + c.shown + "\""),
            std::string::npos)
            << readFile(shown.body);
    }

    // The page again with nothing changed: the repository answers its stamp 304, and the page
    // file goes as it was.
    const long shownTime = modifiedNs(shown.body);
    const auto cachedExtended = fileState(extended);
    const cgifront::Reply again = request(page(), {}, kGuardMs);
    ASSERT_TRUE(again.prefixFlags & 1) << again.header << again.body;
    EXPECT_EQ(catalogCalls(*host_).back().first,
              "POST /ktrepository/catalog?stamp=stamp-" + std::to_string(stamp) + " HTTP/1.0");
    EXPECT_EQ(again.body, shown.body);
    EXPECT_EQ(modifiedNs(again.body), shownTime) << "the page was rendered again";
    EXPECT_EQ(fileState(extended), cachedExtended);
}

}  // namespace
}  // namespace e2e
