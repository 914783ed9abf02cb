/*
 * Runs snmpd for one test on a loopback UDP port, with a pass_persist script that serves rows from
 * a JSON file in the agent's folder. The constructor writes the rows, the script wrapper and the
 * configuration, starts snmpd in its own process group, waits for its banner in the log, and warms
 * the script with one GET. serve rewrites the rows while the agent runs, and the destructor kills
 * the group. probeReads reads a count from a file beside the rows.
 */
#include "tests/support/snmpagent.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/root.h"

namespace testsupport {

namespace {

constexpr char kProcessList[] = "/bin/ps";
constexpr char kPortVar[] = "QVKTASNMPPORT";
constexpr char kSoftwareTable[] = ".1.3.6.1.4.1.47311.11.2.7.2.1";
constexpr char kFirmwareTable[] = ".1.3.6.1.4.1.47311.11.2.14.1.1";
constexpr char kProbe[] = ".1.3.6.1.4.1.47311.11.2.7.1.0";
constexpr char kModel[] = ".1.3.6.1.4.1.47311.2.2.4.2.0";

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Appends one [oid, type, value] triple, the OID being table.column.row; first decides whether a
// comma goes before it.
void cell(std::ostringstream& out, bool& first, const char* table, int column, unsigned row,
          const char* type, const std::string& value) {
    out << (first ? "" : ",") << "["
        << jsonText(std::string(table) + "." + std::to_string(column) + "." + std::to_string(row))
        << "," << jsonText(type) << "," << jsonText(value) << "]";
    first = false;
}

// Every software row gives columns 1-9 and every firmware row columns 1-11, with extra repeated in
// several columns; probe, model, hangAfter and back follow the cells, and a missing model is
// written as JSON null.
std::string rowsJson(const SnmpRows& rows) {
    std::ostringstream out;
    out << "{\"cells\":[";
    bool first = true;
    for (const SoftwareRow& r : rows.software) {
        cell(out, first, kSoftwareTable, 1, r.row, "integer", std::to_string(r.row));
        cell(out, first, kSoftwareTable, 2, r.row, "integer", std::to_string(r.status));
        cell(out, first, kSoftwareTable, 3, r.row, "integer", std::to_string(r.type));
        cell(out, first, kSoftwareTable, 4, r.row, "string", r.name);
        cell(out, first, kSoftwareTable, 5, r.row, "string", r.description);
        cell(out, first, kSoftwareTable, 6, r.row, "string", r.extra);
        cell(out, first, kSoftwareTable, 7, r.row, "string", r.extra);
        cell(out, first, kSoftwareTable, 8, r.row, "string", r.version);
        cell(out, first, kSoftwareTable, 9, r.row, "string", r.extra);
    }
    for (const FirmwareRow& r : rows.firmware) {
        cell(out, first, kFirmwareTable, 1, r.row, "integer", std::to_string(r.row));
        cell(out, first, kFirmwareTable, 2, r.row, "integer", std::to_string(r.category));
        cell(out, first, kFirmwareTable, 3, r.row, "integer", std::to_string(r.deviceType));
        cell(out, first, kFirmwareTable, 4, r.row, "string", r.description);
        cell(out, first, kFirmwareTable, 5, r.row, "string", r.version);
        cell(out, first, kFirmwareTable, 6, r.row, "string", r.location);
        cell(out, first, kFirmwareTable, 7, r.row, "string", r.extra);
        cell(out, first, kFirmwareTable, 8, r.row, "string", r.name);
        cell(out, first, kFirmwareTable, 9, r.row, "string", r.detail);
        cell(out, first, kFirmwareTable, 10, r.row, "integer", std::to_string(r.date));
        cell(out, first, kFirmwareTable, 11, r.row, "string", r.extra);
    }
    out << "],\"probe\":{\"oid\":" << jsonText(kProbe) << ",\"start\":" << rows.probeStart
        << ",\"step\":" << rows.probeStep << "},\"model\":{\"oid\":" << jsonText(kModel)
        << ",\"value\":" << (rows.hasModel ? jsonText(rows.model) : "null")
        << "},\"hangAfter\":" << rows.hangAfter << ",\"back\":" << (rows.back ? "true" : "false")
        << "}\n";
    return out.str();
}

}  // namespace

SnmpRows SnmpRows::typical() {
    SnmpRows rows;
    rows.software = {
        {1, 2, 1, "QVKTA.noarch", "The agent", "7.3.2-0"},
        {2, 2, 1, "net-snmp", "SNMP agent", "5.9.3"},
        {3, 3, 2, "hpdriver", "A driver", "1.0"},
    };
    rows.firmware = {
        {1, 1, 5, "System ROM", "2024.01", "Slot 0", "ROM.A", "boot", 1700000000},
        {2, 1, 6, "NIC firmware", "3.2", "Slot 1", "NIC.B", "net", 1600000000},
    };
    return rows;
}

int SnmpAgent::port() {
    // Chosen once per process and exported in the environment, so every agent of the run, and any
    // child started afterwards, sees the same port.
    static const int chosen = [] {
        const int p = freeLoopbackPort(SOCK_DGRAM);
        setenv(kPortVar, std::to_string(p).c_str(), 1);
        return p;
    }();
    return chosen;
}

SnmpAgent::SnmpAgent(const SnmpRows& rows, const std::string& confText,
                     const std::string& confName) {
    const std::string rowsPath = dir_.sub("rows.json");
    const std::string wrapper = dir_.sub("pass.sh");
    serve(rows);
    writeFile(wrapper, "#!/bin/sh\nexec /usr/bin/python3 " + sourceDir() +
                           "/tests/support/snmppass.py " + rowsPath + "\n");
    chmod(wrapper.c_str(), 0755);
    // A $PASS in the configuration text is replaced, first occurrence only, by the pass_persist
    // line; the default configuration holds it along with a read-only community.
    const std::string pass = "pass_persist .1.3.6.1.4.1.47311 " + wrapper;
    // An empty confText selects the default configuration, and only then is the script warmed
    // after the start.
    std::string text =
        confText.empty() ? std::string("rocommunity ") + kCommunity + "\n$PASS\n" : confText;
    const std::size_t at = text.find("$PASS");
    if (at != std::string::npos) text.replace(at, 5, pass);
    confPath_ = dir_.sub(confName);
    writeFile(confPath_, "dontLogTCPWrappersConnects yes\n" + text);
    mkdirRecursive(dir_.sub("persist"));

    OsUtil::ProcessOptions options;
    options.newProcessGroup = true;
    options.stdoutFile = dir_.sub("snmpd.log");
    options.stderrFile = options.stdoutFile;
    // -f keeps snmpd in the foreground so pid_ is the daemon itself, which the destructor kills by
    // group; its output goes to snmpd.log, where the start is detected.
    pid_ =
        OsUtil::startProcess({"/usr/bin/env", "MIBS=", "SNMP_PERSISTENT_DIR=" + dir_.sub("persist"),
                              "/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", confPath_, "-I", "-smux",
                              "udp:127.0.0.1:" + std::to_string(port())},
                             options);
    // The root's process list: the real ps, asked about this daemon only.
    if (pid_ > 0 && OsUtil::rootDir() != "/") {
        // Only under a test root other than /, so the system's own ps is never overwritten.
        processList_ = OsUtil::underRoot(kProcessList);
        mkdirRecursive(processList_.substr(0, processList_.rfind('/')));
        writeFile(processList_,
                  "#!/bin/sh\nexec /bin/ps -o command -p " + std::to_string(pid_) + "\n");
        chmod(processList_.c_str(), 0755);
    }
    // Polls the log for the banner up to 1000 times 10 ms, about 10 s; started_ stays false when
    // snmpd fails to start or is slower than that.
    for (int i = 0; pid_ > 0 && i < 1000 && !started_; ++i) {
        started_ = readFile(options.stdoutFile).find("NET-SNMP version") != std::string::npos;
        if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // snmpd starts the pass_persist program at the first question; asked here with a long wait,
    // so that its start on a loaded machine never costs a test's first query its answer. The
    // model GET touches none of the program's counters.
    if (started_ && confText.empty()) {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/snmpget", "-v1", "-c", kCommunity, "-t", "30", "-r",
                                  "0", "udp:127.0.0.1:" + std::to_string(port()), kModel},
                                 out);
    }
}

SnmpAgent::~SnmpAgent() {
    if (!processList_.empty()) std::remove(processList_.c_str());
    if (pid_ > 0) {
        // The negative pid signals the whole process group, so processes snmpd started in that
        // group go with it.
        kill(-pid_, SIGKILL);
        OsUtil::waitProcess(pid_);
    }
}

// Two probe reads make one pass: e.g. a count of 7 gives 3.
int SnmpAgent::passes() const { return probeReads() / 2; }

int SnmpAgent::probeReads() const {
    // An empty or non-numeric file reads as 0.
    return std::atoi(readFile(dir_.sub("rows.json.probes")).c_str());
}

void SnmpAgent::serve(const SnmpRows& rows) {
    // Written aside and renamed, so the program never reads a half-written file.
    const std::string path = dir_.sub("rows.json");
    writeFile(path + ".new", rowsJson(rows));
    std::rename((path + ".new").c_str(), path.c_str());
}

}  // namespace testsupport
