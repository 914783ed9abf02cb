// The ignore-list pruning and the status adjustment over tables of documents, compared byte for
// byte with the outputs recorded from the earlier implementation (which evaluated every query
// over a saved copy of the document): the serialised document, the rewritten ignore list and the
// log. With KTA_RECORD_DIR set, the outputs are written there instead of compared.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>

#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/ignorelist.h"
#include "agent/inventory/invhandler.h"
#include "foundation/domwriter.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace {

// The recorded outputs live in the source tree, not under the temporary root, so they persist
// between runs. The trailing slash lets a file name be appended directly.
std::string recordedDir() {
    return testsupport::sourceDir() + "/tests/agent/inventory/data/recorded/";
}

// Serialises the whole document as UTF-8 into a string, which is the form compared with the
// recorded files. A failed write fails the test but still returns what was written.
std::string text(xercesc::DOMDocument* doc) {
    std::ostringstream out;
    DomWriter writer(&out);
    EXPECT_TRUE(writer.Write(doc, u"UTF-8"));
    return out.str();
}

// Compares with the recorded file, or records it when KTA_RECORD_DIR is set.
void expectRecorded(const std::string& name, const std::string& actual) {
    // In recording mode the output is written to that directory and nothing is compared, so one
    // run regenerates every file the tests name.
    if (const char* dir = getenv("KTA_RECORD_DIR")) {
        ASSERT_TRUE(testsupport::writeFile(std::string(dir) + "/" + name, actual));
        return;
    }
    // The comparison is byte for byte against the whole file. The name is streamed so a failure
    // says which recorded file differs.
    EXPECT_EQ(actual, testsupport::readFile(recordedDir() + name)) << name;
}

using invtest::Item;

// Key and version are inserted without escaping, so a case can carry markup or entity text
// verbatim. For example, "a&amp;b&lt;c" reaches the file as entity references that a parser reads
// as "a&b<c".
std::string entry(const std::string& key, const std::string& version) {
    return "<ignoreitem><name>n-" + key + "</name><key>" + key + "</key><version>" + version +
           "</version></ignoreitem>";
}

using Recorded = invtest::InventoryTest;

// The identity stylesheet is copied from the source data into the etc directory's sm/xsl folder
// before any case runs, and it stays in place for all of them.
TEST_F(Recorded, IgnoreListPruning) {
    ASSERT_TRUE(testsupport::writeFile(
        OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
        testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl")));
    // These items pair with the "mixed" entries: a duplicated key, quotes, brackets and equals
    // signs, a UTF-8 non-ASCII key, markup characters, letter-case and space variants, an empty
    // key and a ROM-like key.
    const std::vector<Item> typical = {
        {"qvkta", "7.3.2-0"},
        {"dup", "1"},
        {"dup", "2"},
        {"o'neil", "2"},
        {"say\"hi\"", "1"},
        {"a]b=c", "1"},
        {"paket-\xc3\xbc", "1.0"},
        {"a&b<c", "1"},
        {"Case", "A"},
        {" sp ", "1"},
        {"", "1"},
        {"rom.a", "2024.01"},
    };
    // r runs from 3 to 119, giving 117 items "package<r>" at version "1.<r>". Each multiple of 3
    // also gets an entry, 39 in all. The 13 multiples of 9 carry "0.9", unlike their item
    // (package9 has 1.9), and the other 26 match. "gone" has no item at all.
    std::vector<Item> many;
    std::string manyList = "<ignoreitemlist>";
    for (int r = 3; r < 120; ++r) {
        many.push_back({"package" + std::to_string(r), "1." + std::to_string(r)});
        if (r % 3 == 0)
            manyList +=
                entry("package" + std::to_string(r), r % 9 == 0 ? "0.9" : "1." + std::to_string(r));
    }
    manyList += entry("gone", "1") + "</ignoreitemlist>";
    // Each list text is written as the ignore-list file before its case. A null items pointer
    // builds an inventory with no swItem. The "mixed" list also holds entries with no version, two
    // keys, an empty key, an element or comment inside the key, a CDATA key, and a comment and
    // instruction between entries.
    const struct {
        const char* name;
        const std::vector<Item>* items;
        std::string list;
    } cases[] = {
        {"mixed", &typical,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ignoreitemlist>\n" + entry("absent", "1") +
             entry("qvkta", "7.3.2-0") + entry("qvkta", "7.3.1") + entry("dup", "1") +
             entry("dup", "3") + entry("o'neil", "1") + entry("x' or 'a'='a", "0") +
             entry("qvkta", "1'") + entry("say\"hi\"", "2") + entry("a]b=c", "1") +
             entry("a]b=c", "2") + entry("paket-\xc3\xbc", "0.9") + entry("a&amp;b&lt;c", "0") +
             entry("Case", "a") + entry("case", "X") + entry(" sp ", "2") + entry("sp", "2") +
             entry("", "1") + "\n<ignoreitem><key>qvkta</key></ignoreitem>" +
             "<ignoreitem><key>qvkta</key><key>x</key><version>1</version></ignoreitem>" +
             "<ignoreitem><key/><version>1</version></ignoreitem>" +
             "<ignoreitem><key><b>qvkta</b></key><version>1</version></ignoreitem>" +
             "<ignoreitem><key>qv<!--c-->kta</key><version>1</version></ignoreitem>" +
             "<ignoreitem><key><![CDATA[rom.a]]></key><version>1</version></ignoreitem>" +
             "<!-- kept --><?pi data?>" + entry("rom.a", "2024.01") + "\n</ignoreitemlist>\n"},
        {"nested in a stale entry", &typical,
         "<ignoreitemlist><ignoreitem><name><ignoreitem><key>dup</key><version>7</version>"
         "</ignoreitem></name></ignoreitem>" +
             entry("qvkta", "1") + entry("absent", "2") + "</ignoreitemlist>"},
        {"nested in a kept entry", &typical,
         "<ignoreitemlist><ignoreitem><key>absent</key><version>1</version><name>" +
             entry("qvkta", "1") + "</name></ignoreitem></ignoreitemlist>"},
        {"nothing stale", &typical,
         "<ignoreitemlist>" + entry("qvkta", "7.3.2-0") + entry("dup", "2") + "</ignoreitemlist>"},
        {"all stale", &typical,
         "<ignoreitemlist>" + entry("qvkta", "1") + entry("rom.a", "1") + "</ignoreitemlist>"},
        {"empty list", &typical, "<ignoreitemlist></ignoreitemlist>"},
        {"no swItem", nullptr, "<ignoreitemlist>" + entry("qvkta", "1") + "</ignoreitemlist>"},
        {"many", &many, manyList},
    };
    // All cases share this one path, and each case overwrites the file before pruning.
    const std::string path = inv_handler::getIgnoreListPath().str();
    // n numbers the cases in table order, so the recorded names prune-1 to prune-8 follow that
    // order. Inserting or reordering a case renames every later file.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testsupport::writeFile(path, c.list));
        testsupport::XmlDoc inventory;
        // The element passed to applyIgnoreList is the first child of the document element. The
        // static cast relies on buildLocalInventory making that child an element.
        invtest::buildLocalInventory(inventory, c.items ? *c.items : std::vector<Item>());
        xercesc::DOMElement* installed = static_cast<xercesc::DOMElement*>(
            inventory.doc()->getDocumentElement()->getFirstChild());
        // Each case gets a fresh served request whose handler applyIgnoreList is given.
        invtest::ServedRequest served;
        inv_handler::applyIgnoreList(served.handler(), inventory.doc(), installed);
        const std::string prefix = "prune-" + std::to_string(++n);
        expectRecorded(prefix + ".inventory.xml", text(inventory.doc()));
        const std::string file = testsupport::readFile(path);
        // When the file reads back exactly as written, "(unchanged)" is recorded in place of the
        // text. A rewrite that reproduces the same bytes is therefore recorded the same way as no
        // rewrite.
        expectRecorded(prefix + ".list.xml", file == c.list ? std::string("(unchanged)\n") : file);
    }
    // No pruning case may add any entry to the process log.
    EXPECT_TRUE(loggedEvents().empty());
}

// An extended inventory: items of (key, installed version, offered versions as
// "category=value=package" words), the status value and the bundle part.
std::string extended(const std::vector<std::vector<std::string>>& items, const std::string& status,
                     const std::string& bundle, const std::string& extra = "") {
    // In each item vector, i[0] is the key, and i[1] is the installed version: "-" leaves out
    // installedVer, while "" writes an empty one. Each later word is split at its first two '=':
    // "bundle==d.rpm" gives category "bundle", an empty value and package "d.rpm".
    std::string out = "<softwareInventory version=\"2.0\"><installedSoftware><swItemList>";
    for (const auto& i : items) {
        out += "<swItem><key>" + i[0] + "</key>" +
               (i[1] == "-" ? std::string() : "<installedVer>" + i[1] + "</installedVer>") +
               "<name><name_xlate lang=\"en\">" + i[0] + "</name_xlate></name>";
        if (i.size() > 2) {
            out += "<availableVersions>";
            for (std::size_t v = 2; v < i.size(); ++v) {
                const std::string& word = i[v];
                const std::size_t a = word.find('='), b = word.find('=', a + 1);
                out += "<availableVersion category=\"" + word.substr(0, a) + "\" value=\"" +
                       word.substr(a + 1, b - a - 1) + "\"><package>" + word.substr(b + 1) +
                       "</package><status value=\"1\"/></availableVersion>";
            }
            out += "</availableVersions>";
        }
        out += "</swItem>";
    }
    // The status text sits inside installedSoftware after BIOS. The bundle and extra parts follow
    // product_info, and the catalog stamp is always "s".
    out += "</swItemList><BIOS><ROM/></BIOS>" + status + "</installedSoftware><product_info/>" +
           bundle + extra +
           "<ktrm_catalog_timestamp>s</ktrm_catalog_timestamp></softwareInventory>";
    return out;
}

// One bundle whose name has a single xlate in lang, listing each package file name in order. An
// empty name gives fileName="".
std::string bundle(const std::string& name, const std::vector<std::string>& packages,
                   const std::string& lang = "en") {
    std::string out = "<bundle fileName=\"b.xml\"><name><name_xlate lang=\"" + lang + "\">" + name +
                      "</name_xlate></name><packageList>";
    for (const std::string& p : packages) out += "<package fileName=\"" + p + "\"/>";
    return out + "</packageList></bundle>";
}

TEST_F(Recorded, StatusAdjustment) {
    const std::string ok = "<status value=\"0\"/>";
    // In "equal", every bundle offer matches its installed version, and "c" has no offer. In
    // "differ", "a" is offered 1.1, "A" differs from "a" only in case, and "d" has two bundle
    // offers, of which only 4 matches.
    const std::vector<std::vector<std::string>> equal = {
        {"a", "1.0", "bundle=1.0=a.rpm"},
        {"b", "2.0", "bundle=2.0=b.rpm", "other=2.1=b2.rpm"},
        {"c", "3.0"}};
    const std::vector<std::vector<std::string>> differ = {
        {"a", "1.0", "bundle=1.1=a.rpm"},
        {"b", "2.0", "bundle=2.0=b.rpm"},
        {"A", "1.0", "bundle=1.0=A.rpm"},
        {"d", "4", "bundle=5=d.rpm", "bundle=4=d4.rpm"}};
    // Here "a" has an empty installed version, "b" has none, and "d" has an empty offered value.
    // Per-item lists of values built from these documents come out shorter than the item count.
    const std::vector<std::vector<std::string>> shifted = {{"a", "", "bundle=1.0=a.rpm"},
                                                           {"b", "-", "bundle=2.0=b.rpm"},
                                                           {"c", "3.0", "bundle=3.0=c.rpm"},
                                                           {"d", "4.0", "bundle==d.rpm"}};
    // There are 150 items, each offered its own version, except package77, which is offered "9"
    // against its installed "1.77".
    std::vector<std::vector<std::string>> many;
    std::vector<std::string> manyPackages;
    for (int r = 0; r < 150; ++r) {
        const std::string k = "package" + std::to_string(r), v = "1." + std::to_string(r);
        many.push_back({k, v, "bundle=" + (r == 77 ? std::string("9") : v) + "=" + k + ".rpm"});
        manyPackages.push_back(k + ".rpm");
    }
    // An allSoftware part offering q.rpm as a bundle version "1", so the bundle can name a package
    // that no swItem offers.
    const std::string all =
        "<allSoftware><swCategory><bundleList><bundle fileName=\"x\"><packageList>"
        "<package fileName=\"q.rpm\"/></packageList></bundle></bundleList><availableVersions>"
        "<availableVersion category=\"bundle\" value=\"1\"><package>q.rpm</package>"
        "</availableVersion></availableVersions></swCategory></allSoftware>";
    const struct {
        const char* what;
        std::string doc;
    } docs[] = {
        {"versions equal", extended(equal, ok, bundle("Ref", {"a.rpm", "b.rpm"}))},
        {"versions differ", extended(differ, ok, bundle("Ref", {"a.rpm", "b.rpm", "c.rpm"}))},
        {"status 1", extended(equal, "<status value=\"1\"/>", bundle("Ref", {"a.rpm"}))},
        {"status text", extended(differ, "<status value=\"x\" not_equal_status=\"no\"/>",
                                 bundle("Ref", {"a.rpm"}))},
        {"empty status", extended(differ, "<status value=\"\"/>", bundle("Ref", {}))},
        {"no status", extended(differ, "", bundle("Ref", {"z.rpm"}))},
        {"bundle name in German only", extended(differ, ok, bundle("Ref", {"a.rpm"}, "de"))},
        {"no bundle", extended(differ, ok, "")},
        {"lists shifted by empty and missing versions",
         extended(shifted, ok, bundle("Ref", {"a.rpm", "", "c.rpm", "d.rpm"}))},
        {"packages offered only under allSoftware",
         extended(equal, ok, bundle("Ref", {"a.rpm", "q.rpm"}), all)},
        {"text split by a comment and CDATA",
         "<softwareInventory><installedSoftware><swItemList><swItem><key>a<!--c-->b</key>"
         "<installedVer><![CDATA[1]]>.0</installedVer><availableVersions>"
         "<availableVersion category=\"bundle\" value=\"1.0\"><package>a<![CDATA[.rpm]]></package>"
         "</availableVersion></availableVersions></swItem></swItemList><status value=\"0\"/>"
         "</installedSoftware><bundle><name><name_xlate lang=\"en\">R</name_xlate></name>"
         "<packageList><package fileName=\"a.rpm\"/></packageList></bundle></softwareInventory>"},
        {"many", extended(many, ok, bundle("Ref", manyPackages))},
    };
    // These four combinations include "YES" and "Yes" to cover letter case. With 12 documents this
    // gives 48 files, numbered adjust-(4·document + setting + 1) from zero-based indices; for
    // example, the third document with no/no is adjust-12.
    const struct {
        const char* versions;
        const char* mandatory;
    } settings[] = {{"YES", "yes"}, {"yes", "no"}, {"no", "Yes"}, {"no", "no"}};
    int n = 0;
    for (const auto& d : docs) {
        for (const auto& s : settings) {
            SCOPED_TRACE(std::string(d.what) + " " + s.versions + "/" + s.mandatory);
            // The settings are rewritten before each parse, so adjustInventoryStatus sees only
            // this pair.
            invtest::writeSettings({{"versionsMatchSP", s.versions}, {"mandatorySP", s.mandatory}});
            testsupport::XmlDoc doc(d.doc);
            // A null document here means the text did not parse, which would make every later
            // check meaningless.
            ASSERT_NE(doc.doc(), nullptr);
            inv_handler::adjustInventoryStatus(doc.doc());
            expectRecorded("adjust-" + std::to_string(++n) + ".xml", text(doc.doc()));
        }
    }
    // No adjustment may add any entry to the process log.
    EXPECT_TRUE(loggedEvents().empty());
}

// Answers in the forms a repository may send, each turned into the extended document.
TEST_F(Recorded, AnswerToExtendedDocument) {
    // A complete extended document with stamp s1, reused inside several answer forms.
    const std::string inventory =
        "<softwareInventory version=\"2.0\"><installedSoftware><swItemList snmp_failed=\"no\">"
        "<swItem><key>a</key><installedVer>1.0</installedVer><name><name_xlate lang=\"en\">A "
        "&amp; B</name_xlate></name><availableVersions><availableVersion category=\"bundle\" "
        "value=\"1.1\"><package>a.rpm</package><status value=\"1\"/></availableVersion>"
        "</availableVersions></swItem></swItemList><status value=\"0\"/></installedSoftware>"
        "<ktrm_catalog_timestamp>s1</ktrm_catalog_timestamp></softwareInventory>";
    // The element that every answer form except the first wraps around its output.
    const std::string method = "<method name=\"SRExtendSoftwareInventory\" type=\"response\">";
    const struct {
        const char* what;
        std::string answer;
    } cases[] = {
        {"compact", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + method +
                        "<output result=\"1\">" + inventory + "</output></method>"},
        {"indented, empty elements written out",
         "<?xml version='1.0'?>\n<method name='SRExtendSoftwareInventory' type='response'>\n"
         "  <output>\n    <softwareInventory version='2.0'>\n      <installedSoftware>\n"
         "        <swItemList snmp_failed='no'>\n          <swItem>\n            <key>a</key>\n"
         "            <installedVer>1.0</installedVer>\n          </swItem>\n"
         "        </swItemList>\n        <status value='2'></status>\n      </installedSoftware>\n"
         "      <busy/>\n    </softwareInventory>\n  </output>\n</method>\n"},
        {"no declaration, CR LF line ends",
         method + "\r\n<output>\r\n" + inventory + "\r\n</output></method>\r\n"},
        {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + method +
                        "<output><softwareInventory><name>Paket \xe9</name></softwareInventory>"
                        "</output></method>"},
        {"lower-case UTF-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + method +
                                 "<output><softwareInventory><name>Paket \xc3\xa9</name>"
                                 "</softwareInventory></output></method>"},
        {"comments and instructions around",
         "<!-- before --><?pi one?>" + method + "<!-- in --><output><?pi two?>" + inventory +
             "<!-- after inventory --></output></method><!-- after --><?pi three?>"},
        // Its text in place of the reference (recorded as "&v;" before, which the cache written
        // from it could not read back without the document type).
        {"a document type with an entity",
         "<!DOCTYPE method [<!ENTITY v \"1.0\">]>" + method +
             "<output><softwareInventory><installedVer>&v;</installedVer></softwareInventory>"
             "</output></method>"},
        {"the first of two outputs, nested deeper, CDATA",
         "<response><data>" + method +
             "<output><wrap><softwareInventory id=\"1\"><t><![CDATA[<x>]]>"
             "</t></softwareInventory></wrap><softwareInventory id=\"2\"/></output><output>" +
             inventory + "</output></method></data></response>"},
        {"attributes with character references",
         method + "<output><softwareInventory a=\"x&#10;y&#9;z\" b='&quot;q&apos;'>"
                  "<t>&#xE9;&#x10348;</t></softwareInventory></output></method>"},
    };
    // Each answer overwrites the same file under the temporary root. extendedFromAnswer reads it
    // by path, and the document it returns is serialised as answer-1 to answer-9.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = root_.under("/answer.xml");
        ASSERT_TRUE(testsupport::writeFile(file, c.answer));
        invtest::ServedRequest served;
        xercesc::DOMDocument* extended = inv_handler::extendedFromAnswer(file, served.handler());
        ASSERT_NE(extended, nullptr);
        expectRecorded("answer-" + std::to_string(++n) + ".xml", text(extended));
    }
}

}  // namespace
