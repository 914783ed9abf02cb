// Files the real ktagent hands to the front end, asked for with the front-end command alone (no
// gateway and its own checks in between): a link planted in a served folder never hands over
// a file outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/hostinfo.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

class HandOverTest : public DaemonTest {
protected:
    // What tools/cgifront/ktacgi prints for a GET: the header text and the body (the path of a
    // handed-over file and a line end).
    std::string ktacgi(const std::string& path, const std::string& query,
                       const std::vector<std::string>& vars = {}) {
        std::vector<std::string> argv = {testsupport::binaryDir() + "/tools/cgifront/ktacgi", "-u",
                                         path, "-v",
                                         std::string("HTTP_ktagent_Prop=") + kReadWriteRights};
        if (!query.empty()) argv.insert(argv.end(), {"-q", query});
        for (const std::string& v : vars) argv.insert(argv.end(), {"-v", v});
        OsUtil::ProcessOptions options;
        options.environment = {"QVKTAROOT=" + root_.path()};
        std::string out;
        EXPECT_EQ(OsUtil::runProcessOutput(argv, out, options), 0) << path << "\n" << out;
        return out;
    }
    void link(const std::string& target, const std::string& at) {
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        std::filesystem::remove(at);
        std::filesystem::create_symlink(target, at);
    }
};

TEST_F(HandOverTest, PageFilesOnlyFromInsideThePageFolder) {
    start();
    const std::string key = readFile(etc("ktagent.key"));
    ASSERT_NE(key.find("passphrase="), std::string::npos);
    writeFile(etc("sm/img/logo.gif"), "GIF");
    link(etc("ktagent.key"), etc("sm/img/key.gif"));
    link("/etc/passwd", etc("sm/passwd.css"));
    link(etc(""), etc("sm/img/etc"));           // a folder link leading out
    link("logo.gif", etc("sm/img/alias.gif"));  // a link that stays inside
    link(etc("sm/img/missing.gif"), etc("sm/img/dangling.gif"));

    // What goes over is the real path that was checked, never a path a link could be swapped
    // under between the check and the front end's read.
    const std::string logo = std::filesystem::canonical(etc("sm/img/logo.gif"));
    struct Case {
        std::string path;
        std::string handedOver;  // "" for the not-found page
    };
    const Case cases[] = {
        {"/ktagent/img/logo.gif", logo},
        {"/img/logo.gif", logo},
        {"/ktagent/img/alias.gif", logo},
        {"/ktagent/img/key.gif", ""},
        {"/img/key.gif", ""},
        {"/ktagent/passwd.css", ""},
        {"/ktagent/img/etc/ktagent.key", ""},
        {"/ktagent/img/etc/ktagent.conf", ""},
        {"/ktagent/img/dangling.gif", ""},
        // Nothing there: the agent answers, the path never goes over as asked for.
        {"/ktagent/img/none.gif", ""},
        // Files that exist outside the page folder, asked for by their own paths.
        {"/etc/ssl/openssl.cnf", ""},
        {"/opt/qv/ktagent/etc/ktagent.key", ""},
        {etc("ktagent.key"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = ktacgi(c.path, "");
        if (!c.handedOver.empty()) {
            EXPECT_EQ(out.substr(out.size() - c.handedOver.size() - 1), c.handedOver + "\n") << out;
        } else {
            EXPECT_NE(out.find("Message 701"), std::string::npos) << out;  // the not-found page
            EXPECT_EQ(out.find(c.path + "\n", out.size() - c.path.size() - 1), std::string::npos);
        }
        EXPECT_EQ(out.find("passphrase="), std::string::npos);
        EXPECT_EQ(out.find("root:"), std::string::npos);
    }
}

// The wizard's header frame and the automatic-update page, each a link: one that stays inside
// its folder goes over as the real path it resolves to, one that leads out is not found.
TEST_F(HandOverTest, LinkedPagesGoOverAsTheirRealPathOrNotAtAll) {
    enableLiteRepository(root_, root_.under("/srv/repo"));
    start({{"PATH", root_.under("/nothing")}});

    std::filesystem::rename(etc("htm/createhdr.htm"), etc("htm/createhdr-real.htm"));
    link("createhdr-real.htm", etc("htm/createhdr.htm"));
    link(etc("ktagent.key"), etc("htm.fr/createhdr.htm"));
    writeFile(etc("sm/htm/autoupdate.real.htm"), "<html>update</html>");
    link(etc("sm/htm/autoupdate.real.htm"), etc("sm/htm/autoupdate.xx.htm"));
    link(etc("ktagent.key"), etc("sm/htm/autoupdate.it.htm"));
    link("/etc/passwd", etc("sm/htm/autoupdate.es.htm"));

    struct Case {
        const char* what;
        std::string path, query, language;
        std::string handedOver;  // or, when empty, the not-found answer of the route:
    };
    const std::string wizard = "/ktrepository/createcsp", cgi = "/ktagent/cgi";
    const std::string autoUpdate = "legacyuri=/ktrepository/autoupdate";
    const std::string header = std::filesystem::canonical(etc("htm/createhdr-real.htm"));
    const std::string update = std::filesystem::canonical(etc("sm/htm/autoupdate.real.htm"));
    const Case cases[] = {
        {"header through a link inside", wizard, "frame=top", "en", header},
        {"header linked out", wizard, "frame=top", "fr", ""},
        {"update page through a link inside", cgi, autoUpdate, "xx", update},
        {"update page linked to the key", cgi, autoUpdate, "it", ""},
        {"update page linked out", cgi, autoUpdate, "es", ""},
        {"no update page", cgi, autoUpdate, "zz", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = ktacgi(c.path, c.query, {"HTTP_ACCEPT_LANGUAGE=" + c.language});
        if (!c.handedOver.empty()) {
            EXPECT_EQ(out.substr(out.size() - c.handedOver.size() - 1), c.handedOver + "\n") << out;
        } else {
            // The wizard's not-found page; the update route's bare 404.
            EXPECT_NE(out.find(c.path == wizard ? "Message 701" : "Status: 404"), std::string::npos)
                << out;
            EXPECT_EQ(out.find(etc("")), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("passphrase="), std::string::npos);
        EXPECT_EQ(out.find("root:"), std::string::npos);
    }
}

TEST_F(HandOverTest, HelpStartPageLinkedOutIsNotFound) {
    start();
    writeFile(etc("sm/help.de/Start.htm"), "<html>Hilfe</html>");
    link("/etc/passwd", etc("sm/help.fr/Start.htm"));
    const std::string de = ktacgi("/ktagent/help", "", {"HTTP_ACCEPT_LANGUAGE=de"});
    EXPECT_NE(de.find("Location: /ktagent/help.de/Start.htm"), std::string::npos) << de;
    const std::string fr = ktacgi("/ktagent/help", "", {"HTTP_ACCEPT_LANGUAGE=fr"});
    EXPECT_EQ(fr.find("Location:"), std::string::npos) << fr;
    EXPECT_NE(fr.find("Message 701"), std::string::npos) << fr;
    // The page the redirection would name is not handed over either.
    const std::string page = ktacgi("/ktagent/help.fr/Start.htm", "");
    EXPECT_NE(page.find("Message 701"), std::string::npos) << page;
}

TEST_F(HandOverTest, SavedLogThatIsALinkIsNotSent) {
    start();
    const std::vector<std::string> admin = {"HTTP_USERLEVEL=4"};
    writeFile(etc("logsave.htm"), "SAVED-LOG");
    const std::string saved = ktacgi("/ktagent/clrlogwiz", "logsave=true", admin);
    EXPECT_NE(saved.find("filename=ktalog.htm"), std::string::npos) << saved;
    EXPECT_EQ(saved.substr(saved.size() - 9), "SAVED-LOG");

    for (const std::string& target : {etc("ktagent.key"), std::string("/etc/passwd")}) {
        SCOPED_TRACE(target);
        link(target, etc("logsave.htm"));
        const std::string out = ktacgi("/ktagent/clrlogwiz", "logsave=true", admin);
        EXPECT_EQ(out.find("filename=ktalog.htm"), std::string::npos) << out;
        EXPECT_NE(out.find("Message 701"), std::string::npos) << out;
        EXPECT_EQ(out.find("passphrase="), std::string::npos);
        EXPECT_EQ(out.find("root:"), std::string::npos);
    }
    // No saved log yet: the download header and an empty body, as before.
    std::filesystem::remove(etc("logsave.htm"));
    const std::string none = ktacgi("/ktagent/clrlogwiz", "logsave=true", admin);
    EXPECT_NE(none.find("filename=ktalog.htm"), std::string::npos) << none;
}

}  // namespace
}  // namespace e2e
