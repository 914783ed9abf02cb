// The inventory page end to end: the real ktagent reading a real snmpd, through the stand-in
// front end with both access levels and several languages.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/snmpagent.h"
#include "tests/support/tempdir.h"

namespace {

using e2e::DaemonTest;
using testsupport::SnmpAgent;
using testsupport::SnmpRows;

using testsupport::modifiedNs;

e2e::Vars page(const std::string& query, const std::string& rights,
               const std::string& language = "en-US") {
    e2e::Vars v = e2e::getVars("/ktagent/inventory", query, rights);
    v.push_back({"HTTP_ACCEPT_LANGUAGE", language});
    return v;
}

TEST_F(DaemonTest, InventoryPageIsRenderedOnceAndWaitsWhileNoneCanBeRead) {
    SnmpAgent::port();  // the daemon inherits the test port
    SnmpRows rows = SnmpRows::typical();
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    start();

    cgifront::Reply first = request(page("", e2e::kReadWriteRights));
    ASSERT_EQ(first.headerValue("Content-Type"), "text/html") << first.header;
    ASSERT_TRUE(first.prefixFlags & 1) << "the page goes as a file";
    const std::string path = first.body;
    EXPECT_NE(path.find("/sm/cache/en/a_inventory.htm"), std::string::npos) << path;
    const std::string html = testsupport::readFile(path);
    EXPECT_NE(html.find("<td class=\"key\">qvkta</td>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"key\">rom.a</td>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<td class=\"key\">hpdriver</td>"), std::string::npos);  // status 3
    EXPECT_EQ(html.find("<td class=\"key\">net-snmp</td>"), std::string::npos);
    EXPECT_NE(html.find("System ROM: <span id=\"rom\">rom.a</span>"), std::string::npos);

    // The same request again: the same file, not rendered again.
    const long stamp = modifiedNs(path);
    cgifront::Reply second = request(page("", e2e::kReadWriteRights));
    EXPECT_EQ(second.body, path);
    EXPECT_EQ(modifiedNs(path), stamp);
    // "clear" only as "true" exactly renders anew.
    request(page("clear=TRUE", e2e::kReadWriteRights));
    EXPECT_EQ(modifiedNs(path), stamp);
    EXPECT_EQ(request(page("clear=true", e2e::kReadWriteRights)).body, path);
    EXPECT_NE(modifiedNs(path), stamp);

    // The other access level renders a page of its own, without the operator's link; back at
    // the first level its page is rendered again, with the link. A German stylesheet renders into
    // the folder "de"; a language that is not two letters gets the English page.
    const char kOperatorLink[] = "<a href=\"inventory?clear=true\">";
    EXPECT_NE(html.find(kOperatorLink), std::string::npos);
    const std::string reader = request(page("", e2e::kReadOnlyRights)).body;
    EXPECT_NE(reader.find("/en/u_inventory.htm"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(reader).find(kOperatorLink), std::string::npos);
    EXPECT_NE(testsupport::readFile(reader).find("<td class=\"key\">qvkta</td>"),
              std::string::npos);
    const long renderedAt = modifiedNs(path);
    EXPECT_EQ(request(page("", e2e::kReadWriteRights)).body, path);
    EXPECT_NE(modifiedNs(path), renderedAt);
    EXPECT_NE(testsupport::readFile(path).find(kOperatorLink), std::string::npos);
    EXPECT_EQ(request(page("", e2e::kReadOnlyRights)).body, reader);
    EXPECT_EQ(testsupport::readFile(reader).find(kOperatorLink), std::string::npos);
    testsupport::writeFile(etc("sm/xsl.de/inventory.xsl"),
                           testsupport::readFile(etc("sm/xsl/inventory.xsl")));
    EXPECT_NE(request(page("", e2e::kReadOnlyRights, "de-DE")).body.find("/de/u_inventory.htm"),
              std::string::npos);
    EXPECT_NE(request(page("", e2e::kReadOnlyRights, "..")).body.find("/en/u_inventory.htm"),
              std::string::npos);

    // Probe readings that differ: no inventory. Six wait pages counting down, then 101.
    rows.probeStep = 1;
    agent.serve(rows);
    std::string query;
    for (int expected = 6; expected >= 1; --expected) {
        cgifront::Reply wait = request(page(query, e2e::kReadOnlyRights));
        const std::string redirect = "retry=" + std::to_string(expected);
        EXPECT_NE(wait.body.find(redirect), std::string::npos) << expected << wait.body;
        query = "legacyuri=/ktagent/inventory&" + redirect;
    }
    const std::size_t before = logText().find("<msgid>101</msgid>");
    cgifront::Reply last = request(page(query, e2e::kReadOnlyRights));
    EXPECT_EQ(last.body.find("retry="), std::string::npos);
    EXPECT_EQ(before, std::string::npos);
    EXPECT_NE(logText().find("<msgid>101</msgid>"), std::string::npos);
    for (const char* retry : {"retry=0", "retry=-3", "retry=x"}) {
        SCOPED_TRACE(retry);
        EXPECT_EQ(request(page(retry, e2e::kReadOnlyRights)).body.find("retry="),
                  std::string::npos);
    }
}

// Names in a folder that start with prefix.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A page reply is whole when the file it names (or its inline body) is a complete document.
bool wholePage(const cgifront::Reply& reply) {
    const std::string text =
        (reply.prefixFlags & 1) ? testsupport::readFile(reply.body) : reply.body;
    return text.find("<html") != std::string::npos && text.find("</html>") != std::string::npos;
}

TEST_F(DaemonTest, InventoryPageThatCannotBeRenderedKeepsTheEarlierPage) {
    SnmpAgent::port();
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    start();

    cgifront::Reply first = request(page("", e2e::kReadWriteRights));
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    const std::string path = first.body;
    const std::string before = testsupport::readFile(path);
    ASSERT_NE(before.find("</html>"), std::string::npos);

    // A stylesheet that is no document: message 971, the earlier page untouched, no leftovers.
    testsupport::writeFile(etc("sm/xsl/inventory.xsl"), "<xsl:stylesheet version=\"1.0\"");
    cgifront::Reply failed = request(page("clear=true", e2e::kReadWriteRights));
    EXPECT_FALSE(failed.prefixFlags & 1) << failed.body;
    EXPECT_NE(failed.body.find("The page could not be generated."), std::string::npos)
        << failed.body;
    EXPECT_EQ(testsupport::readFile(path), before);
    const std::string dir = path.substr(0, path.rfind('/'));
    EXPECT_TRUE(namesStartingWith(dir, "a_inventory.htm.").empty());

    // The failure is not remembered as a rendering: the next request tries again.
    cgifront::Reply again = request(page("", e2e::kReadWriteRights));
    EXPECT_NE(again.body.find("The page could not be generated."), std::string::npos) << again.body;
}

TEST_F(DaemonTest, InventoryRequestsFromSeveralThreadsEachGetAWholePage) {
    SnmpAgent::port();
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    start();

    // Both access levels, plain requests and clears, all at once.
    constexpr int kThreads = 6;
    constexpr int kRounds = 2;
    constexpr int kReplyWaitMs = 240000;
    std::vector<std::vector<cgifront::Reply>> replies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t, &replies] {
            const char* rights = t % 2 ? e2e::kReadOnlyRights : e2e::kReadWriteRights;
            const char* query = t % 3 == 0 ? "clear=true" : "";
            // Every refresh holds the inventory lock through its one-second probe pause, so the
            // last request waits for all the others.
            for (int r = 0; r < kRounds; ++r)
                replies[t].push_back(request(page(query, rights), {}, kReplyWaitMs));
        });
    for (std::thread& t : threads) t.join();

    for (int t = 0; t < kThreads; ++t)
        for (const cgifront::Reply& reply : replies[t]) {
            SCOPED_TRACE(t);
            EXPECT_TRUE(reply.prefixFlags & 1) << reply.header << reply.body;
            EXPECT_TRUE(wholePage(reply)) << reply.body;
            EXPECT_NE(reply.body.find(t % 2 ? "/u_inventory.htm" : "/a_inventory.htm"),
                      std::string::npos)
                << reply.body;
        }
    const std::string dir = etc("sm/cache/en");
    EXPECT_TRUE(namesStartingWith(dir, "a_inventory.htm.").empty());
    EXPECT_TRUE(namesStartingWith(dir, "u_inventory.htm.").empty());
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(DaemonTest, BusyRepositoryIsLoggedOnEverySecondRendering) {
    SnmpAgent::port();
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    testsupport::TempDir work("kta-e2e-busy");
    const std::string offer = work.sub("offer.json");
    testsupport::writeFile(offer, "{\"busy\": true}");
    testsupport::MgmtHostOptions options;
    options.fixedPorts = true;
    options.extraArgs = {"--catalog-offer", offer};
    testsupport::MgmtHost host(work.path(), options);
    testsupport::writeFile(
        root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
        testsupport::readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host.address());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        settings.setValue("usernamepassword", "yes");
        ASSERT_TRUE(settings.save()) << settings.getLastError();
    }
    start();

    // The first rendering shows the note and logs 66; the cached repeat renders nothing; the
    // next rendering logs nothing; the one after it logs again.
    const struct {
        const char* query;
        std::size_t busyEvents;
    } steps[] = {{"", 1}, {"", 1}, {"clear=true", 1}, {"clear=true", 2}};
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string("query \"") + s.query + "\"");
        cgifront::Reply reply = request(page(s.query, e2e::kReadWriteRights));
        ASSERT_TRUE(reply.prefixFlags & 1) << reply.header << reply.body;
        EXPECT_NE(testsupport::readFile(reply.body).find("id=\"busy\""), std::string::npos);
        EXPECT_EQ(count(logText(), "<msgid>66</msgid>"), s.busyEvents);
    }
}

TEST_F(DaemonTest, InventoryDocumentIsRenderedWithoutBytesBeforeItsFirstTag) {
    SnmpAgent::port();
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    start();
    cgifront::Reply first = request(page("", e2e::kReadWriteRights));
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;

    // Leading bytes that run over more than one block of the scan, before an unchanged content.
    const std::string document = etc("sm/cache/loclinv.xml");
    const std::string clean = testsupport::readFile(document);
    ASSERT_EQ(clean.find('<'), 0u);
    std::string junk;
    while (junk.size() < 2500) junk += "leading bytes\n";
    testsupport::writeFile(document, junk + clean);

    cgifront::Reply again = request(page("clear=true", e2e::kReadWriteRights));
    ASSERT_TRUE(again.prefixFlags & 1) << again.header << again.body;
    EXPECT_EQ(testsupport::readFile(document), clean);
    EXPECT_NE(testsupport::readFile(again.body).find("<td class=\"key\">qvkta</td>"),
              std::string::npos);
    EXPECT_EQ(modifiedNs(etc("sm/cache/temp_srextinv.xml")), -1);
}

TEST_F(DaemonTest, InventoryPageFailingBeforeItsReplyAnswersWithTheInternalError) {
    // A folder where the inventory lock's file belongs: the page's first lock fails.
    std::filesystem::create_directories(
        root_.under("/var/spool/daltrix/ktagent/lock/InvHandlerLock"));
    start();
    cgifront::Reply reply = request(page("", e2e::kReadWriteRights));
    EXPECT_NE(reply.header.find("Status: 500"), std::string::npos) << reply.header;
    EXPECT_NE(reply.body.find("An internal error occurred."), std::string::npos) << reply.body;
    // The report of the failure, then the reply's own entry.
    EXPECT_EQ(count(logText(), "<msgid>706</msgid>"), 2u);
}

}  // namespace
