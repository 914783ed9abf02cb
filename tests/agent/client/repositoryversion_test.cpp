// The repository version call against the stand-in's version method at both paths.
#include "agent/core/repositoryversion.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent/core/clientconstants.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/xmlplatform.h"
#include "tests/agent/client/clientfixture.h"

using clienttest::ClientTest;

namespace {

// Every case expects exactly one request to this path before any to the second, so its count shows
// how many attempts the call made on the first path.
constexpr char kFirstPath[] = "/cgi-bin/ktrepository/cgi";
// Requests reach this path only after the first path has failed, so a count of zero here means the
// call ended on the first path.
constexpr char kSecondPath[] = "/ktrepository";

class RepositoryVersionTest : public ClientTest {
protected:
    void SetUp() override {
        startHost();
        settings_.set("softwareRepository", host_->address());
        settings_.set("usernamepassword", "yes");
    }
    // From the cases below: 2 means the version came from the first path, 1 from the second, and 0
    // means failure, in which case text_ holds the last answer's header text.
    int call() { return getRepositoryVersion(loginState_, text_, settings_); }

    Xml::XercesScope xerces_;
    SmCfg::Settings settings_;
    // These start at values no call leaves, 99 and "stale", so each test shows that the call
    // overwrote both.
    std::int32_t loginState_ = 99;
    uString text_ = "stale";
};

}  // namespace

// Checks the one request byte for byte, except the task id, which depends on the time and is
// checked by its shape.
TEST_F(RepositoryVersionTest, CallEnvelopeIsExact) {
    ASSERT_EQ(call(), 2);
    EXPECT_EQ(text_.str(), "7.3.0-12");
    EXPECT_EQ(loginState_, obel::kLoginNotTried);
    auto rs = requests();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].line, "POST /cgi-bin/ktrepository/cgi HTTP/1.0");
    EXPECT_EQ(rs[0].header("Content-Type"), "text/xml");
    EXPECT_EQ(rs[0].header("Content-Length"), std::to_string(rs[0].body.size()));
    const std::string start =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><method version=\"1.0\" name=\"SRGetVersion\" "
        "type=\"call\">  <caller name=\"" +
        OsUtil::getHostName().str() + "\" taskid=\"";
    const std::string end = "\"/></method>";
    const std::string& body = rs[0].body;
    ASSERT_GT(body.size(), start.size() + end.size());
    EXPECT_EQ(body.substr(0, start.size()), start);
    EXPECT_EQ(body.substr(body.size() - end.size()), end);
    // The task id is the time in format 0, months counted from 00.
    const std::string taskId = body.substr(start.size(), body.size() - start.size() - end.size());
    EXPECT_TRUE(std::regex_match(taskId, std::regex(R"(\d{4}-(0\d|1[01])-\d\d \d\d:\d\d:\d\d)")))
        << taskId;
    // The envelope builder, given a host name and task id directly, returns the whole document,
    // which can then be compared at once; note the two spaces before the caller element.
    EXPECT_EQ(RepositoryVersionCall("h", "t"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><method version=\"1.0\" "
              "name=\"SRGetVersion\" type=\"call\">  <caller name=\"h\" taskid=\"t\"/></method>");
}

// The expected counts in each row are those of a single call, because configure is called first
// for every case.
TEST_F(RepositoryVersionTest, ResultsByPathAndReply) {
    struct Case {
        const char* switches;
        int result;
        const char* version;
        std::size_t firstPathCalls, secondPathCalls;
    } cases[] = {
        {"repo-version=8.0.1", 2, "8.0.1", 1, 0},
        {"version-first-404=1", 1, "7.3.0-12", 1, 1},
        {"version-reply=malformed", 2, "", 1, 0},
        {"version-reply=deep", 2, "", 1, 0},  // nested deeper than any answer may be
        {"version-reply=noversion", 2, "", 1, 0},
        {"version-reply=longcut", 2, "", 1, 0},  // cut at 2047 bytes inside the document
        {"version-reply=longtail", 2, "7.3.0-12", 1, 0},
        // The forms servers write: one line or indented, any header case, a charset.
        {"xml-form=tight&xml-content-type=Text/XML;+Charset=UTF-8", 2, "7.3.0-12", 1, 0},
        {"xml-form=indented&header-case=lower&xml-content-type=application/xml;+charset=utf-8", 2,
         "7.3.0-12", 1, 0},
        {"header-case=upper&version-first-404=1", 1, "7.3.0-12", 1, 1},
    };
    // Each row is traced by its switches, so a failure names the configuration that produced it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        configure(c.switches);
        EXPECT_EQ(call(), c.result);
        EXPECT_EQ(text_.str(), c.version);
        EXPECT_EQ(requestsTo(kFirstPath).size(), c.firstPathCalls);
        EXPECT_EQ(requestsTo(kSecondPath).size(), c.secondPathCalls);
    }
}

// Both paths answer 500, so the call tries them in order and text_ keeps the second answer's
// headers as "Name: value\r\n" lines.
TEST_F(RepositoryVersionTest, FailureGivesTheLastHeaders) {
    configure("version-status=500");
    EXPECT_EQ(call(), 0);
    EXPECT_NE(text_.str().find("Status: 500\r\n"), std::string::npos) << text_.str();
    EXPECT_NE(text_.str().find("Content-Type: text/plain\r\n"), std::string::npos);
    auto rs = requests();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].path(), kFirstPath);
    EXPECT_EQ(rs[1].path(), kSecondPath);
}

// An empty repository address ends the call before any request, yet login state and text are still
// reset from 99 and "stale".
TEST_F(RepositoryVersionTest, NoRepositorySendsNothing) {
    settings_.set("softwareRepository", "");
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(loginState_, obel::kLoginNotTried);
    EXPECT_EQ(text_.str(), "");
    EXPECT_TRUE(requests().empty());
}

// From the rows: a login that fails with 302 ends the call on the first path; with no user the
// calls go out without login on both paths; a login that succeeds but is still answered with 500
// logs out before the second path.
TEST_F(RepositoryVersionTest, LoginOutcomesSteerTheAttempts) {
    struct Case {
        const char* name;
        const char* switches;
        const char* user;
        const char* password;
        int result;
        int loginState;
        std::size_t firstPathCalls, secondPathCalls, logouts;
    } cases[] = {
        {"login then answer", "version-protected=401", "admin", "secret", 2, obel::kLoginDoneKind2,
         2, 0, 0},
        {"failed web login ends the call", "version-protected=302", "admin", "wrong", 0,
         obel::kLoginFailedKind2, 2, 0, 0},
        {"no user: calls go out bare", "version-protected=401", "", "", 0, obel::kLoginNoUser, 2, 2,
         0},
        // The logout ends the session, so the second attempt logs in again.
        {"logged in, still failing: log out, then path two",
         "version-protected=401&version-status=500", "admin", "secret", 0, obel::kLoginDoneKind2, 2,
         2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.switches);
        settings_.set("srLoginAccountName", c.user);
        settings_.set("srLoginPassword", c.password);
        EXPECT_EQ(call(), c.result);
        EXPECT_EQ(loginState_, c.loginState);
        EXPECT_EQ(requestsTo(kFirstPath).size(), c.firstPathCalls);
        EXPECT_EQ(requestsTo(kSecondPath).size(), c.secondPathCalls);
        EXPECT_EQ(requestsTo("/dtxlogout.htm").size(), c.logouts);
        // A failed call leaves header text in text_, so a status line must be in it.
        if (c.result == 0) {
            EXPECT_NE(text_.str().find("Status: "), std::string::npos);
        }
    }
}

TEST_F(RepositoryVersionTest, SlowFirstAttemptIsNotRepeated) {
    // The scale is restored right after the call so that later tests run at the earlier speed.
    const double saved = OsUtil::timeScale();
    // The 60 s limit becomes 1.2 s, which the stand-in's delay passes however fast the machine;
    // the exchange's own bounds (connect 1.2 s, whole 6 s) stay far from a loaded machine's pace.
    OsUtil::setTimeScaleForTests(0.02);
    // The 2000 ms delay exceeds the scaled 1.2 s limit, so the first attempt times out.
    configure("version-status=500&version-delay-ms=2000");
    EXPECT_EQ(call(), 0);
    OsUtil::setTimeScaleForTests(saved);
    // A timed-out first attempt ends the call: it sends no second request to the first path and
    // none to the second path.
    EXPECT_EQ(requestsTo(kFirstPath).size(), 1u);
    EXPECT_TRUE(requestsTo(kSecondPath).empty());
}
