// The lite repository's start-up decisions and the catalog routes' name rules, in process.
#include "agent/handlers/literepository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/handlers/literoutes.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

TEST(CatalogNames, ManifestNamesAndPlainNames) {
    struct Case {
        const char* package;
        const char* manifest;
    };
    for (const Case& c :
         {Case{"foo-1.0.rpm", "foo-1.0.rpm.xml"}, Case{"foo-1.0.rpm.tar.gz", "foo-1.0.xml"},
          Case{"tool.vlexe", "tool.vlexe.xml"}, Case{"Tool-A1.vlexe", "Tool-A1.vlexe.xml"},
          Case{"plain.txt", "plain.txt"}, Case{"a.rpm&lang=en", "a.rpm.xml&lang=en"},
          Case{"x.tar.gz", ""}})
        EXPECT_EQ(catalogManifestName(c.package), c.manifest) << c.package;

    for (const char* bad : {"", "../x", "a/b", "..", "x..y"})
        EXPECT_FALSE(isPlainCatalogName(bad)) << bad;
    for (const char* good : {"foo-1.0.rpm.xml", "bundle.xml", "a.b"})
        EXPECT_TRUE(isPlainCatalogName(good));
}

class LiteStartTest : public testsupport::TempRootTest {
protected:
    LiteStartTest() {
        ktLog::ResetInstanceForTests();
        MsgTable::ResetInstanceForTests();
        writeFile(OsUtil::getMessageFilePath().str(),
                  readFile(testsupport::sourceDir() + "/data/ktagent.msg"));
        setLiteRepositoryFolder(uString());
    }
    ~LiteStartTest() override {
        setLiteRepositoryFolder(uString());
        ktLog::ResetInstanceForTests();
        MsgTable::ResetInstanceForTests();
    }
    std::string log() const { return readFile(OsUtil::getLogFilePath().str()); }
};

TEST_F(LiteStartTest, OptionsThatNameNoFolderLeaveItOff) {
    const std::string options = liteOptionsFilePath();
    struct Case {
        const char* text;  // null: no file
        const char* event;
        const char* data;
    };
    // The whole text as the log keeps it: line feeds as line marks, the tab kept.
    const char* const kNotEnabled =
        "<data><![CDATA[The Repository monitoring feature is not enabled. <br/>You can enable "
        "the feature by executing: <br/>/opt/qv/ktagent/etc/ktaconfig.sh -r <br/> \t or "
        "<br/>/opt/qv/ktagent/etc/ktaconfig.sh -R &#x3C;Repository Folder Name&#x3E;]]></data>";
    for (const Case& c :
         {Case{nullptr, "<msgid>76</msgid>", kNotEnabled},
          Case{"", "<msgid>76</msgid>", kNotEnabled},
          Case{"<ktrmoptions version=\"2.0\"><settings active=\"0\">/tmp</settings></ktrmoptions>",
               "<msgid>75</msgid>",
               "<data><![CDATA[Repository folder does not exist:Reconfigure KTA by executing "
               "/opt/qv/ktagent/etc/ktaconfig.sh]]></data>"},
          Case{"<ktrmoptions><settings active=\"1\">/tmp </settings></ktrmoptions>",
               "<msgid>75</msgid>", "does not exist:/tmp Reconfigure"},
          Case{"<ktrmoptions><settings", "<msgid>75</msgid>", "does not exist:Reconfigure"}}) {
        std::filesystem::remove(options);
        if (c.text) writeFile(options, c.text);
        OsUtil::setChildVariable("QVKTRMLITE", "/old");
        openLiteRepository();
        EXPECT_TRUE(liteRepositoryFolder().isEmpty());
        EXPECT_FALSE(isCatalogBusy());
        const std::string text = log();
        EXPECT_NE(text.find(c.event), std::string::npos) << (c.text ? c.text : "no file");
        EXPECT_NE(text.find(c.data), std::string::npos) << text;
        std::string lite;
        // Left as it was without a file; gone for the children when it names no folder.
        EXPECT_EQ(OsUtil::getChildVariable("QVKTRMLITE", lite), !(c.text && *c.text));
        std::filesystem::remove(OsUtil::getLogFilePath().str());
        ktLog::ResetInstanceForTests();
    }
    OsUtil::removeChildVariable("QVKTRMLITE");
    EXPECT_EQ(::getenv("QVKTRMLITE"), nullptr);  // the process's own environment never changes
}

}  // namespace
