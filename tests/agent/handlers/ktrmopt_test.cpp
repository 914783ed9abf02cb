// The lite repository's folder page: what a visit and a submission hand the stylesheet, when the
// options file, the folder and the environment change, and the message page for what fails.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/handlers/literepository.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/xpath.h"
#include "tests/agent/handlers/pagefixture.h"
#include "tests/support/tempdir.h"

namespace {

using dispatchtest::Reply;
using testsupport::readFile;
using testsupport::writeFile;

const std::vector<std::string> kParams = {"operator", "lastpage", "invalid_dir", "OldRepo",
                                          "NewRepo"};
const char kRoute[] = "/ktrepository/ktrmfolder";

class KtrmOptTest : public pagetest::PageTest {
protected:
    KtrmOptTest() {
        probe("ktrmoptions.xsl", kParams);
        std::filesystem::create_directories(etc("sm/cache"));  // made by the agent at start
        old_ = etc("old");
        std::filesystem::create_directories(old_);
        writeOptions(old_);
        setLiteRepositoryFolder(uString());
        OsUtil::removeChildVariable("QVKTRMLITE");
    }
    ~KtrmOptTest() override {
        setLiteRepositoryFolder(uString());
        OsUtil::removeChildVariable("QVKTRMLITE");
    }
    static void writeOptions(const std::string& folder) {
        writeFile(liteOptionsFilePath(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
                  "<settings active=\"1\">" +
                      folder + "</settings></ktrmoptions>");
    }
    // The lite repository running on the old folder.
    void turnOn() {
        setLiteRepositoryFolder(uString(old_));
        OsUtil::setChildVariable("QVKTRMLITE", old_);
    }
    Reply submit(const std::string& folder, const std::string& pagenum = "1") {
        return post(kRoute, "pagenum=" + pagenum + "&watchfolder=" + folder);
    }
    // QVKTRMLITE as a child started now sees it; "-" when it has none.
    static std::string childLite() {
        std::string value;
        return OsUtil::getChildVariable("QVKTRMLITE", value) ? value : "-";
    }
    std::string old_;
};

TEST_F(KtrmOptTest, VisitsAndRefusedFoldersChangeNothing) {
    turnOn();
    const std::string options = readFile(liteOptionsFilePath());
    const std::string file = etc("plainfile");
    writeFile(file, "x");
    std::filesystem::create_directories(etc("real"));
    std::filesystem::create_symlink(etc("real"), etc("link"));
    const std::string page = "operator=true|lastpage=-|invalid_dir=-|OldRepo=-|NewRepo=-|";
    struct Case {
        std::string method, pagenum, folder, expected;
    };
    const std::string valid = etc("real");
    const auto invalid = [&](const std::string& f) {
        return "operator=true|lastpage=-|invalid_dir=true|OldRepo=" + old_ + "|NewRepo=" + f + "|";
    };
    const Case cases[] = {
        // Only pagenum 1 submits; anything else shows the page as it is.
        {"GET", "", "", page},
        {"POST", "0", valid, page},
        {"POST", "-3", valid, page},
        {"POST", "abc", valid, page},
        // A GET never changes the folder, however it is asked.
        {"GET", "1", valid, invalid(valid)},
        // Not an absolute, canonical, existing directory other than "/".
        {"POST", "1", file, invalid(file)},
        {"POST", "1", etc("missing"), invalid(etc("missing"))},
        {"POST", "1", "", invalid("")},
        {"POST", "1", "/", invalid("/")},
        {"POST", "1", "real", invalid("real")},
        {"POST", "1", valid + "/", invalid(valid + "/")},
        {"POST", "1", valid + "/../real", invalid(valid + "/../real")},
        {"POST", "1", etc("link"), invalid(etc("link"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " pagenum=" + c.pagenum + " folder=" + c.folder);
        Reply r =
            c.method == "GET"
                ? get(kRoute,
                      c.pagenum.empty() ? "" : "pagenum=" + c.pagenum + "&watchfolder=" + c.folder)
                : submit(c.folder, c.pagenum);
        EXPECT_EQ(r.body, c.expected + "root=ktrmoptions|entries=0");
        EXPECT_EQ(readFile(liteOptionsFilePath()), options);
        EXPECT_EQ(liteRepositoryFolder().str(), old_);
        EXPECT_EQ(childLite(), old_);
    }
    EXPECT_EQ(logText().find("<msgid>74</msgid>"), std::string::npos);
}

TEST_F(KtrmOptTest, ValidFolderIsStoredAndSwitchesARunningRepository) {
    // Off: only the file changes; OldRepo is the empty text.
    const std::string first = etc("new & first");
    std::filesystem::create_directories(first);
    Reply off = submit("%2Fx", "1x");  // pagenum 1x reads as 1
    EXPECT_NE(off.body.find("invalid_dir=true"), std::string::npos) << off.body;
    off = submit(OsUtil::urlEncode(first.c_str(), true), "1x");
    // Stylesheet parameters carry markup characters as references.
    EXPECT_EQ(off.body, "operator=true|lastpage=true|invalid_dir=-|OldRepo=|NewRepo=" +
                            etc("new &amp; first") + "|root=ktrmoptions|entries=0");
    EXPECT_EQ(readFile(liteOptionsFilePath()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
              "<settings active=\"1\">" +
                  etc("new &amp; first") + "</settings></ktrmoptions>");
    // The start-up's reading of the file gives the same path back.
    EXPECT_EQ(getXPathValue(nullptr, "/ktrmoptions/settings[@active='1']",
                            uString(liteOptionsFilePath()), "/"),
              first);
    EXPECT_TRUE(liteRepositoryFolder().isEmpty());
    EXPECT_EQ(childLite(), "-");
    EXPECT_EQ(logText().find("<msgid>74</msgid>"), std::string::npos);

    // On: event 74 with the exact text, the folder and the environment follow.
    turnOn();
    const std::string second = etc("second");
    std::filesystem::create_directories(second);
    Reply on = submit(second);
    EXPECT_EQ(on.body, "operator=true|lastpage=true|invalid_dir=-|OldRepo=" + old_ +
                           "|NewRepo=" + second + "|root=ktrmoptions|entries=0");
    EXPECT_NE(logText().find("<msgid>74</msgid><severity>1</severity><data><![CDATA[Repository "
                             "Folder changed from : " +
                             old_ + " to" + second + "]]>"),
              std::string::npos)
        << logText();
    EXPECT_EQ(liteRepositoryFolder().str(), second);
    EXPECT_EQ(childLite(), second);
    // Children get the new folder; the agent's own environment is never changed.
    std::string seen;
    EXPECT_EQ(OsUtil::runProcessOutput({"/bin/sh", "-c", "echo \"$QVKTRMLITE\""}, seen), 0);
    EXPECT_EQ(seen, second + "\n");
    EXPECT_EQ(::getenv("QVKTRMLITE"), nullptr);

    // The running folder again: the page hears of it, but no change is logged.
    const std::size_t events = logText().find("<msgid>74</msgid>");
    Reply again = submit(second);
    EXPECT_EQ(again.body, "operator=true|lastpage=true|invalid_dir=-|OldRepo=" + second +
                              "|NewRepo=" + second + "|root=ktrmoptions|entries=0");
    EXPECT_EQ(logText().find("<msgid>74</msgid>", events + 1), std::string::npos) << logText();
    EXPECT_EQ(liteRepositoryFolder().str(), second);
    EXPECT_EQ(childLite(), second);
}

TEST_F(KtrmOptTest, FailuresShowMessage706) {
    // No options file yet: nothing to render.
    std::filesystem::remove(liteOptionsFilePath());
    EXPECT_NE(get(kRoute).body.find("Message 706"), std::string::npos);

    // The options file cannot be replaced: nothing changes and the page says so.
    turnOn();
    std::filesystem::create_directories(liteOptionsFilePath());
    const std::string target = etc("target");
    std::filesystem::create_directories(target);
    EXPECT_NE(submit(target).body.find("Message 706"), std::string::npos);
    EXPECT_EQ(liteRepositoryFolder().str(), old_);
    EXPECT_EQ(childLite(), old_);
    EXPECT_EQ(logText().find("<msgid>74</msgid>"), std::string::npos);
    std::filesystem::remove(liteOptionsFilePath());
    for (const auto& entry : std::filesystem::directory_iterator(etc("")))
        EXPECT_EQ(entry.path().filename().string().rfind("ktrm.conf.", 0), std::string::npos)
            << "a temporary file stayed: " << entry.path();

    // The rendered page cannot be written.
    writeOptions(old_);
    std::filesystem::remove(etc("sm/cache/ktrmopt-output.htm"));
    std::filesystem::create_directories(etc("sm/cache/ktrmopt-output.htm"));
    EXPECT_NE(get(kRoute).body.find("Message 706"), std::string::npos);
}

}  // namespace
