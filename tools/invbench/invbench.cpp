// invbench: one getInventoryDOM of 300 components with a 50-entry ignore list, against a real
// snmpd and the repository stand-in over TLS, at clock scale 1, split by step: the SNMP pass,
// the second pass for Model_Number, the version tables dump, the ignore-list pruning, the
// repository's version call, the catalog POST, the answer's parsing, the status adjustment,
// and then the cache write the refresh does after it. Medians of the rounds, in milliseconds.
// Usage: invbench [rounds, default 5]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/core/ecb.h"
#include "agent/core/httprequest.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/ignorelist.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/localinventory.h"
#include "agent/inventory/softwarestatus.h"
#include "agent/inventory/steptimes.h"
#include "corlink/corlink.h"
#include "foundation/domwriter.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "tools/cgifront/frontend.h"
#include "tools/invbench/benchhost.h"
#include "tools/invbench/oldroads.h"

namespace {

using inv_handler::BuildStep;
using Clock = std::chrono::steady_clock;

// The 50 entries name software rows 3, 7, 11 and so on up to 199 (3 + 49 × 4), so every entry
// falls inside the 240 software rows the snmpd serves.
constexpr int kIgnoreEntries = 50;
constexpr int kStaleEntries = 5;  // installed now in another version: pruned, the list rewritten

// Indexed by the BuildStep values: main reads entry s for each s below BuildStep::kCount, so the
// order must follow that enum, and kStepNames[kCacheWrite] is the name printed last.
const char* const kStepNames[] = {
    "SNMP pass (1 s probe pause included)",
    "second pass for Model_Number (1 s pause)",
    "version tables dump",
    "ignore-list pruning",
    "version call (SRGetVersion)",
    "catalog POST",
    "answer parsing",
    "status adjustment",
    "cache write (srextinv.xml)",
};

// A request being served, with the handler the status query uses.
struct Served {
    // Each part is built on the previous one: the request from a document carrying only the user
    // variable, the CEcb over that request's control block, and the status handler over the CEcb.
    Served() {
        cgifront::Request r;
        r.vars = {{"HTTP_QVWRX_USER", "bench"}};
        request = CgiObel::HttpRequest::Create(cgifront::requestDocument(r));
        ecb = std::make_unique<CEcb>(&request->controlBlock());
        handler = std::make_unique<TAGSoftwareStatusHandler>(ecb.get());
    }
    // Releases the handler before the CEcb it points to; the request, declared first, goes last,
    // after the CEcb that holds its control block.
    ~Served() {
        handler.reset();
        ecb.reset();
    }
    smartPtr<CgiObel::HttpRequest, 0> request;
    std::unique_ptr<CEcb> ecb;
    std::unique_ptr<TAGSoftwareStatusHandler> handler;
};

// For example, i = 0 gives row 3, "package3", with version 0.9, which differs from the installed
// 1.3; i = 5 gives row 23 with version 1.23, the installed one.
std::string ignoreList() {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ignoreitemlist>";
    for (int i = 0; i < kIgnoreEntries; ++i) {
        const int row = 3 + i * 4;
        const std::string version =
            i < kStaleEntries ? "0.9" : invbench::softwareVersion(row);  // stale ones first
        text += "<ignoreitem><key>" + invbench::softwareName(row) + "</key><version>" + version +
                "</version></ignoreitem>";
    }
    return text + "</ignoreitemlist>";
}

// Converts a duration to fractional milliseconds, so sub-millisecond steps still show as decimals.
double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the vector by value so sorting leaves the caller's samples alone; with an even count it
// picks the upper middle (4 values give index 2), and an empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Writes the document through DomWriter as UTF-8 text, used both to copy the local document and to
// keep the last round's extended document.
std::string serialised(xercesc::DOMDocument* doc) {
    std::ostringstream out;
    DomWriter writer(&out);
    writer.Write(doc, u"UTF-8");
    return out.str();
}

// A document parsed from text, owned by its parser.
struct Parsed {
    // The document belongs to the parser, so doc() is valid only while this Parsed lives; each
    // timed block below therefore holds its own Parsed in its own scope.
    explicit Parsed(const std::string& text) {
        Xml::ownFileParser(parser);
        xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                         u"bench");
        parser.parse(input);
    }
    xercesc::DOMDocument* doc() { return parser.getDocument(); }
    xercesc::XercesDOMParser parser;
};

// Wall time in milliseconds of one call, with nothing outside step() in the measurement.
double timed(const std::function<void()>& step) {
    const Clock::time_point start = Clock::now();
    step();
    return ms(Clock::now() - start);
}

// The three steps beside their earlier implementations on the same documents, in this process:
// pruning (the local document of a fresh build, the 50-entry list), the adjustment's queries
// (the extended document) and the answer's parsing (the extended document inside an answer).
void compareWithOldRoads(const std::string& extended, int rounds) {
    // One local document is built, and any ignoreitemlist element is removed from it before it is
    // turned into text, so every round parses the same starting text.
    Served served;
    xercesc::DOMDocument* built = inv_handler::getLocalInventoryDOM(*served.handler);
    if (!built) return;
    if (xercesc::DOMNode* copy = built->getElementsByTagName(u"ignoreitemlist")->item(0))
        copy->getParentNode()->removeChild(copy);
    const std::string local = serialised(built);
    // The extended document is wrapped in an SRExtendSoftwareInventory response and written under
    // the etc directory, so both answer parsers read the same file.
    const std::string answerFile = OsUtil::getEtcDir().str() + "bench-answer.xml";
    testsupport::writeFile(answerFile,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><method "
                           "name=\"SRExtendSoftwareInventory\" type=\"response\"><output>" +
                               extended + "</output></method>");
    std::vector<double> pruneNew, pruneOld, adjustNew, adjustOld, answerNew, answerOld;
    // Each old and new step gets a fresh parse of the same text, so neither sees what the other
    // changed.
    for (int round = 0; round < rounds; ++round) {
        {
            Parsed doc(local);
            auto* installed = static_cast<xercesc::DOMElement*>(
                doc.doc()->getElementsByTagName(u"installedSoftware")->item(0));
            // The list is written again before each pruning, since the pruning rewrites it.
            testsupport::writeFile(inv_handler::getIgnoreListPath().str(), ignoreList());
            pruneNew.push_back(timed(
                [&] { inv_handler::applyIgnoreList(*served.handler, doc.doc(), installed); }));
        }
        {
            Parsed doc(local);
            testsupport::writeFile(inv_handler::getIgnoreListPath().str(), ignoreList());
            pruneOld.push_back(timed([&] { invbench::old::prune(doc.doc()); }));
        }
        {
            Parsed doc(extended);
            adjustNew.push_back(timed([&] { inv_handler::adjustInventoryStatus(doc.doc()); }));
        }
        {
            Parsed doc(extended);
            adjustOld.push_back(timed([&] { invbench::old::adjustQueries(doc.doc()); }));
        }
        {
            // A fresh handler for each new answer parse; the earlier copyAnswer takes only the
            // file.
            Served answering;
            answerNew.push_back(
                timed([&] { inv_handler::extendedFromAnswer(answerFile, *answering.handler); }));
        }
        answerOld.push_back(timed([&] { invbench::old::copyAnswer(answerFile); }));
    }
    std::printf("beside the earlier implementations, same documents, median of %d:\n", rounds);
    std::printf("  %-42s %9.1f ms, earlier %9.1f ms\n", "ignore-list pruning", median(pruneNew),
                median(pruneOld));
    std::printf("  %-42s %9.1f ms, earlier %9.1f ms (its queries only)\n", "status adjustment",
                median(adjustNew), median(adjustOld));
    std::printf("  %-42s %9.1f ms, earlier %9.1f ms\n", "answer parsing", median(answerNew),
                median(answerOld));
}

}  // namespace

int main(int argc, char** argv) {
    // At least one round: a non-numeric argument makes atoi return 0, which becomes 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Everything runs under a temporary root: the message file, the sm tree, identity.xsl and the
    // client CA are copied there before anything reads the etc or web data directories.
    testsupport::TempDir root("invbench-root");
    OsUtil::setRootForTests(root.path());
    const std::string etc = OsUtil::getEtcDir().str();
    const std::string data = testsupport::sourceDir() + "/data";
    std::filesystem::create_directories(etc + "sm");
    std::filesystem::copy(data + "/ktagent.msg", etc);
    std::filesystem::copy(data + "/sm", etc + "sm", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data + "/identity.xsl", etc + "sm/xsl/identity.xsl");
    const std::string webData = OsUtil::getWebAppDataDir().str();
    std::filesystem::create_directories(webData);
    std::filesystem::copy(testsupport::MgmtHost::certsDir() + "/clientca.pem", webData);

    // The Xerces and Xalan scopes last until main returns, so every DOM document below is created
    // and freed while both are active.
    Xml::XercesScope xerces;
    Xml::XalanScope xalan;
    inv_handler::initInventory();
    std::filesystem::create_directories(inv_handler::getCacheDir());
    CorlinkInit(webData.c_str(), webData.c_str());  // the library's own time-outs

    // ready() checks only that snmpd started.
    invbench::Peers peers;
    if (!peers.ready()) {
        std::fprintf(stderr, "snmpd did not start\n");
        return 1;
    }
    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", peers.repository());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        settings.setValue("usernamepassword", "yes");
        settings.setValue("referenceBundlekit", invbench::kBundle);
        settings.setValue("versionsMatchSP", "yes");
        settings.setValue("mandatorySP", "yes");
        if (!settings.save()) {
            std::fprintf(stderr, "settings not saved\n");
            return 1;
        }
    }
    {
        // An untimed warm-up build, so the first round does not pay for the setup the comment
        // names.
        Served warm;  // finds the community, starts the pass_persist program
        inv_handler::getLocalInventoryDOM(*warm.handler);
    }

    // One vector per BuildStep, each gaining one sample per round.
    const std::size_t steps = static_cast<std::size_t>(BuildStep::kCount);
    std::vector<std::vector<double>> stepMs(steps);
    std::vector<double> totals, others;
    int result = -1;
    std::size_t listed = 0;
    std::string extendedText;  // the last round's extended document
    for (int round = 0; round < rounds; ++round) {
        // Rewritten each round because pruning rewrites the list, so every round prunes the same
        // 50 entries.
        testsupport::writeFile(inv_handler::getIgnoreListPath().str(), ignoreList());
        inv_handler::clearInventoryCache();  // a whole answer each round, not a 304
        inv_handler::StepTimes times;
        // The build records its step durations into times; the pointer is cleared again before
        // times goes out of scope.
        inv_handler::setStepTimes(&times);
        Served served;
        SmCfg settings(nullptr);
        xercesc::DOMDocument* document = nullptr;
        const Clock::time_point start = Clock::now();
        // Only a result of 2 leads to the cache write and to keeping the extended text, and that
        // write runs after total is taken, as the printout says.
        result = inv_handler::getInventoryDOM(*served.handler, document, settings);
        const std::chrono::nanoseconds total = Clock::now() - start;
        if (result == 2)
            inv_handler::cacheExtendedInventory(document, peers.repository(), *served.handler);
        inv_handler::setStepTimes(nullptr);
        if (document) listed = document->getElementsByTagName(u"swItem")->getLength();
        if (result == 2) extendedText = serialised(document);
        // Counted leaves out the cache write because it lies outside total; others is the part of
        // total that no step recorded.
        std::chrono::nanoseconds counted{};
        for (std::size_t s = 0; s < steps; ++s) {
            stepMs[s].push_back(ms(times.total[s]));
            if (s != static_cast<std::size_t>(BuildStep::kCacheWrite)) counted += times.total[s];
        }
        totals.push_back(ms(total));
        others.push_back(ms(total - counted));
    }
    // The final list is read back and its ignoreitem elements counted, which shows how many
    // entries the rounds left in it.
    const std::string kept = testsupport::readFile(inv_handler::getIgnoreListPath().str());
    std::size_t remaining = 0;
    for (std::size_t at = kept.find("<ignoreitem>"); at != std::string::npos;
         at = kept.find("<ignoreitem>", at + 1))
        ++remaining;

    std::printf(
        "getInventoryDOM: %d software and %d firmware rows (%zu items listed), %d-entry ignore "
        "list (%zu kept), repository over TLS; result %d; clock scale 1; median of %d rounds\n",
        invbench::kSoftwareRows, invbench::kFirmwareRows, listed, kIgnoreEntries, remaining, result,
        rounds);
    // The cache write is skipped here and printed on its own after the total, since it is not part
    // of getInventoryDOM.
    for (std::size_t s = 0; s < steps; ++s) {
        if (s == static_cast<std::size_t>(BuildStep::kCacheWrite)) continue;
        std::printf("  %-42s %9.1f ms\n", kStepNames[s], median(stepMs[s]));
    }
    std::printf("  %-42s %9.1f ms\n", "other (document building, locks)", median(others));
    std::printf("  %-42s %9.1f ms\n", "getInventoryDOM total", median(totals));
    std::printf("  %-42s %9.1f ms (after it, as the refresh does)\n",
                kStepNames[static_cast<std::size_t>(BuildStep::kCacheWrite)],
                median(stepMs[static_cast<std::size_t>(BuildStep::kCacheWrite)]));
    // The comparison needs extendedText, which is set only by a round that returned 2.
    if (result == 2) compareWithOldRoads(extendedText, rounds);
    CorlinkTerm();
    inv_handler::terminateInventory();
    // The exit status is 0 only when the last round returned 2.
    return result == 2 ? 0 : 1;
}
