// The repository-manager proxy: the rewrite table, the repository address, and the replies for
// paths that name no page and for a repository that gives none.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "agent/handlers/ktrproxyhandler.h"
#include "foundation/smcfg.h"
#include "tests/agent/handlers/pagefixture.h"

namespace {

using dispatchtest::Reply;

// Checks the rewrite table pair by pair, then runs rewritePage on inputs where pairs chain. Each
// pair works on the whole page as left by the pairs before it, so a page can be rewritten several
// times in one call.
TEST(KtrProxyRewrite, TableOrderAndResumeRule) {
    // The pairs byte for byte, in their order.
    const std::pair<std::string, std::string> pairs[] = {
        {"/cgi-bin/ktrepository/", "/ktagent/ktrproxy/"},
        {"legacyuri=/ktrepository", "__KTRLEGACYURI__=/KTRM"},
        {"/ktrepository/catalog", "/ktagent/ktrproxy/catalog"},
        {"ktrepmgr.css", "/ktagent/dtxwh.css"},
        {"timedate.js", "/ktagent/timedate.js"},
        {"timedate.vb", "/ktagent/timedate.vb"},
        {"img/status_crit_13x13.gif", "/ktagent/img/iconCritical.png"},
        {"img/status_info_13x13.gif", "/ktagent/img/iconInform.png"},
        {"img/status_major_13x13.gif", "/ktagent/img/iconMajor.png"},
        {"img/status_minor_13x13.gif", "/ktagent/img/iconMinor.png"},
        {"img/status_norm_13x13.gif", "/ktagent/img/iconNormal.png"},
        {"img/status_unk_13x13.gif", "/ktagent/img/iconUnknown.png"},
        {"img/status_crit_15x15.gif", "/ktagent/img/iconCritical.png"},
        {"img/status_info_15x15.gif", "/ktagent/img/iconInform.png"},
        {"img/status_major_15x15.gif", "/ktagent/img/iconMajor.png"},
        {"img/status_minor_15x15.gif", "/ktagent/img/iconMinor.png"},
        {"img/status_norm_15x15.gif", "/ktagent/img/iconNormal.png"},
        {"img/status_unk_15x15.gif", "/ktagent/img/iconUnknown.png"},
        {"//", "/"},
        {"ktrepository", "ktagent"},
        {"ktagent/ktagent", "ktagent"},
    };
    // ASSERT rather than EXPECT, so that the loop below never indexes past the end of the table
    // when the sizes differ.
    ASSERT_EQ(KtrProxy::proxyRewriteTable.size(), std::size(pairs));
    for (std::size_t i = 0; i < std::size(pairs); ++i)
        EXPECT_EQ(KtrProxy::proxyRewriteTable[i], pairs[i]) << "pair " << i + 1;
    // The marker is 22 characters long ("__KTRLEGACYURI__" is 16, "=" is 1, "/KTRM" is 5). The
    // address test below replaces exactly 22 characters when it turns the marker back.
    EXPECT_EQ(KtrProxy::proxyRewriteTable[1].second.size(), 22u);
    struct Case {
        std::string in, out;
    };
    // Trace of "/ktrepository/timedate.js": "timedate.js" gives
    // "/ktrepository//ktagent/timedate.js", "//" gives "/ktrepository/ktagent/timedate.js",
    // "ktrepository" gives "/ktagent/ktagent/timedate.js", and "ktagent/ktagent" gives
    // "/ktagent/timedate.js". Each pair runs once and never overlaps itself, so "////" only halves
    // to "//".
    const Case cases[] = {
        {"/cgi-bin/ktrepository/cgi?legacyuri=/ktrepository/x",
         "/ktagent/ktrproxy/cgi?__KTRLEGACYURI__=/KTRM/x"},
        {"ktrepmgr.css", "/ktagent/dtxwh.css"},
        {"/ktrepository/ktrepmgr.css", "/ktagent/dtxwh.css"},
        {"<a href=\"/ktrepository/catalog?a=1\">", "<a href=\"/ktagent/ktrproxy/catalog?a=1\">"},
        {"<img src=\"img/status_crit_13x13.gif\"><img src=\"img/status_unk_15x15.gif\">",
         "<img src=\"/ktagent/img/iconCritical.png\"><img src=\"/ktagent/img/iconUnknown.png\">"},
        {"timedate.js timedate.vb", "/ktagent/timedate.js /ktagent/timedate.vb"},
        {"https://host/a//b", "https:/host/a/b"},
        {"the ktrepository manager", "the ktagent manager"},
        {"ktagent/ktagent/ktagent", "ktagent/ktagent"},
        {"////", "//"},
        // A later pair works on what an earlier one wrote.
        {"/ktrepository/timedate.js", "/ktagent/timedate.js"},
        {"/ktrepository/img/status_norm_15x15.gif", "/ktagent/img/iconNormal.png"},
        {"/cgi-bin/ktrepository//x", "/ktagent/ktrproxy/x"},
        // The marker holds no "ktrepository" for pair 20 to find.
        {"a?legacyuri=/ktrepository/p&legacyuri=/ktrepository/q",
         "a?__KTRLEGACYURI__=/KTRM/p&__KTRLEGACYURI__=/KTRM/q"},
    };
    // The input is streamed on failure, so each failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(KtrProxy::rewritePage(c.in), c.out) << c.in;
}

// The rewrite as it was made before: one pass over the whole page per pair.
std::string rewriteByPasses(std::string page) {
    // The reference rewrite that the one-pass rewritePage must match. It builds each pair's result
    // in out, then swaps it into page.
    std::string out;
    for (const auto& [found, replacement] : KtrProxy::proxyRewriteTable) {
        std::size_t from = 0;
        std::size_t at = page.find(found);
        // A pair with no occurrence leaves page as it is, without copying it.
        if (at == std::string::npos) continue;
        out.clear();
        // The search resumes after the text just replaced. A pair therefore never matches inside
        // its own replacement or across an earlier match, which is why "ktagent/ktagent/ktagent"
        // ends as "ktagent/ktagent".
        for (; at != std::string::npos; at = page.find(found, from)) {
            out.append(page, from, at - from);
            out += replacement;
            from = at + found.size();
        }
        // Copies the tail after the last match; the whole page when from is still 0 cannot happen
        // here, since at least one match was found.
        out.append(page, from, std::string::npos);
        // After the swap, page holds this pair's result and becomes the input of the next pair.
        // out keeps the old buffer for reuse.
        page.swap(out);
    }
    return page;
}

// Compares rewritePage with rewriteByPasses on short hand-made pages, every pair of pieces, and
// long generated pages.
TEST(KtrProxyRewrite, OnePassGivesWhatAPassPerPairGave) {
    // Pieces that begin, end, overlap and make occurrences of other pairs.
    const std::vector<std::string> parts = {"/cgi-bin/ktrepository/",
                                            "legacyuri=/ktrepository",
                                            "/ktrepository/catalog",
                                            "ktrepmgr.css",
                                            "timedate.js",
                                            "timedate.vb",
                                            "img/status_crit_13x13.gif",
                                            "img/status_unk_15x15.gif",
                                            "//",
                                            "/",
                                            "ktrepository",
                                            "ktagent/ktagent",
                                            "ktagent/",
                                            "ktagent",
                                            "ktrep",
                                            "ository",
                                            "/cgi-bin/",
                                            "img/status_",
                                            "<a href=\"",
                                            "\">",
                                            "x",
                                            "\n",
                                            "legacyuri=",
                                            "timedate",
                                            "///",
                                            "ktrepositoryktrepository"};
    // Seed pages: empty, bare slashes, and texts where one pair's output creates another pair's
    // match.
    std::vector<std::string> pages = {"",
                                      "/",
                                      "//",
                                      "ktrepository",
                                      "ktagent/ktagent/ktagent",
                                      "/cgi-bin/ktrepository/ktrepository/catalog",
                                      "ktagentktrepmgr.css",
                                      "x/ktrepmgr.css"};
    // Every pair of pieces, then long pages of pseudo-random pieces, so that occurrences
    // straddle every piece boundary of the one-pass rewrite.
    for (const std::string& a : parts)
        for (const std::string& b : parts) pages.push_back(a + b);
    // A fixed seed makes the generated pages the same on every run, so a failure reproduces.
    unsigned state = 12345;
    for (int page = 0; page < 40; ++page) {
        std::string text;
        // The first 20 pages run from 100 to 803 characters. The other 20 run from 80020 (page 20)
        // to 137039 (page 39), long enough to cross any internal block boundary.
        const std::size_t size = page < 20 ? 100 + page * 37 : 20000 + page * 3001;
        while (text.size() < size) {
            // A linear congruential step; unsigned arithmetic wraps modulo 2^32 by definition. The
            // piece is chosen from the high bits, since the low bits of such a generator repeat
            // with short periods.
            state = state * 1103515245u + 12345u;
            text += parts[(state >> 16) % parts.size()];
        }
        pages.push_back(text);
    }
    for (const std::string& page : pages)
        ASSERT_EQ(KtrProxy::rewritePage(page), rewriteByPasses(page)) << page.substr(0, 200);
}

// repositoryUrl maps the path after "/ktagent/ktrproxy" onto the repository's "/ktrepository" on
// port 7443 of the given host. Only the exact segment "cgi" becomes "catalog", while "cgi/" and
// "CGI" pass unchanged. The marker parameter is placed first in the query, and percent escapes
// stay as sent. A bare prefix or an upper-case prefix is refused.
TEST(KtrProxyAddress, PathAndQueryOfTheRepositoryPage) {
    struct Case {
        std::string path, query, url;
        bool ok;
    };
    const Case cases[] = {
        {"/ktagent/ktrproxy/cgi", "", "https://repo:7443/ktrepository/catalog", true},
        {"/ktagent/ktrproxy/cgi/", "", "https://repo:7443/ktrepository/cgi/", true},
        {"/ktagent/ktrproxy/CGI", "", "https://repo:7443/ktrepository/CGI", true},
        {"/ktagent/ktrproxy/a/b/c.htm", "", "https://repo:7443/ktrepository/a/b/c.htm", true},
        {"/ktagent/ktrproxy/cgi", "a=1&__KTRLEGACYURI__=/KTRM/p",
         "https://repo:7443/ktrepository/catalog?__KTRLEGACYURI__=/KTRM/p&a=1", true},
        // Only the first marker goes back.
        {"/ktagent/ktrproxy/cgi", "a=__KTRLEGACYURI__=/KTRM/p&b=__KTRLEGACYURI__=/KTRM/q",
         "https://repo:7443/ktrepository/catalog?a=__KTRLEGACYURI__=/KTRM/p&"
         "b=__KTRLEGACYURI__=/KTRM/q",
         true},
        {"/ktagent/ktrproxy/x", "v=a%26b%2Bc%23d%25e",
         "https://repo:7443/ktrepository/x?v=a%26b%2Bc%23d%25e", true},
        {"/ktagent/ktrproxy", "", "", false},
        {"/KTAGENT/KTRPROXY/x", "", "", false},
    };
    for (const Case& c : cases) {
        CURLEncodedData query;
        // An empty query is not parsed, so the proxy sees no parameters at all.
        if (!c.query.empty()) query.Parse(c.query.c_str());
        std::string url;
        EXPECT_EQ(KtrProxy::repositoryUrl("repo", c.path, query, url), c.ok) << c.path;
        if (c.ok) {
            // The first marker goes back to the repository's own parameter.
            std::string expected = c.url;
            // The expected addresses are written with the marker, as the proxy receives them. Only
            // the first one is turned back into "legacyuri=/ktrepository", which leaves the second
            // marker of the two-marker case in place.
            const std::size_t m = expected.find("__KTRLEGACYURI__=/KTRM");
            if (m != std::string::npos) expected.replace(m, 22, "legacyuri=/ktrepository");
            EXPECT_EQ(url, expected) << c.path;
        }
    }
}

// No additions; PageTest supplies get and run and the temporary configuration.
class KtrProxyTest : public pagetest::PageTest {};

TEST_F(KtrProxyTest, PathsWithoutAPageAndAbsentRepositoryAnswers) {
    // Status 400 and nothing sent (the entry point writes the bare status line).
    const Reply upper = get("/KTAGENT/KTRPROXY/x");
    // An empty body and no Content-type header show that only the bare status line was written.
    EXPECT_EQ(upper.body, "");
    EXPECT_EQ(upper.header.find("Content-type"), std::string::npos) << upper.header;
    // No repository configured: nothing to fetch from, so no page.
    const Reply none = get("/ktagent/ktrproxy/cgi");
    // The fixture configures no repository host, so there is nothing to fetch and the message page
    // is shown instead.
    EXPECT_NE(none.body.find("Message 701"), std::string::npos) << none.header << none.body;
}

}  // namespace
