// The lite repository's start-up decisions and the catalog routes' name rules, in process.
#include "agent/handlers/literepository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/handlers/litecatalog.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// The manifest of a package as the catalog script names it: by the whole name's ending.
TEST(CatalogNames, ManifestNamesFollowTheWholeName) {
    // Each case pairs a package file name with the manifest name catalogManifestName must give for
    // it.
    struct Case {
        const char* package;
        const char* manifest;
    };
    // The ending of the whole name decides: "foo-1.0.rpm" gains ".xml", while "foo-1.0.rpm.tar.gz"
    // loses ".rpm.tar.gz" and becomes "foo-1.0.xml". An ending found earlier in the name, as in
    // "x.rpm-tools-...", does not count. Names ending in none of the package endings, such as
    // "plain.txt", "x.tar.gz" and "a.rpm&lang=en", come back unchanged.
    for (const Case& c :
         {Case{"foo-1.0.rpm", "foo-1.0.rpm.xml"}, Case{"foo-1.0.rpm.tar.gz", "foo-1.0.xml"},
          Case{"tool.vlexe", "tool.vlexe.xml"}, Case{"Tool-A1.vlexe", "Tool-A1.vlexe.xml"},
          Case{"x.rpm-tools-1.0-1.noarch.rpm", "x.rpm-tools-1.0-1.noarch.rpm.xml"},
          Case{"old.tar.gz-pack-1.0.rpm", "old.tar.gz-pack-1.0.rpm.xml"},
          Case{"old.rpm.tar.gz-x-1.0.rpm.tar.gz", "old.rpm.tar.gz-x-1.0.xml"},
          Case{"x.vlexe-tool-1.0.vlexe", "x.vlexe-tool-1.0.vlexe.xml"},
          Case{"x&package=a.rpm&y-1.0.rpm", "x&package=a.rpm&y-1.0.rpm.xml"},
          Case{"a.rpm&lang=en", "a.rpm&lang=en"}, Case{"plain.txt", "plain.txt"},
          Case{"x.tar.gz", "x.tar.gz"}})
        EXPECT_EQ(catalogManifestName(c.package), c.manifest) << c.package;
}

// Refused names are the empty name, ".", "..", any name with a slash and any name with a NUL byte.
// Leading, repeated or triple dots, quotes and query-like characters all pass.
TEST(CatalogNames, OnlyWhatChangesThePathIsRefused) {
    // The length 3 keeps the NUL inside the string; without it the literal would stop after "x".
    for (const std::string& bad : {std::string(""), std::string("../x"), std::string("a/b"),
                                   std::string(".."), std::string("."), std::string("x\0y", 3)})
        EXPECT_FALSE(isPlainCatalogName(bad)) << bad;
    for (const char* good :
         {"foo-1.0.rpm.xml", "bundle.xml", "a..b-1.0-1.noarch.rpm.xml", "..-1.0-1.noarch.rpm.xml",
          "...", ".hidden", "apo'strophe.xml", "quo\"te.xml", "x&package=a.rpm&y.xml"})
        EXPECT_TRUE(isPlainCatalogName(good)) << good;
}

// Lines of the catalog script's error output as the event log shows them.
TEST(CatalogNames, ScriptLinesAreShownSafely) {
    // shownLine keeps valid UTF-8 as it is and writes every control byte and every byte outside
    // valid UTF-8 as a lowercase \xNN escape. For example, a tab becomes \x09 and DEL becomes
    // \x7f.
    struct Case {
        std::string line;
        const char* shown;
    };
    for (const Case& c : {
             // The literal is split after \x01 because a hex escape would otherwise swallow the
             // following "b" as another hex digit.
             Case{"skipped a\x01"
                  "b.rpm: its name holds a control character",
                  "skipped a\\x01b.rpm: its name holds a control character"},
             Case{"tab\there\rcr\x7f", "tab\\x09here\\x0dcr\\x7f"},
             Case{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                  "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
             // Bytes that are not UTF-8: lone, cut short, overlong, a surrogate, past U+10FFFF.
             Case{"\xE9t\xC3", "\\xe9t\\xc3"},
             Case{"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
                  "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
             Case{std::string("nul\0end", 7), "nul\\x00end"},
         })
        EXPECT_EQ(shownLine(c.line), c.shown) << c.line;
}

// Package entries are found by their exact file name, whatever it holds.
class CatalogLookupTest : public testsupport::TempRootTest {};

TEST_F(CatalogLookupTest, EntriesAreFoundByTheirWholeName) {
    // The document mixes an apostrophe, a &quot; entity, a key listed twice with empty values the
    // first time, a package nested below another element and a bundle.
    writeFile(liteCatalogPath(),
              "<dtxsrcatalog>"
              "<dtx_package key=\"apo'strophe-1.0-1.noarch.rpm\" keyabs=\"/r/a/\" manifest=\"m1\"/>"
              "<dtx_package key=\"quo&quot;te-1.0-1.noarch.rpm\" keyabs=\"/r/q/\"/>"
              "<dtx_package key=\"dup.rpm\" keyabs=\"\" manifest=\"\"/>"
              "<dtx_package key=\"dup.rpm\" keyabs=\"/r/second/\" manifest=\"second.xml\"/>"
              "<other><dtx_package key=\"nested.rpm\" keyabs=\"/r/n/\"/></other>"
              "<dtx_bundle key=\"b.xml\" keyabs=\"/r/b/\"/>"
              "</dtxsrcatalog>");
    // The catalog is read when it is constructed, so it is built after the file is written. The
    // later rewrites each need a new LiteCatalog.
    const LiteCatalog catalog;
    ASSERT_TRUE(catalog.ok());
    struct Case {
        const char* key;
        const char* attribute;
        const char* value;
    };
    // Keys match only as the exact decoded attribute value. A query-like key or a mere prefix such
    // as "apo" finds nothing, and a missing attribute gives "".
    for (const Case& c : {
             Case{"apo'strophe-1.0-1.noarch.rpm", "keyabs", "/r/a/"},
             Case{"apo'strophe-1.0-1.noarch.rpm", "manifest", "m1"},
             Case{"quo\"te-1.0-1.noarch.rpm", "keyabs", "/r/q/"},
             Case{"quo\"te-1.0-1.noarch.rpm", "manifest", ""},
             Case{"dup.rpm", "keyabs", "/r/second/"},  // the first non-empty value
             Case{"dup.rpm", "manifest", "second.xml"},
             Case{"nested.rpm", "keyabs", ""},  // only children of the root
             Case{"b.xml", "keyabs", ""},       // packages only
             Case{"x' or '1'='1", "keyabs", ""},
             Case{"apo", "keyabs", ""},
         })
        EXPECT_EQ(catalog.packageValue(c.key, c.attribute), c.value) << c.key << " " << c.attribute;

    // Another document, or none, lists nothing.
    writeFile(liteCatalogPath(), "<catalog><dtx_package key=\"a.rpm\" keyabs=\"/r/\"/></catalog>");
    // The package sits under a root that is not dtxsrcatalog, so its lookup is empty.
    EXPECT_EQ(LiteCatalog().packageValue("a.rpm", "keyabs"), "");
    writeFile(liteCatalogPath(), "<dtxsrcatalog><dtx_package key=\"a.rpm\"");
    // A cut-off document cannot be parsed, and ok() turns false.
    EXPECT_FALSE(LiteCatalog().ok());
}

// The log and message table are reset and the message file is copied into the temporary root so
// that logged events carry their text. The repository folder is cleared both before and after each
// test.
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

// With no file or an empty file, message 76 says the feature is off. Otherwise message 75 reports
// the folder: empty when inactive or unparsable, and "/tmp " with its trailing space when active.
// That name is not /tmp, so it does not exist.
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
        // Removing the file first keeps the previous case's options out of a no-file case.
        std::filesystem::remove(options);
        if (c.text) writeFile(options, c.text);
        // QVKTRMLITE is set to "/old" before each start to show whether openLiteRepository drops
        // it for child processes.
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
        // Deleting the log and resetting the logger keeps one case's event from satisfying the
        // next case's search.
        std::filesystem::remove(OsUtil::getLogFilePath().str());
        ktLog::ResetInstanceForTests();
    }
    // The child variable is removed so that no later test inherits it.
    OsUtil::removeChildVariable("QVKTRMLITE");
    EXPECT_EQ(::getenv("QVKTRMLITE"), nullptr);  // the process's own environment never changes
}

}  // namespace
