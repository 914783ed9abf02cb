// The frame page, the navigation header and the help redirect.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/hostinfo.h"
#include "tests/agent/handlers/pagefixture.h"
#include "tests/support/tempdir.h"

namespace {

using dispatchtest::Reply;

class NavTest : public pagetest::PageTest {};

// The frame page must be byte-identical on both paths. The probe run then shows the "lang"
// parameter. It defaults to "en", and "de-DE,en;q=0.5" gives "de", the primary tag of the first
// language.
TEST_F(NavTest, FramePageIsTheSameOnBothPaths) {
    const Reply frame = get("/ktagent");
    const Reply cgi = get("/cgi-bin/ktagent/cgi");
    EXPECT_EQ(frame.status(), "200 OK");
    EXPECT_NE(frame.header.find("Content-type: text/html"), std::string::npos);
    EXPECT_NE(frame.header.find("Expires: Tue, 01 Aug 2000 12:00:00 GMT"), std::string::npos);
    EXPECT_NE(frame.body.find("<frame name=\"navheader\" src=\"/ktagent/navheader\">"),
              std::string::npos)
        << frame.body;
    EXPECT_EQ(frame.body, cgi.body);

    probe("dtxFrame.xsl", {"lang"});
    EXPECT_EQ(get("/ktagent").body, "lang=en|root=framePage|entries=0");
    EXPECT_EQ(get("/ktagent", "", {{"HTTP_ACCEPT_LANGUAGE", "de-DE,en;q=0.5"}}).body,
              "lang=de|root=framePage|entries=0");
}

// userlevel is passed through as sent. Only "3" and "4" set operator to true: "04" and "" both
// give false.
TEST_F(NavTest, HeaderParametersFollowTheUserLevel) {
    probe("dtxnav.xsl", {"lang", "machine", "operator", "userlevel", "ktrlinks"});
    const std::string host = OsUtil::getHostName().str();
    struct Case {
        const char* level;  // nullptr: the variable is not sent
        std::string expected;
    };
    const Case cases[] = {
        {"4", "operator=true|userlevel=4"},  {"3", "operator=true|userlevel=3"},
        {"2", "operator=false|userlevel=2"}, {"04", "operator=false|userlevel=04"},
        {"", "operator=false|userlevel="},
    };
    for (const Case& c : cases) {
        const Reply r = get("/ktagent/navheader", "", {{"HTTP_USERLEVEL", c.level}});
        EXPECT_EQ(r.body, "lang=en|machine=" + host + "|" + c.expected +
                              "|ktrlinks=-|root=navigation|entries=0")
            << c.level;
    }

    // Setting QVKTRMLITE, even to an empty value, makes ktrlinks "true". It is removed straight
    // after, so later requests in the test do not see it.
    OsUtil::setChildVariable("QVKTRMLITE", "");
    EXPECT_NE(get("/ktagent/navheader").body.find("ktrlinks=true|"), std::string::npos);
    OsUtil::removeChildVariable("QVKTRMLITE");
}

TEST_F(NavTest, HeaderShowsLinksByLevel) {
    // No HTTP_USERLEVEL is given, so get() sends 4. The admin links appear and no repository link
    // does.
    const std::string admin = get("/ktagent/navheader").body;
    EXPECT_NE(admin.find("href=\"/ktagent/clrlogwiz\""), std::string::npos) << admin;
    EXPECT_NE(admin.find("href=\"/ktagent/configui\""), std::string::npos);
    EXPECT_EQ(admin.find("/ktrepository/"), std::string::npos);

    const std::string reader = get("/ktagent/navheader", "", {{"HTTP_USERLEVEL", "1"}}).body;
    EXPECT_NE(reader.find("href=\"/ktagent/log\""), std::string::npos);
    EXPECT_EQ(reader.find("configui"), std::string::npos);
    EXPECT_EQ(reader.find("clrlogwiz"), std::string::npos);
}

// A broken frame stylesheet still gives a page, one naming message 971. A broken nav.xml gives a
// 500 reply naming message 706.
TEST_F(NavTest, BrokenResourcesGiveErrorPages) {
    installResource("xsl", "dtxFrame.xsl", "<not a stylesheet");
    EXPECT_NE(get("/ktagent").body.find("Message 971"), std::string::npos);
    installResource("xml", "nav.xml", "<navigation>");
    const Reply broken = get("/ktagent/navheader");
    EXPECT_EQ(broken.status(), "500 Internal Server Error");
    EXPECT_NE(broken.body.find("Message 706"), std::string::npos) << broken.body;
}

class HelpTest : public pagetest::PageTest {};

// "fr" has no folder of its own, so it falls back to help.en. The folder "help.f\" is found, and
// its backslash is written as "/" in Location. With help.en removed, the folder without a language
// is used. With that removed too, the reply is 500 with no Location.
TEST_F(HelpTest, RedirectsToTheStartPageInTheRequestLanguage) {
    const std::string sm = etc("sm/");
    testsupport::writeFile(sm + "help.de/Start.htm", "de");
    testsupport::writeFile(sm + "help.en/Start.htm", "en");
    testsupport::writeFile(sm + "help.f\\/Start.htm", "backslash");
    struct Case {
        const char* language;
        const char* location;
    };
    const Case cases[] = {
        {"de-DE,en;q=0.5", "/ktagent/help.de/Start.htm"},
        {"fr", "/ktagent/help.en/Start.htm"},
        {"f\\", "/ktagent/help.f//Start.htm"},
    };
    for (const Case& c : cases) {
        const Reply r = get("/ktagent/help", "", {{"HTTP_ACCEPT_LANGUAGE", c.language}});
        EXPECT_EQ(r.status(), "307 Temporary Redirect") << c.language;
        EXPECT_NE(r.header.find(std::string("Location: ") + c.location + "\r\n"), std::string::npos)
            << r.header;
        EXPECT_EQ(r.body, "");
    }
    // Only the installed folder without a language.
    std::filesystem::remove_all(sm + "help.en");
    EXPECT_NE(get("/ktagent/help", "", {{"HTTP_ACCEPT_LANGUAGE", "fr"}})
                  .header.find("Location: /ktagent/help/Start.htm\r\n"),
              std::string::npos);
    std::filesystem::remove_all(sm + "help");
    const Reply none = get("/ktagent/help", "", {{"HTTP_ACCEPT_LANGUAGE", "fr"}});
    EXPECT_EQ(none.status(), "500 Internal Server Error");
    EXPECT_EQ(none.header.find("Location"), std::string::npos);
}

}  // namespace
