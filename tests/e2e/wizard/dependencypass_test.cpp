// The install wizard's dependency check end to end: the real ktagent downloads the chosen
// packages from the repository stand-in, tries them with the real rpm (its database in the
// test root), asks the stand-in for what is missing and renders the confirmation page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/smcfg.h"
#include "tests/e2e/wizard/wizardfixture.h"
#include "tests/support/xmldoc.h"

namespace {

using wizardtest::field;
using wizardtest::Received;
using wizardtest::WizardTest;

const char kApp[] = "app-1.0-1.noarch.rpm";
const char kMid[] = "mid-1.0-1.noarch.rpm";
const char kBase[] = "base-1.0-1.noarch.rpm";
// How long a page may take before the test gives up on a stuck agent: far past what a pass takes
// on a loaded machine, and within the test's own time-out for both passes.
constexpr int kPageGuardMs = 100000;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string row(const std::string& state, const std::string& file) {
    return "<tr class=\"" + state + "\"><td class=\"file\">" + file + "</td>";
}

std::vector<Received> posts(const std::vector<Received>& all) {
    std::vector<Received> out;
    for (const Received& r : all)
        if (r.line.rfind("POST /ktrepository/catalog?dependency=true ", 0) == 0) out.push_back(r);
    return out;
}

// The files fetched: a request without a login session is only sent to the login page, and
// repeated after the login.
std::vector<std::string> downloads(const std::vector<Received>& all) {
    std::vector<std::string> out;
    const std::string prefix = "GET /ktrepository/repository?file=";
    for (const Received& r : all)
        if (r.session && r.line.rfind(prefix, 0) == 0)
            out.push_back(
                r.line.substr(prefix.size(), r.line.find(' ', prefix.size()) - prefix.size()));
    return out;
}

std::string attr(const xercesc::DOMElement* e, const char16_t* name) {
    return Xml::fromXmlCh(e->getAttribute(name)).str();
}

// The children of the request's `input` as "name attr=value ..." texts.
std::vector<std::string> inputChildren(const std::string& body) {
    testsupport::XmlDoc doc(body);
    std::vector<std::string> out;
    if (!doc.doc()) return out;
    const xercesc::DOMElement* method = doc.doc()->getDocumentElement();
    EXPECT_EQ(attr(method, u"name"), "RPMDependency");
    EXPECT_EQ(attr(method, u"type"), "call");
    const xercesc::DOMElement* input = method->getFirstElementChild();
    EXPECT_EQ(input->getNextElementSibling(), nullptr);
    for (const xercesc::DOMElement* e = input->getFirstElementChild(); e;
         e = e->getNextElementSibling()) {
        std::string text = Xml::fromXmlCh(e->getTagName()).str();
        for (const char16_t* n :
             {u"value", u"filename", u"name", u"condition", u"version", u"description"})
            if (e->hasAttribute(n)) text += " " + Xml::fromXmlCh(n).str() + "=" + attr(e, n);
        for (const xercesc::DOMElement* c = e->getFirstElementChild(); c;
             c = c->getNextElementSibling())
            text += " [" + Xml::fromXmlCh(c->getTagName()).str() + " " +
                    (c->hasAttribute(u"value") ? attr(c, u"value") : attr(c, u"name")) + "]";
        out.push_back(text);
    }
    return out;
}

TEST_F(WizardTest, DependencyPassWithRealRpmAndTheRepository) {
    ASSERT_NO_FATAL_FAILURE(startAll({{"QVKTAUNITYOSKEY", "TESTOS"}}));

    // Passes at once: one download, no request, the file offered as it is.
    cgifront::Reply r = select("dud-1.0-1.noarch.rpm");
    EXPECT_TRUE(has(r.body, row("ready", "dud-1.0-1.noarch.rpm"))) << r.body;
    EXPECT_EQ(field(r.body, "packageList"), "dud-1.0-1.noarch.rpm");
    EXPECT_EQ(field(r.body, "QVLODList"), "");
    EXPECT_EQ(field(r.body, "dependency"), "");
    EXPECT_NE(field(r.body, "taskId"), "FORM1");
    std::vector<Received> got = received();
    EXPECT_EQ(downloads(got), std::vector<std::string>{"dud-1.0-1.noarch.rpm"});
    EXPECT_TRUE(posts(got).empty());

    // A conflict with an installed package, and an older version of one (rpm reports the
    // second only when nothing else fails): marked, nothing asked.
    r = select("clash-1.0-1.noarch.rpm,x.vlexe");
    EXPECT_TRUE(has(r.body, row("blocked", "clash-1.0-1.noarch.rpm"))) << r.body;
    EXPECT_TRUE(has(r.body, "solo conflicts with clash-1.0-1.noarch")) << r.body;
    EXPECT_TRUE(has(r.body, row("ready", "x.vlexe")));
    EXPECT_EQ(field(r.body, "packageList"), "x.vlexe");
    r = select("solo-1.0-1.noarch.rpm");
    EXPECT_TRUE(has(r.body, row("blocked", "solo-1.0-1.noarch.rpm"))) << r.body;
    EXPECT_TRUE(has(r.body,
                    "package solo-2.0-1.noarch (which is newer than solo-1.0-1.noarch) "
                    "is already installed"));
    EXPECT_EQ(field(r.body, "packageList"), "");
    EXPECT_TRUE(has(r.body, "Nothing can be installed."));
    EXPECT_TRUE(posts(received()).empty());

    // A chain of three levels: app needs libmid (mid), mid needs libbase (base).
    r = select(kApp);
    got = received();
    const std::vector<Received> asked = posts(got);
    ASSERT_EQ(asked.size(), 2u) << r.body;
    EXPECT_EQ(
        inputChildren(asked[0].body),
        (std::vector<std::string>{
            "environment [operating_system TESTOS]", "bundle filename=Bundle<1>.xml",
            "selectedfiles [file app-1.0-1.noarch.rpm]",
            "required name=libmid condition=GTE version=>= 1.0 description=app-1.0-1.noarch"}))
        << asked[0].body;
    EXPECT_EQ(inputChildren(asked[1].body),
              (std::vector<std::string>{
                  "environment [operating_system TESTOS]", "bundle filename=Bundle<1>.xml",
                  "selectedfiles [file app-1.0-1.noarch.rpm] [file mid-1.0-1.noarch.rpm]",
                  "required name=libbase condition=* version=* description=mid-1.0-1.noarch"}))
        << asked[1].body;
    EXPECT_EQ(downloads(got), (std::vector<std::string>{kApp, kMid, kBase}));
    EXPECT_TRUE(has(r.body, row("ready", kApp))) << r.body;
    EXPECT_TRUE(has(r.body, std::string("<span class=\"dependent\">") + kMid +
                                "</span>, "
                                "<span class=\"dependent\">" +
                                kBase + "</span>"));
    EXPECT_EQ(field(r.body, "packageList"), kApp);
    EXPECT_EQ(field(r.body, "QVLODList"), std::string(kMid) + "," + kBase);
    EXPECT_EQ(field(r.body, "dependency"), "true");

    // A requirement nobody offers.
    r = select("orphan-1.0-1.noarch.rpm");
    EXPECT_EQ(posts(received()).size(), 1u);
    EXPECT_TRUE(has(r.body, row("unmet", "orphan-1.0-1.noarch.rpm"))) << r.body;

    // Names that could act as options or paths are neither fetched nor given to rpm; the one
    // plain name arrives whole through its percent-encoded query.
    const std::string callsBefore = rpmCalls();
    r = select("--eval=%(touch x).rpm,../up.rpm,we&ird #1%.rpm,x.src.rpm");
    EXPECT_EQ(downloads(received()), std::vector<std::string>{"we%26ird%20%231%25.rpm"});
    EXPECT_EQ(rpmCalls().substr(callsBefore.size()), "-i --test we&ird #1%.rpm --replacefiles\n");
    EXPECT_TRUE(has(r.body, row("ready", "we&amp;ird #1%.rpm"))) << r.body;

    // A repository that keeps naming a package which never satisfies the trial: the levels
    // end at their limit, with event 103 saying so.
    r = select("ring-1.0-1.noarch.rpm");
    EXPECT_EQ(posts(received()).size(), 8u);
    EXPECT_TRUE(has(logText(), "The dependency check stopped after 8 levels")) << logText();
    EXPECT_TRUE(has(r.body, row("ready", "ring-1.0-1.noarch.rpm"))) << r.body;

    EXPECT_TRUE(passFolders().empty());
    EXPECT_FALSE(has(stderrText(), "ERROR"));
}

TEST_F(WizardTest, UnusableAnswersAreLoggedAndThePageStillComes) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::size_t events = 0;
    for (const char* how : {"500", "notxml", "deep", "nobody", "silent"}) {
        SCOPED_TRACE(how);
        configure(std::string("dep-answer=") + how);
        // The agent's wait on the repository ends at its time-out: the page comes within a
        // minute, or not at all.
        const cgifront::Reply r = select(kApp, "", true, 60000);
        ASSERT_EQ(r.status(), 200) << r.header;
        EXPECT_EQ(posts(received()).size(), 1u);
        // The chosen file stays as it was, offered without dependents.
        EXPECT_TRUE(has(r.body, row("ready", kApp))) << r.body;
        EXPECT_EQ(field(r.body, "QVLODList"), "");
        const std::string log = logText();
        std::size_t count = 0;
        for (std::size_t at = log.find("<msgid>103</msgid>"); at != std::string::npos;
             at = log.find("<msgid>103</msgid>", at + 1))
            ++count;
        EXPECT_EQ(count, ++events) << log;
        EXPECT_TRUE(
            has(log, "The answer of the repository " + host_->address() + " could not be used."));
        EXPECT_FALSE(has(log, "secretcookie"));
        EXPECT_TRUE(passFolders().empty());
    }
}

// Every refusal of the dependency answer says why in its event 103, and no such answer is used:
// too slow, in the chunked coding, cut short without a length, or from a server whose
// certificate is of an unknown CA or has expired (shown from the exchange after the package's
// download, which the check needs first).
TEST_F(WizardTest, ARefusedDependencyAnswerSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    const struct {
        const char* switches;
        const char* reason;
    } cases[] = {
        {"dep-answer=trickle-body", "HTTP_STATUS: 200, answer too slow"},
        {"dep-answer=chunked", "HTTP_STATUS: 200, answer malformed: refused coding"},
        {"dep-answer=cut-unframed", "HTTP_STATUS: 200, answer cut short"},
        {"https-cert-after-file=unknownca", "HTTP_STATUS: none, certificate of an unknown CA"},
        {"https-cert-after-file=expired", "HTTP_STATUS: none, certificate expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        configure(std::string("https-cert=good&https-cert-after-file=&dep-answer=ok&") +
                  c.switches);
        const std::size_t before = wizardtest::entryData(logText(), "FORM1", 103).size();
        const cgifront::Reply r = select(kApp, "", true, 60000);
        ASSERT_EQ(r.status(), 200) << r.header;
        EXPECT_TRUE(has(r.body, row("ready", kApp))) << r.body;
        EXPECT_EQ(field(r.body, "QVLODList"), "");
        const std::vector<std::string> events = wizardtest::entryData(logText(), "FORM1", 103);
        ASSERT_EQ(events.size(), before + 1) << logText();
        EXPECT_EQ(events.back().rfind(c.reason, 0), 0u) << events.back();
        EXPECT_FALSE(has(events.back(), "Status: 200")) << events.back();
    }
}

// The repository may write its list indented or compact, childless elements as "<x/>" (the
// form the agent's own copy of the answer always takes): the pass reads both alike. One answer
// holds both kinds of entry: a file whose need nobody meets and one with a dependent. Nothing on
// this road pauses or has a deadline to meet, so the agent keeps its clock unscaled: a loaded
// machine makes the passes slower, never cut short, and the test waits for each page.
TEST_F(WizardTest, CompactAndIndentedAnswersReadAlike) {
    ASSERT_NO_FATAL_FAILURE(startAll({{"QVKTATIMESCALE", "1"}}));
    for (const char* form : {"compact", "indented"}) {
        SCOPED_TRACE(form);
        configure(std::string("dep-form=") + form);
        const cgifront::Reply r =
            select(std::string("orphan-1.0-1.noarch.rpm,") + kMid, "", true, kPageGuardMs);
        const std::vector<Received> got = received();
        EXPECT_EQ(posts(got).size(), 1u);
        EXPECT_EQ(downloads(got),
                  (std::vector<std::string>{"orphan-1.0-1.noarch.rpm", kMid, kBase}));
        EXPECT_TRUE(has(r.body, row("unmet", "orphan-1.0-1.noarch.rpm"))) << r.body;
        EXPECT_TRUE(has(r.body, row("ready", kMid))) << r.body;
        EXPECT_EQ(field(r.body, "packageList"), kMid);
        EXPECT_EQ(field(r.body, "QVLODList"), kBase);
    }
}

// Without a repository the check asks no one and answers with the message the other install
// roads give, and its downloads go with the settings' account, not the last install's login.
TEST_F(WizardTest, NoRepositoryAndTheSettingsAccount) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", "");
        ASSERT_TRUE(settings.save());
    }
    cgifront::Reply r = select(kApp);
    EXPECT_TRUE(has(r.body, "No repository is configured.")) << r.body;
    EXPECT_FALSE(has(logText(), "<msgid>925</msgid>")) << logText();
    EXPECT_TRUE(received().empty());

    // The repository sends the first download to the login page: the client logs in with the
    // account of the settings and fetches the file.
    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host_->address());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        ASSERT_TRUE(settings.save());
    }
    configure("reset=1");
    r = select("dud-1.0-1.noarch.rpm");
    EXPECT_TRUE(has(r.body, row("ready", "dud-1.0-1.noarch.rpm"))) << r.body;
    const std::vector<Received> got = received();
    EXPECT_EQ(downloads(got), (std::vector<std::string>{"dud-1.0-1.noarch.rpm"}));
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const Received& req) { return has(req.line, "file=dud-1.0-1"); }),
              2);
    bool loggedIn = false;
    for (const Received& req : got)
        if (req.line.rfind("POST ", 0) == 0 && has(req.body, "admin")) loggedIn = true;
    EXPECT_TRUE(loggedIn);
    EXPECT_FALSE(has(logText(), "<msgid>925</msgid>")) << logText();
}

TEST_F(WizardTest, TwoPassesAtOnceKeepTheirOwnListsAndFiles) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    for (int round = 0; round < 2; ++round) {
        cgifront::Reply other;
        std::thread second(
            [&] { other = select("orphan-1.0-1.noarch.rpm,clash-1.0-1.noarch.rpm"); });
        const cgifront::Reply chain = select(kApp);
        second.join();
        EXPECT_EQ(field(chain.body, "QVLODList"), std::string(kMid) + "," + kBase) << chain.body;
        EXPECT_FALSE(has(chain.body, "clash")) << chain.body;
        EXPECT_FALSE(has(chain.body, "orphan")) << chain.body;
        EXPECT_TRUE(has(other.body, row("blocked", "clash-1.0-1.noarch.rpm"))) << other.body;
        EXPECT_TRUE(has(other.body, row("unmet", "orphan-1.0-1.noarch.rpm")));
        EXPECT_FALSE(has(other.body, "app-1.0")) << other.body;
        EXPECT_TRUE(passFolders().empty());
    }
}

}  // namespace
