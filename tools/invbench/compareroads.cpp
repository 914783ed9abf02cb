// compareroads: two ktagent binaries (an older build and this one) over one table of repository
// answers and settings, each against a fresh root, real host agents (snmpd) and the repository
// stand-in at clock scale 0.05, through the CGI front end; every byte a peer, a page or a file
// shows must be the same. Per case, in order: the inventory page (first, with the catalog
// answered 200), the page again (the catalog answered 304), the status query, GetInventory and
// InstallPackages (a bundle the catalog does not list: the refresh and its cache, no install).
// Compared: the requests the repository received (request line and body), "srextinv.xml" and
// "loclinv.xml" after each step, the rendered page, the replies, and the log's entries (message,
// task, data). The time stamp of "created" is the time of a save, and the stand-in's address is
// chosen afresh for each run: both are masked.
// Not a test: run by hand after a build. Usage: compareroads OLD_KTAGENT [NEW_KTAGENT]
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tools/invbench/agentrun.h"

namespace {

using invbench::AgentRun;
using Settings = std::vector<std::pair<std::string, std::string>>;

struct Case {
    const char* name;
    std::string offer;  // the stand-in's offer file (catalogroutes.py)
    Settings settings;
};

const std::string kVersions =
    "\"versions\": {\"qvkta\": [{\"category\": \"bundle\", \"value\": \"7.4.0-1\", \"package\": "
    "\"qvkta-7.4.0-1.rpm\", \"status\": \"1\"}]}";
const std::string kBundle =
    "\"bundle\": {\"name\": \"Reference\", \"packages\": [\"qvkta-7.4.0-1.rpm\", \"other.rpm\"]}";
const std::string kAll =
    "\"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", \"packages\": [\"a.rpm\"]}]";

std::vector<Case> cases() {
    return {
        {"nothing offered", "{}", {}},
        {"status 0", "{\"status\": \"0\", " + kAll + "}", {}},
        {"an update offered, status 1", "{\"status\": \"1\", " + kVersions + "}", {}},
        {"status 2, not equal", "{\"status\": \"2\", \"notEqual\": true, " + kVersions + "}", {}},
        {"versions must match the bundle",
         "{\"status\": \"0\", " + kVersions + ", " + kBundle + "}",
         {{"versionsMatchSP", "yes"}, {"referenceBundlekit", "bundle-a.xml"}}},
        {"mandatory bundle packages missing",
         "{\"status\": \"0\", " + kVersions + ", " + kBundle + "}",
         {{"mandatorySP", "yes"}}},
        {"repository rebuilding its catalog", "{\"status\": \"1\", \"busy\": true}", {}},
        {"reference bundle unknown", "{\"status\": \"0\"}", {{"referenceBundlekit", "nope.xml"}}},
    };
}

// The times of saves (the "created" stamp, as the page shows it too), the task ids the log
// makes from the time, and the length of a reply that names the stand-in's address.
std::string masked(const std::string& text) {
    static const std::regex varying(
        "utcDateTime=\"[^\"]*\"|Inventory of [0-9: -]* UTC|KTA[0-9]+|Content-length: [0-9]+");
    return std::regex_replace(text, varying, "*");
}

// The log's entries without their ids and times: message, task, data.
std::string entries(const std::string& log) {
    std::string out;
    for (std::size_t at = log.find("<entry "); at != std::string::npos;
         at = log.find("<entry ", at + 1)) {
        const std::string entry = log.substr(at, log.find("</entry>", at) - at);
        auto field = [&](const std::string& name) {
            const std::size_t open = entry.find("<" + name + ">");
            if (open == std::string::npos) return std::string();
            const std::size_t start = open + name.size() + 2;
            return entry.substr(start, entry.find("</" + name + ">", start) - start);
        };
        out += field("msgid") + "|" + field("taskid") + "|" + masked(field("data")) + "\n";
    }
    return out;
}

// Everything a run shows, step by step.
std::vector<std::pair<std::string, std::string>> runCase(const std::string& agent, const Case& c,
                                                         const std::string& offerPath) {
    testsupport::writeFile(offerPath, c.offer);
    AgentRun run(agent, "0.05", {"--catalog-offer", offerPath}, c.settings, "", true);
    std::vector<std::pair<std::string, std::string>> shown;
    const std::string address = run.host().address();
    auto masked = [&address](const std::string& text) {
        std::string out = ::masked(text);
        for (std::size_t at = out.find(address); at != std::string::npos;
             at = out.find(address, at))
            out.replace(at, address.size(), "REPOSITORY");
        return out;
    };
    auto files = [&](const std::string& step) {
        shown.push_back({step + ": srextinv.xml",
                         masked(testsupport::readFile(run.etc("sm/cache/srextinv.xml")))});
        shown.push_back({step + ": loclinv.xml",
                         masked(testsupport::readFile(run.etc("sm/cache/loclinv.xml")))});
    };
    auto pageStep = [&](const std::string& step) {
        const cgifront::Reply r = AgentRun::send(invbench::inventoryPage());
        shown.push_back({step + ": reply", r.header + ((r.prefixFlags & 1) ? "" : r.body)});
        if (r.prefixFlags & 1)
            shown.push_back({step + ": page", masked(testsupport::readFile(r.body))});
        files(step);
    };
    pageStep("first page");
    pageStep("page again");
    shown.push_back({"status query", AgentRun::send(invbench::statusQuery()).header});
    files("status query");
    const std::string inventory =
        "<method name=\"GetInventory\" type=\"call\"><caller taskid=\"CMP1\"/></method>";
    const cgifront::Reply got = AgentRun::send(invbench::xmlCall(inventory), {inventory});
    shown.push_back({"GetInventory", masked(got.header + got.body)});
    files("GetInventory");
    const std::string install =
        "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"CMP2\"/>"
        "<bundle fileName=\"not-listed.xml\"/></method>";
    const cgifront::Reply installed = AgentRun::send(invbench::xmlCall(install), {install});
    shown.push_back({"InstallPackages", masked(installed.header + installed.body)});
    files("InstallPackages");

    std::string requests;
    for (const std::string& r : run.host().requests()) {
        if (r.rfind("POST /ktrepository/catalog", 0) != 0) continue;
        requests +=
            r.substr(0, r.find("\r\n")) + "\n" + masked(r.substr(r.find("\r\n\r\n") + 4)) + "\n";
    }
    shown.push_back({"catalog requests", requests});
    shown.push_back({"log entries", masked(entries(run.logText()))});
    return shown;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: compareroads OLD_KTAGENT [NEW_KTAGENT]\n");
        return 2;
    }
    const std::string oldAgent = argv[1];
    const std::string newAgent = argc > 2 ? argv[2] : KTA_AGENT_BINARY;
    testsupport::TempDir work("compareroads");
    const std::string offer = work.sub("offer.json");
    int differing = 0, compared = 0;
    for (const Case& c : cases()) {
        const auto before = runCase(oldAgent, c, offer);
        const auto after = runCase(newAgent, c, offer);
        int same = 0;
        for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
            ++compared;
            if (before[i] == after[i]) {
                ++same;
                continue;
            }
            ++differing;
            const std::string& a = before[i].second;
            const std::string& b = after[i].second;
            std::size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
            std::printf("%s / %s: differs at byte %zu\n  old: %s\n  new: %s\n", c.name,
                        before[i].first.c_str(), at, a.substr(at > 40 ? at - 40 : 0, 160).c_str(),
                        b.substr(at > 40 ? at - 40 : 0, 160).c_str());
        }
        if (before.size() != after.size()) ++differing;
        std::printf("%-36s %d of %zu artefacts the same\n", c.name, same, before.size());
        std::fflush(stdout);
    }
    std::printf("%d of %d artefacts differ\n", differing, compared);
    return differing ? 1 : 0;
}
