// A real snmpd on 127.0.0.1 standing in for the host's management agents: started with
// "-c <its own snmpd.conf>" and a pass_persist program (snmppass.py) that serves the rows the
// test gives, changeable while it runs. Killed with its process group when the object goes.
// While it runs, the process list of the current (temporary) root shows this daemon alone: its
// bin/ps, which the agent's community search reads, lists only it. So no test sees another
// test's daemon, nor a sandbox's. Not shared between threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace testsupport {

// One row of the host agents' software version table.
struct SoftwareRow {
    unsigned row;
    int status;
    int type;
    std::string name;  // column 4
    std::string description;
    std::string version;      // column 8
    std::string extra = "x";  // columns 6 and 7, never read by the agent
};

// One row of the firmware version table.
struct FirmwareRow {
    unsigned row;
    int category;
    int deviceType;
    std::string description;
    std::string version;
    std::string location;
    std::string name;  // column 8
    std::string detail;
    int date;
    std::string extra = "x";  // column 7, never read by the agent
};

// What the agent serves.
struct SnmpRows {
    std::vector<SoftwareRow> software;
    std::vector<FirmwareRow> firmware;
    int probeStart = 7;
    int probeStep = 0;  // non-zero: every probe reading differs
    bool hasModel = true;
    std::string model = "Model 42";
    int hangAfter = -1;  // answer this many GETNEXT requests, then nothing more
    bool back = false;   // every GETNEXT answers the first cell of its table

    // A table the component pass accepts: the agent's own row and an SNMP agent row.
    static SnmpRows typical();
};

class SnmpAgent {
public:
    // Writes the configuration `confText` (where "$PASS" stands for the pass_persist line) at
    // `confName` inside a fresh folder, starts snmpd on the process's test port and lists it in
    // the current root's process list (never under the root "/"). An empty confText gives
    // "rocommunity <community>" and the view of everything.
    explicit SnmpAgent(const SnmpRows& rows, const std::string& confText = "",
                       const std::string& confName = "snmpd.conf");
    ~SnmpAgent();
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;

    // Whether the daemon answered; the reason is in its log otherwise.
    bool started() const { return started_; }
    // Replaces the rows it serves.
    void serve(const SnmpRows& rows);
    const std::string& configPath() const { return confPath_; }
    // Component passes begun since the start: each reads the probe twice.
    int passes() const;
    // Probe readings since the start: odd while a pass is between its two readings.
    int probeReads() const;
    const std::string& folder() const { return dir_.path(); }

    // The UDP port of this process's test agents, chosen once and exported as the agent's
    // port seam (QVKTASNMPPORT).
    static int port();
    // The community of the default configuration.
    static constexpr const char* kCommunity = "ktatest";

private:
    TempDir dir_{"kta-snmpd"};
    std::string confPath_;
    std::string processList_;  // the bin/ps written under the root, "" when none
    pid_t pid_ = -1;
    bool started_ = false;
};

}  // namespace testsupport
