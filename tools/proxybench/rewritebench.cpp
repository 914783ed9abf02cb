// The repository-manager proxy's page rewrite in-process, beside the rewrite it replaced (one
// pass over the whole page per pair of the table), on the stand-in's package page of 1,000 and
// 10,000 rows (about 100 KB and 1 MB). Not a test: run by hand after a build.
//   rewritebench [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/handlers/ktrproxyhandler.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kIcons[] = {"crit", "info", "major", "minor", "norm", "unk"};

// The stand-in's package page (tools/mgmthost/repomgrroutes.py) with `rows` rows.
std::string packagePage(int rows) {
    std::string page =
        "<html><head><title>Packages</title><link rel=\"stylesheet\" href=\"ktrepmgr.css\">"
        "</head><body><h1>Packages of the ktrepository</h1><p><a id=\"sort\" "
        "href=\"/cgi-bin/ktrepository/cgi?legacyuri=/ktrepository/packages.htm&amp;sort=date\">"
        "Sort by date</a></p><table class=\"list\">";
    for (int n = 0; n < rows; ++n) {
        const std::string icon = kIcons[n % 6];
        page += "<tr><td><img id=\"i15-" + std::to_string(n) + "\" src=\"img/status_" + icon +
                "_15x15.gif\" alt=\"" + icon + "\"></td><td>pkg-" + std::to_string(n) +
                ".rpm</td></tr>";
    }
    page +=
        "</table><p class=\"foot\"><a id=\"home\" href=\"/cgi-bin/ktrepository/cgi\">Start "
        "page</a> <a id=\"help\" href=\"/ktrepository/help\">Help</a></p></body></html>";
    return page;
}

// The former rewrite: the whole page once per pair.
std::string rewriteByPasses(std::string page) {
    std::string out;
    for (const auto& [found, replacement] : KtrProxy::proxyRewriteTable) {
        std::size_t from = 0;
        std::size_t at = page.find(found);
        if (at == std::string::npos) continue;
        out.clear();
        out.reserve(page.size());
        for (; at != std::string::npos; at = page.find(found, from)) {
            out.append(page, from, at - from);
            out += replacement;
            from = at + found.size();
        }
        out.append(page, from, std::string::npos);
        page.swap(out);
    }
    return page;
}

template <class F>
double medianMs(int repeats, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        const Clock::time_point t = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::printf("%8s %10s %14s %14s %8s\n", "rows", "bytes", "passes_ms", "one_pass_ms", "ratio");
    for (int rows : {1000, 10000}) {
        const std::string page = packagePage(rows);
        if (KtrProxy::rewritePage(page) != rewriteByPasses(page)) {
            std::fprintf(stderr, "rewritebench: the two rewrites differ on %d rows\n", rows);
            return 1;
        }
        std::size_t sink = 0;
        const double passes = medianMs(repeats, [&] { sink += rewriteByPasses(page).size(); });
        const double onePass =
            medianMs(repeats, [&] { sink += KtrProxy::rewritePage(page).size(); });
        std::printf("%8d %10zu %14.2f %14.2f %8.2f\n", rows, page.size(), passes, onePass,
                    onePass / passes);
        if (sink == 0) return 1;
    }
    return 0;
}
