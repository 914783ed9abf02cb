// Texts of the console pages written here (counts in the singular and plural, the inventory
// page's style and empty values), through the installed stylesheets and the in-process
// transform.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

// One rendering: the stylesheet runs over the document with the given parameters, then each
// present text must occur in the page and each absent text must not. Texts are matched as plain
// substrings of the raw output, markup included.
struct PageCase {
    const char* stylesheet;  // below data/sm/xsl
    const char* document;
    std::vector<std::pair<const char*, const char*>> params;  // name, plain value
    std::vector<const char*> present;
    std::vector<const char*> absent;
};

// A one-item inventory. status is pasted in unescaped ahead of the item list, so an empty string
// leaves the status element out; rom becomes the ROM text, so an empty rom yields an empty ROM
// element, which the page must show as a dash.
std::string inventory(const char* status, const char* rom) {
    return std::string("<softwareInventory><installedSoftware>") + status +
           "<swItemList><swItem><key>a</key><name><name_xlate>A</name_xlate></name>"
           "<installedVer>1</installedVer></swItem></swItemList><BIOS><ROM>" +
           rom + "</ROM></BIOS></installedSoftware></softwareInventory>";
}

// Members are built in declaration order and destroyed in reverse, so the XalanScope is in place
// before any render and is torn down after the temporary folder.
class ConsoleTextsTest : public testsupport::TempRootTest {
protected:
    Xml::XalanScope xalan_;
    testsupport::TempDir dir_;

    // Each call overwrites in.xml in the fixture's folder, so cases run one after another share
    // one input file. A failed transform is recorded as a failure naming the stylesheet, yet
    // whatever was written is still returned, so the text checks that follow also run and print
    // the page.
    std::string render(const PageCase& c) {
        testsupport::writeFile(dir_.sub("in.xml"), c.document);
        XSLTTransform transform;
        // The stylesheet is read from data/sm/xsl below the source directory.
        transform.setStylesheet(uString(testsupport::sourceDir() + "/data/sm/xsl/" + c.stylesheet));
        XSLTParameters parameters;
        for (const auto& [name, value] : c.params)
            parameters.add(xalanc::XalanDOMString(name), xslParamLiteral(value));
        transform.setParameters(parameters);
        std::ostringstream out;
        EXPECT_TRUE(transform.applyTransform(dir_.sub("in.xml"), &out)) << c.stylesheet;
        return out.str();
    }
};

TEST_F(ConsoleTextsTest, CountsRomAndRepositoryState) {
    // one has no status element and an empty ROM; answered has status 0 and ROM.A. Both strings
    // outlive cases, whose entries keep only their c_str() pointers.
    const std::string one = inventory("", "");
    const std::string answered = inventory("<status value=\"0\"/>", "ROM.A");
    // Each singular case lists its plural wording as absent, so the page with "1 entry" passes
    // only if "entries" appears nowhere, and "1 package" only if "1 packages" does not.
    const PageCase cases[] = {
        {"smlog.xsl",
         "<log><total_entries>1</total_entries></log>",
         {},
         {"1 entry in the log."},
         {"entries"}},
        {"smlog.xsl",
         "<log><total_entries>2</total_entries></log>",
         {},
         {"2 entries in the log."},
         {}},
        {"ktrm_dtxsrcatalog.xsl",
         "<dtxsrcatalog stamp=\"S\"><dtx_package key=\"a.rpm\" name=\"a\"/></dtxsrcatalog>",
         {},
         {"Catalog of 1 package, built S"},
         {"1 packages"}},
        {"ktrm_dtxsrcatalog.xsl",
         "<dtxsrcatalog stamp=\"S\"><dtx_package key=\"a.rpm\" name=\"a\"/>"
         "<dtx_package key=\"b.rpm\" name=\"b\"/></dtxsrcatalog>",
         {},
         {"Catalog of 2 packages, built S"},
         {}},
        {"ktrm_createpg1.xsl",
         "<dtxsrcatalog><dtx_package key=\"a.rpm\"/></dtxsrcatalog>",
         {},
         {"1 package in the repository."},
         {"packages in"}},
        {"ktrm_createpg1.xsl",
         "<dtxsrcatalog><dtx_package key=\"a.rpm\"/><dtx_package key=\"b.rpm\"/></dtxsrcatalog>",
         {},
         {"2 packages in the repository."},
         {}},
        // The console's style sheet and table class, a dash for an empty ROM, and whether a
        // missing answer means no repository or no answer.
        {"inventory.xsl",
         one.c_str(),
         {{"repository_set", "false"}},
         {"href=\"/ktagent/dtxwh.css\"", "class=\"grid\"", "<span id=\"rom\">-</span>",
          "No repository is set"},
         {"border=", "No repository answer"}},
        {"inventory.xsl", one.c_str(), {}, {"No repository answer"}, {"No repository is set"}},
        {"inventory.xsl",
         answered.c_str(),
         {{"repository_set", "true"}},
         {"<span id=\"rom\">ROM.A</span>", "The installed software is current."},
         {"No repository"}},
    };
    for (const PageCase& c : cases) {
        const std::string page = render(c);
        // On a miss the message gives the stylesheet, the text sought and the whole page.
        for (const char* text : c.present)
            EXPECT_NE(page.find(text), std::string::npos) << c.stylesheet << ": " << text << "\n"
                                                          << page;
        for (const char* text : c.absent)
            EXPECT_EQ(page.find(text), std::string::npos) << c.stylesheet << ": " << text << "\n"
                                                          << page;
    }
}

}  // namespace
