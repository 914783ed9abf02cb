// The inventory page end to end: the real ktagent reading a real snmpd, through the stand-in
// front end with both access levels and several languages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/snmpagent.h"
#include "tests/support/tempdir.h"

namespace {

using e2e::DaemonTest;
using testsupport::SnmpAgent;
using testsupport::SnmpRows;

long modified(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0
               ? static_cast<long>(st.st_mtim.tv_nsec + st.st_mtime * 1000000000L)
               : -1;
}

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
    const long stamp = modified(path);
    cgifront::Reply second = request(page("", e2e::kReadWriteRights));
    EXPECT_EQ(second.body, path);
    EXPECT_EQ(modified(path), stamp);
    // "clear" only as "true" exactly renders anew.
    request(page("clear=TRUE", e2e::kReadWriteRights));
    EXPECT_EQ(modified(path), stamp);
    EXPECT_EQ(request(page("clear=true", e2e::kReadWriteRights)).body, path);
    EXPECT_NE(modified(path), stamp);

    // The other access level renders a page of its own. A German stylesheet renders into the
    // folder "de"; a language that is not two letters gets the English page.
    EXPECT_NE(request(page("", e2e::kReadOnlyRights)).body.find("/en/u_inventory.htm"),
              std::string::npos);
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

}  // namespace
