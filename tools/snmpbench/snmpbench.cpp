// snmpbench: the component inventory over a real snmpd serving 500 software and 100 firmware
// rows, beside "snmpwalk -v1" of the same two tables in the same run: the two table walks, the
// whole pass (with its one-second probe pause) and the community discovery.
// Usage: snmpbench [rounds, default 5]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent/inventory/communities.h"
#include "agent/inventory/componentinventory.h"
#include "agent/inventory/invhandler.h"
#include "foundation/hostinfo.h"
#include "foundation/root.h"
#include "tests/support/snmpagent.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times one call of `step` on the steady clock, so changes to the system clock do not affect it;
// anything the step waits for, such as a child process, is included.
double millisOf(const std::function<void()>& step) {
    const Clock::time_point start = Clock::now();
    step();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of `rounds` timed runs.
double median(int rounds, const std::function<void()>& step) {
    // Each round gets its own timing; the vector is never empty, because main passes at least one
    // round.
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(millisOf(step));
    std::sort(times.begin(), times.end());
    // For 5 rounds the sorted index 2 is the true middle; for an even count such as 4, index 2 is
    // the upper of the two middle values.
    return times[times.size() / 2];
}

// 500 software rows (two fixed ones, then rows 3 to 500) and 100 firmware rows; the second field
// of the generated software rows alternates by row number: row 3 gets 2 and row 4 gets 3.
testsupport::SnmpRows benchRows() {
    testsupport::SnmpRows rows;
    rows.software.push_back({1, 2, 1, "QVKTA.noarch", "The agent", "7.3.2-0"});
    rows.software.push_back({2, 2, 1, "net-snmp", "SNMP agent", "5.9.3"});
    for (unsigned r = 3; r <= 500; ++r)
        rows.software.push_back({r, r % 2 ? 2 : 3, 1, "package" + std::to_string(r) + ".i386",
                                 "Package number " + std::to_string(r), "1." + std::to_string(r)});
    for (unsigned r = 1; r <= 100; ++r)
        rows.firmware.push_back({r, 1, 5, "Firmware " + std::to_string(r), "2." + std::to_string(r),
                                 "Slot " + std::to_string(r), "FW" + std::to_string(r), "detail",
                                 1700000000});
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number and a negative value for "-3"; both are raised to
    // 1, so median always has at least one figure.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testsupport::TempDir root("snmpbench-root");
    // Set before the inventory is initialised and before the agent starts, so both run against the
    // temporary root.
    OsUtil::setRootForTests(root.path());
    inv_handler::initInventory();
    // Called only for its effect, before the agent is built; the value itself is read again below.
    testsupport::SnmpAgent::port();
    testsupport::SnmpAgent agent(benchRows());
    if (!agent.started()) {
        std::fprintf(stderr, "snmpd did not start; see %s/snmpd.log\n", agent.folder().c_str());
        return 1;
    }
    const std::string target = "127.0.0.1:" + std::to_string(testsupport::SnmpAgent::port());
    // Runs snmpwalk with no MIBs loaded, numeric OIDs (-On) and a persistence folder inside the
    // agent's folder; returns the number of output lines, one per cell that was walked.
    auto snmpwalk = [&](const char* table) {
        std::string out;
        OsUtil::runProcessOutput(
            {"/usr/bin/env", "MIBS=", "SNMP_PERSISTENT_DIR=" + agent.folder() + "/persist",
             "/usr/bin/snmpwalk", "-v1", "-c", testsupport::SnmpAgent::kCommunity, "-On", target,
             table},
            out);
        return std::count(out.begin(), out.end(), '\n');
    };
    const char* community = testsupport::SnmpAgent::kCommunity;
    ComponentSet warm;
    // Run once outside the timings, so its start-up cost does not land in the first timed round.
    walkSoftwareTable("localhost", community, warm);  // starts the pass_persist program

    // Overwritten by each round; the value from the last round is the one printed.
    long cells = 0;
    const double walkTool = median(rounds, [&] {
        cells =
            snmpwalk(".1.3.6.1.4.1.47311.11.2.7.2.1") + snmpwalk(".1.3.6.1.4.1.47311.11.2.14.1.1");
    });
    std::size_t records = 0;
    const double walkAgent = median(rounds, [&] {
        ComponentSet set;
        walkSoftwareTable("localhost", community, set);
        walkFirmwareTable("localhost", community, set);
        records = set.size();
    });
    bool passResult = false;
    // At most 3 rounds, because each pass includes a one-second pause; with the default of 5 only
    // 3 runs are made.
    const double pass = median(std::min(rounds, 3), [&] {
        ComponentSet set;
        uString model;
        passResult = getComponentInventory(set, model);
    });
    const double discovery = median(rounds, [] { chooseCommunity(); });

    std::printf("cells per walk pair: %ld (snmpwalk), records: %zu\n", cells, records);
    // A ratio above 1 means the agent's two walks took longer than snmpwalk's.
    std::printf("walks, software + firmware: agent %.1f ms, snmpwalk -v1 %.1f ms, ratio %.2f\n",
                walkAgent, walkTool, walkAgent / walkTool);
    std::printf("whole pass (1 s probe pause included): %.1f ms, result %s\n", pass,
                passResult ? "true" : "false");
    std::printf("community discovery: %.1f ms\n", discovery);
    return 0;
}
