// The forms that lead into the install wizard, through the installed stylesheets and the
// in-process transform: the inventory page's offers (operator and read-only, one and several)
// and the confirmation page, which offers its options only with its Install button.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/agent/handlers/stylesheetrender.h"

namespace {

using Params = testsupport::StylesheetParams;

// One page check: the sheet rendered with params over input, the texts that must and must not
// occur, and the exact number of form openings. name labels the case and is handed to the
// renderer.
struct Case {
    const char* name;
    const char* sheet;  // below data/sm/xsl
    Params params;
    std::string input;
    std::vector<std::string> present, absent;
    int forms;  // <form elements on the page
};

// One component with its offers (category, value, package).
std::string item(const std::string& key, const std::string& name,
                 const std::vector<std::vector<std::string>>& offers) {
    // An swItem with installed version 1; each offer is given as category, value, package and
    // becomes an availableVersion with status 1, and a component without offers gets no
    // availableVersions element at all.
    std::string out = "<swItem><key>" + key + "</key><name><name_xlate lang=\"en\">" + name +
                      "</name_xlate></name><installedVer>1</installedVer>";
    if (!offers.empty()) {
        out += "<availableVersions>";
        for (const auto& o : offers)
            out += "<availableVersion category=\"" + o[0] + "\" value=\"" + o[1] +
                   "\">\n  <package>" + o[2] + "</package>\n  <status value=\"1\"/>\n" +
                   "</availableVersion>";
        out += "</availableVersions>";
    }
    return out + "</swItem>";
}

// Wraps the items with an empty ROM and an installedSoftware status of 1.
std::string inventory(const std::string& items) {
    return "<softwareInventory><installedSoftware><swItemList>" + items +
           "</swItemList><BIOS><ROM/></BIOS><status value=\"1\"/></installedSoftware>"
           "</softwareInventory>";
}

// Searching again from one past each hit, so overlapping matches count too: "aa" in "aaa" counts
// twice.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class InstallFormsTest : public testsupport::StylesheetRenderTest {
protected:
    std::string render(const Case& c) { return renderSheet(c.name, c.sheet, c.params, c.input); }
};

// Without operator set to true, whether false or missing, the offers appear only as text and no
// form is drawn. The confirmation page always has exactly one form; its force and reboot options
// and its Install button appear only when something can be installed, so not for a list of just
// "," nor when every checked package is blocked.
TEST_F(InstallFormsTest, OffersAndConfirmation) {
    // In one only a carries an offer, so the operator page has a single install form and no
    // installAll form.
    const std::string one =
        inventory(item("a", "Comp A", {{"newest", "2.0", "a-2.0.rpm"}}) + item("n", "None", {}));
    // Two versions of b, a package offered twice, a name the wizard's list would split and an
    // offer without a package.
    const std::string several =
        inventory(item("a", "Comp \"A\"", {{"newest", "2.0", "a-2.0.rpm"}}) +
                  item("b", "B", {{"newest", "3", "b-3.rpm"}, {"bundle", "2", "b-2.rpm"}}) +
                  item("c", "C", {{"x", "9", "a-2.0.rpm"}, {"x", "8", "c,1.rpm"}, {"x", "7", ""}}));
    // The opening tag of each single-offer form; the form for several offers is the same tag with
    // id installAll added.
    const char kForm[] = "<form class=\"install\" method=\"post\" action=\"/ktagent/install\">";
    const char kNeeds[] =
        "<input type=\"checkbox\" name=\"Min_Dependency\" value=\"true\" checked>";
    // Operator rights with a task number, which each operator form carries as a hidden field.
    const Params kOperator = {{"operator", "true"}, {"taskId", "T7"}};
    // For several offers the five forms are installAll plus one each for a 2.0, b 3, b 2 and c 9;
    // c 8 and c 7 get none. installAll lists a-2.0.rpm once although c offers it too, leaves out
    // c,1.rpm and the offer without a package, and joins display names with ", ", quotes turned
    // into &quot;.
    const Case cases[] = {
        {"operator, one offer",
         "inventory.xsl",
         kOperator,
         one,
         {kForm, "<input type=\"hidden\" name=\"taskId\" value=\"T7\">",
          "<input type=\"hidden\" name=\"packageList\" value=\"a-2.0.rpm\">",
          "<input type=\"hidden\" name=\"displayName\" value=\"Comp A 2.0\">", kNeeds,
          "<input type=\"submit\" value=\"Install\">"},
         {"installAll"},
         1},
        {"read-only, one offer",
         "inventory.xsl",
         {{"operator", "false"}, {"taskId", "T7"}},
         one,
         {"2.0 (newest, a-2.0.rpm)"},
         {"/ktagent/install", "Min_Dependency", "type=\"submit\""},
         0},
        {"operator, several offers",
         "inventory.xsl",
         kOperator,
         several,
         {"<form class=\"install\" method=\"post\" action=\"/ktagent/install\" id=\"installAll\">"
          "<input type=\"hidden\" name=\"taskId\" value=\"T7\"><input type=\"hidden\" "
          "name=\"packageList\" value=\"a-2.0.rpm,b-3.rpm,b-2.rpm\"><input type=\"hidden\" "
          "name=\"displayName\" value=\"Comp &quot;A&quot; 2.0, B 3, B 2\"><label>" +
              std::string(kNeeds) + " with the packages they need</label>",
          "<input type=\"hidden\" name=\"packageList\" value=\"b-2.rpm\">",
          "<input type=\"hidden\" name=\"displayName\" value=\"C 9\">",
          "<input type=\"submit\" value=\"Install all offered versions\">"},
         {"c,1.rpm\">", "value=\"\">"},
         5},
        {"read-only, several offers",
         "inventory.xsl",
         {{"taskId", "T7"}},
         several,
         {"3 (newest, b-3.rpm)"},
         {"<form", "installAll"},
         0},
        // The lite repository's catalog is reached only through its legacy address.
        {"own repository",
         "inventory.xsl",
         {{"ktrlinks", "true"}},
         one,
         {"<a href=\"/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&amp;format=html\">"
          "The agent's own repository</a>"},
         {"../ktrepository"},
         0},
        {"confirmation with a package",
         "install.xsl",
         {{"packageList", "a.rpm"}},
         "<dummy/>",
         {"<table id=\"packages\" class=\"grid\">", "id=\"force\"", "id=\"reboot\"",
          "<input type=\"submit\" id=\"install\" value=\"Install\">"},
         {"Nothing can be installed."},
         1},
        {"confirmation without a package",
         "install.xsl",
         {{"packageList", ","}},
         "<dummy/>",
         {"<table id=\"packages\" class=\"grid\">", "Nothing can be installed."},
         {"force", "reboot", "type=\"submit\""},
         1},
        {"confirmation after a check that found nothing installable",
         "install.xsl",
         {{"packageList", "x.rpm"}, {"CPLD_present", "1"}},
         "<packages><package file=\"x.rpm\" state=\"blocked\" reason=\"r\"/></packages>",
         {"<table id=\"packages\" class=\"grid\">", "Not installed: <span class=\"reason\">r",
          "Nothing can be installed."},
         {"force", "reboot", "type=\"submit\""},
         1},
        {"confirmation after a check",
         "install.xsl",
         {{"packageList", "x.rpm"}},
         "<packages><package file=\"x.rpm\" state=\"ready\"><dependent file=\"y.rpm\"/>"
         "</package></packages>",
         {"<table id=\"packages\" class=\"grid\">", "id=\"force\"", "id=\"reboot\"",
          "name=\"QVLODList\" value=\"y.rpm\""},
         {"Nothing can be installed."},
         1},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags every failure below with the case name.
        SCOPED_TRACE(c.name);
        const std::string out = render(c);
        for (const std::string& text : c.present)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        for (const std::string& text : c.absent)
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
        // The count is exact, so an extra form fails as surely as a missing one.
        EXPECT_EQ(count(out, "<form"), static_cast<std::size_t>(c.forms)) << out;
    }
}

}  // namespace
