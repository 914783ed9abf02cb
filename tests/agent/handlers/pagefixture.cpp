/*
 * Builds the page-handler fixture on the dispatch fixture. The constructor copies the installed
 * page resources from data/sm into the etc folder. probe then swaps one stylesheet for a generated
 * sheet that prints its parameters. get and post build request variables and add HTTP_USERLEVEL=4
 * unless the caller gave one. etc turns a relative name into a path under the etc folder.
 */
#include "tests/agent/handlers/pagefixture.h"

#include <filesystem>

#include "foundation/paths.h"
#include "tests/support/tempdir.h"

namespace pagetest {

namespace {

// A linear search by name. Only the presence of the variable matters, not its value.
bool hasVar(const dispatchtest::Vars& vars, const std::string& name) {
    for (const auto& v : vars)
        if (v.first == name) return true;
    return false;
}

}  // namespace

// Each name becomes a parameter whose default is the string '-'. The template then writes
// "name=value|" in the order given, and ends with the root element's name and its count of entry
// children.
std::string probeSheet(const std::vector<std::string>& names) {
    std::string sheet =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:output method=\"text\"/>";
    for (const std::string& n : names) sheet += "<xsl:param name=\"" + n + "\" select=\"'-'\"/>";
    sheet += "<xsl:template match=\"/\">";
    for (const std::string& n : names) sheet += n + "=<xsl:value-of select=\"$" + n + "\"/>|";
    sheet +=
        "root=<xsl:value-of select=\"name(/*)\"/>|entries=<xsl:value-of "
        "select=\"count(/*/entry)\"/></xsl:template></xsl:stylesheet>";
    return sheet;
}

PageTest::PageTest() {
    const std::string data = testsupport::sourceDir() + "/data/sm";
    // Recursive with overwrite_existing, so every file under etc's "sm" that also exists in
    // data/sm is replaced by the data/sm version.
    std::filesystem::copy(data, OsUtil::getEtcDir().str() + "sm",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
}

void PageTest::probe(const std::string& name, const std::vector<std::string>& params) {
    installResource("xsl", name, probeSheet(params));
}

dispatchtest::Reply PageTest::get(const std::string& path, const std::string& query,
                                  dispatchtest::Vars extra) {
    dispatchtest::Vars vars = dispatchtest::getVars(path, query);
    // Added only when missing, so a test that sends its own level, even an empty one, keeps it.
    if (!hasVar(extra, "HTTP_USERLEVEL")) extra.push_back({"HTTP_USERLEVEL", "4"});
    for (auto& v : extra) vars.push_back(v);
    return run(vars);
}

dispatchtest::Reply PageTest::post(const std::string& path, const std::string& body,
                                   dispatchtest::Vars extra, const std::string& query) {
    dispatchtest::Vars vars =
        dispatchtest::postVars(path, "application/x-www-form-urlencoded", body);
    // QUERY_STRING is sent only for a non-empty query, so an empty query leaves the variable out.
    if (!query.empty()) vars.push_back({"QUERY_STRING", query});
    if (!hasVar(extra, "HTTP_USERLEVEL")) extra.push_back({"HTTP_USERLEVEL", "4"});
    for (auto& v : extra) vars.push_back(v);
    // The body is passed both in the variables and as the request data.
    return run(vars, {body});
}

// Plain concatenation, as the constructor does with "sm", so rel should not start with a
// separator.
std::string PageTest::etc(const std::string& rel) const { return OsUtil::getEtcDir().str() + rel; }

}  // namespace pagetest
