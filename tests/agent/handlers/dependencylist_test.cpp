// The text work of the install wizard's dependency check: list splitting, rpm's message lines,
// the repository's dependency list and the selection document.
#include "agent/handlers/dependencylist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/xmldoc.h"

namespace {

using Strings = std::vector<std::string>;

// A trailing delimiter adds no piece, but leading and doubled ones do: ";a" gives "" and "a",
// "a;;b" gives three pieces, ";" gives one empty piece and "" gives none.
TEST(DependencyList, SplitsAtOneCharacterDelimiters) {
    const struct {
        const char* text;
        Strings pieces;
    } cases[] = {
        {"a;b;", {"a", "b"}}, {"a;;b", {"a", "", "b"}},
        {";a", {"", "a"}},    {"", {}},
        {";", {""}},          {"a.rpm,b.vlexe,", {"a.rpm", "b.vlexe"}},
        {",a,", {"", "a"}},   {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        // The delimiter is picked per case: a comma when the text holds one, else a semicolon; for
        // "" and "abc" either choice gives the same pieces.
        const std::string delimiter =
            std::string(c.text).find(',') != std::string::npos ? "," : ";";
        EXPECT_EQ(DepList::splitList(c.text, delimiter), c.pieces) << c.text;
    }
}

TEST(DependencyList, ReadsRpmsLines) {
    using K = DepList::RpmLine;
    // As the cases show, "is needed by" makes a line a requirement even when it also holds
    // "conflicts with"; a conflict's key is the line's last word, so the bare "conflicts with"
    // yields "with"; an installed line is read only with "package" or a parenthesis, and the
    // parenthesised form keeps the version after "newer than".
    const struct {
        const char* line;
        K::Kind kind;
        Strings fields;  // name, condition, version, description; or the key
    } cases[] = {
        {"foo >= 1.2 is needed by bar-1.0-1",
         K::kRequirement,
         {"foo", "GTE", ">= 1.2", "bar-1.0-1"}},
        {"rpmlib(PayloadIsLzma) <= 4.4.6-1 is needed by x-1.0-1",
         K::kRequirement,
         {"rpmlib(PayloadIsLzma)", "LTE", "<= 4.4.6-1", "x-1.0-1"}},
        {"libfoo.so.1 is needed by x-1.0-1", K::kRequirement, {"libfoo.so.1", "*", "*", "x-1.0-1"}},
        {"a > 2 is needed by b", K::kRequirement, {"a", "GT", "> 2", "b"}},
        {"a < 2 is needed by b", K::kRequirement, {"a", "LT", "< 2", "b"}},
        {"a = 2 is needed by b", K::kRequirement, {"a", "EQ", "= 2", "b"}},
        // As the real rpm prints them: a leading tab, the needer with its architecture.
        {"\tlibmid >= 1.0 is needed by app-1.0-1.noarch",
         K::kRequirement,
         {"libmid", "GTE", ">= 1.0", "app-1.0-1.noarch"}},
        {"\tx\tis needed by y\t", K::kRequirement, {"", "*", "*", "y"}},
        {"is needed by", K::kRequirement, {"", "*", "*", ""}},
        // A requirement even when it also speaks of a conflict.
        {"p conflicts with q is needed by r",
         K::kRequirement,
         {"p conflicts with q", "*", "*", "r"}},
        {"\tsolo conflicts with clash-1.0-1.noarch", K::kConflict, {"clash-1.0-1.noarch"}},
        {"file /usr/lib/x from install of a-1.0-1 conflicts with file from package b-2.0-1",
         K::kConflict,
         {"b-2.0-1"}},
        {"conflicts with", K::kConflict, {"with"}},
        {"\tpackage solo-2.0-1.noarch is already installed", K::kInstalled, {"solo-2.0-1.noarch"}},
        {"\tpackage solo-2.0-1.noarch (which is newer than solo-1.0-1.noarch) is already installed",
         K::kInstalled,
         {"solo-1.0-1.noarch"}},
        {"package foo-1.0-1 is already installed", K::kInstalled, {"foo-1.0-1"}},
        {"x is newer than y is already installed", K::kOther, {}},
        {"(x is newer than y) is already installed", K::kInstalled, {"y"}},
        {"error: Failed dependencies:", K::kOther, {}},
        {"rpm: However assuming you know what you are doing...", K::kOther, {}},
    };
    for (const auto& c : cases) {
        const DepList::RpmLine r = DepList::readRpmLine(c.line);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        // Whatever the kind, the stored line keeps no tab, whether the tab led, sat inside or
        // trailed.
        EXPECT_EQ(r.line.find('\t'), std::string::npos);
        if (c.kind == K::kRequirement) {
            const DepList::Requirement& q = r.requirement;
            // A comparison operator becomes GTE, LTE, GT, LT or EQ and the version keeps the
            // operator with its number, e.g. ">= 1.2"; with no operator both fields are "*" and
            // the name is all text before "is needed by".
            EXPECT_EQ((Strings{q.name, q.condition, q.version, q.description}), c.fields) << c.line;
        } else if (c.kind != K::kOther) {
            EXPECT_EQ(Strings{r.key}, c.fields) << c.line;
        }
    }
}

TEST(DependencyList, ReadsTheRepositorysAnswer) {
    const struct {
        const char* what;
        Strings before;
        std::string answer;
        Strings after;
        std::string deps;
    } cases[] = {
        {"two dependents",
         {"a.rpm"},
         "<list><selected dependency=\"1\" key=\"a.rpm\"><dependent key=\"b.rpm\"></dependent>"
         "<dependent key=\"c.rpm\"></dependent></selected></list>",
         {"a.rpm;b.rpm;c.rpm;"},
         "b.rpm,c.rpm,"},
        {"compact, childless elements as the identity copy writes them",
         {"a.rpm", "d.rpm", "e.rpm"},
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list><selected dependency=\"1\" "
         "key=\"a.rpm\"><dependent key=\"b.rpm\"/><dependent key=\"c.rpm\"/></selected>"
         "<selected dependency=\"0\" key=\"d.rpm\"/><selected dependency=\"1\" key=\"e.rpm\">"
         "<dependent key=\"f.rpm\"/></selected></list>",
         {"a.rpm;b.rpm;c.rpm;", "d.rpm#0#", "e.rpm;f.rpm;"},
         "b.rpm,c.rpm,f.rpm,"},
        {"indented, on lines of their own",
         {"a.rpm", "d.rpm"},
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list>\n<selected dependency=\"0\" "
         "key=\"d.rpm\">\n</selected>\n<selected dependency=\"1\" key=\"a.rpm\">\n  <dependent "
         "key=\"b.rpm\">\n  </dependent>\n</selected>\n</list>\n",
         {"a.rpm;b.rpm;", "d.rpm#0#"},
         "b.rpm,"},
        {"single quotes, any attribute order, references and a prefix",
         {"a&b.rpm", "x.rpm"},
         "<r:list xmlns:r='urn:r'><r:selected key='a&amp;b.rpm' dependency='1'>"
         "<r:dependent key='c&quot;.rpm'/></r:selected><r:selected key='x.rpm' dependency='0'/>"
         "</r:list>",
         {"a&b.rpm;c\".rpm;", "x.rpm#0#"},
         "c\".rpm,"},
        {"a key reaches the first entry that contains it",
         {"xa.rpm", "a.rpm"},
         "<selected dependency=\"0\" key=\"a.rpm\"/>",
         {"xa.rpm#0#", "a.rpm"},
         ""},
        {"a key no entry holds: the dependents are still fetched",
         {"a.rpm"},
         "<l><selected dependency=\"1\" key=\"z.rpm\"><dependent key=\"b.rpm\"/></selected></l>",
         {"a.rpm"},
         "b.rpm,"},
        {"dependency 1 without dependents changes nothing",
         {"a.rpm"},
         "<l><selected dependency=\"1\" key=\"a.rpm\"/></l>",
         {"a.rpm"},
         ""},
        {"no dependency attribute, a value of neither 0 nor 1, no key: skipped",
         {"a.rpm", "b.rpm"},
         "<l><selected key=\"a.rpm\"/><selected dependency=\"x\" key=\"a.rpm\"/>"
         "<selected dependency=\"0\"/><selected dependency=\"0\" key=\"\"/>"
         "<selected dependency=\"1\" key=\"a.rpm\"><dependent name=\"x\"/><dependent key=\"\"/>"
         "<dependent key=\"c.rpm\"/></selected><selected dependency=\"0\" key=\"b.rpm\"/></l>",
         {"a.rpm;c.rpm;", "b.rpm#0#"},
         "c.rpm,"},
        {"not well-formed: nothing is read",
         {"a.rpm"},
         "<l><selected dependency=\"0\" key=\"a.rpm\">",
         {"a.rpm"},
         ""},
        {"not of this form at all", {"a.rpm"}, "<html>oops</html>", {"a.rpm"}, ""},
        {"empty", {"a.rpm"}, "", {"a.rpm"}, ""},
    };
    // The selection is copied per case because the call changes it in place.
    for (const auto& c : cases) {
        Strings selection = c.before;
        EXPECT_EQ(DepList::readDependencyList(c.answer, selection), c.deps) << c.what;
        EXPECT_EQ(selection, c.after) << c.what;
    }
}

// Each entry is read by its markers, #0# looked for first: with #0# the key is the text before it,
// cut at its first ";" (a.rpm;b.rpm;#0# gives a.rpm); with #2# or #3# the key is everything before
// the first marker, semicolons kept, and the tip is the rest; all of these get dependency 0.
// Without a marker the entry splits at ";" into key and dependents, empty pieces dropped, with
// dependency 1. In attributes & and " become references and < becomes &lt;, while > and ' stay.
TEST(DependencyList, WritesTheSelectionDocument) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const struct {
        const char* what;
        Strings selection;
        std::string elements;
    } cases[] = {
        {"empty list", {}, ""},
        {"unmet", {"a.rpm#0#"}, "<selected dependency=\"0\" key=\"a.rpm\"></selected>"},
        {"unmet after dependents",
         {"a.rpm;b.rpm;#0#"},
         "<selected dependency=\"0\" key=\"a.rpm\"></selected>"},
        {"conflict",
         {"a.rpm#2#x conflicts with a-1"},
         "<selected dependency=\"0\" key=\"a.rpm\" tip=\"x conflicts with a-1\"></selected>"},
        {"installed, dependents in the key, later markers in the tip",
         {"a.rpm;b.rpm;#3#package a is already installed#3#again"},
         "<selected dependency=\"0\" key=\"a.rpm;b.rpm;\" tip=\"package a is already "
         "installed#3#again\">"
         "</selected>"},
        {"#0# decides before #2#",
         {"a.rpm#2#line#0#"},
         "<selected dependency=\"0\" key=\"a.rpm#2#line\"></selected>"},
        {"dependents, empty pieces skipped",
         {"a.rpm;b.rpm;;d.rpm;"},
         "<selected dependency=\"1\" key=\"a.rpm\"><dependent key=\"b.rpm\"></dependent>"
         "<dependent key=\"d.rpm\"></dependent></selected>"},
        {"empty entry", {""}, "<selected dependency=\"1\" key=\"\"></selected>"},
        {"markup in a tip",
         {"a&b.rpm#2#<x> & \"y\" 'z'"},
         "<selected dependency=\"0\" key=\"a&amp;b.rpm\" tip=\"&lt;x> &amp; &quot;y&quot; 'z'\">"
         "</selected>"},
    };
    for (const auto& c : cases) {
        const std::string doc = DepList::selectionDocument(
            c.selection, {"<softwareInventory>", "<a/>", "</softwareInventory>"});
        EXPECT_EQ(doc,
                  decl + "<xml>" + c.elements + "<softwareInventory><a/></softwareInventory></xml>")
            << c.what;
        // Parsing each result shows the escaping leaves well-formed XML for every entry, markup in
        // a tip included.
        testsupport::XmlDoc parsed(doc);
        EXPECT_NE(parsed.doc(), nullptr) << c.what;
    }
    // With no inventory pieces the document ends right after the selected elements.
    EXPECT_EQ(DepList::selectionDocument({"a.rpm"}, {}),
              decl + "<xml><selected dependency=\"1\" key=\"a.rpm\"></selected></xml>");
}

// Accepted names are not empty and hold no slash, no control character and no leading dash; two
// dots alone are allowed, as "..rpm" shows, while "../a.rpm" fails on its slash.
TEST(DependencyList, NamesThatStayPlainFiles) {
    for (const char* good : {"a.rpm", "x.rpm.tar.gz", "a b.rpm", "a-1.0.rpm", "..rpm"})
        EXPECT_TRUE(DepList::isPlainFileName(good)) << good;
    for (const char* bad : {"", "-a.rpm", "--eval=%(touch x).rpm", "../a.rpm", "a/b.rpm",
                            "/etc/passwd.rpm", "a\n.rpm", "a\t.rpm", "a\x7f.rpm"})
        EXPECT_FALSE(DepList::isPlainFileName(bad)) << bad;
    // Letters, digits, ".", "~", "_" and "-" stay; every other byte becomes % and two upper-case
    // hex digits, so a two-byte UTF-8 character gives two triples.
    EXPECT_EQ(DepList::percentEncode("a b&c=d#e%f+g/h?.rpm~_-"),
              "a%20b%26c%3Dd%23e%25f%2Bg%2Fh%3F.rpm~_-");
    EXPECT_EQ(DepList::percentEncode("\xc3\xa9"), "%C3%A9");
}

}  // namespace
