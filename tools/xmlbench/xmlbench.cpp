// xmlbench: the agent's XML methods against the real ktagent daemon.
//  - GetVersion round trips per second, sequential and from 16 concurrent clients, beside the
//    status query "getdwpstatus" in the same run;
//  - GetTaskStatus time on logs of 1,000, 10,000 and 100,000 entries (it renders the whole log
//    per call);
//  - EnumerateInstances time against a real snmpd serving 500 software and 100 firmware rows,
//    split into the inventory refresh and the rendering of the settings through cfgcim.xsl.
// Usage: xmlbench [requests per rate run, default 2000]
//        xmlbench reader [MB ...]: the reader of outside XML over a table of shapes, in this
//        process (see readerbench.h).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/root.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"
#include "tests/support/snmpagent.h"
#include "tools/benchsupport/datagramecho.h"
#include "tools/cgifront/frontend.h"
#include "tools/xmlbench/readerbench.h"

namespace {

// Concurrent clients in the rate runs; main rejects a request count below this.
constexpr int kConcurrent = 16;
constexpr int kStatusCalls = 5;
constexpr int kEnumCalls = 10;
const char kRights[] = "READ_ONLY:10;OPER_READ_WRITE:11";

using Clock = std::chrono::steady_clock;

// Builds the front end's request document; `cim` adds the CIM operation header that the
// EnumerateInstances call is sent with.
std::string xmlCall(const std::string& body, const std::string& path, bool cim) {
    cgifront::Request r;
    r.vars = {{"REQUEST_METHOD", "POST"},
              {"SCRIPT_URL", path},
              {"CONTENT_TYPE", "text/xml"},
              {"CONTENT_LENGTH", std::to_string(body.size())},
              {"HTTP_ktagent_Prop", kRights}};
    if (cim) r.vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
    r.data = {body};
    return cgifront::requestDocument(r);
}

// A rate client: `count` exchanges of doc, each reply checked; stops at the first failure and
// returns how many were answered.
std::function<int(int)> client(const std::string& doc, int count,
                               const std::function<bool(const cgifront::Reply&)>& ok) {
    // Each client captures its own copies and builds its own FrontEnd; the int argument is not
    // used. Each exchange may take up to 60000 (the value passed as the timeout). The return value
    // is the index of the first failure, or count when all succeed.
    return [doc, count, ok](int) {
        cgifront::FrontEnd fe;
        cgifront::Reply reply;
        for (int i = 0; i < count; ++i)
            if (!fe.exchange(doc, reply, 60000) || !ok(reply)) return i;
        return count;
    };
}

// Milliseconds of one exchange, averaged over n; -1 when one failed.
double averageMs(const std::string& doc, int n, const std::string& mustHold) {
    // One FrontEnd for all n exchanges; the first failed exchange, or a reply without `mustHold`,
    // returns -1 at once.
    cgifront::FrontEnd fe;
    cgifront::Reply reply;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        if (!fe.exchange(doc, reply, 600000) || reply.body.find(mustHold) == std::string::npos)
            return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

// Starts the daemon, then waits for its socket file for at most 4000 × 5 ms = 20 s. A socket that
// never appears is not reported here; the requests fail later instead.
struct Agent {
    explicit Agent(const std::string& root) {
        pid = OsUtil::startProcess({KTA_AGENT_BINARY});
        const std::string socket = cgifront::defaultSocketDir() + "/socket0";
        struct stat st;
        for (int i = 0; i < 4000 && ::stat(socket.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)root;
    }
    ~Agent() {
        ::kill(pid, SIGTERM);
        OsUtil::waitProcess(pid);
        // Removing the socket matters because the next Agent's wait checks only that the file
        // exists, and a leftover file would end that wait at once.
        std::filesystem::remove(cgifront::defaultSocketDir() + "/socket0");
    }
    pid_t pid;
};

// Appends entries to the agent's log (the daemon is not running): a few per task.
void fillLog(const std::string& logPath, const std::string& msgPath, int entries) {
    // Removed first, so the log holds exactly `entries` entries.
    std::filesystem::remove(logPath);
    {
        smartPtr<ktLog, 0> log = ktLog::GetInstance(LogConst::kRootName, LogConst::kVersion,
                                                    LogConst::kIdPrefix, msgPath, logPath);
        for (int i = 0; i < entries; ++i) {
            // Four entries per task: i = 28 to 31 belong to TASK7, and the first of each four uses
            // 20 where the rest use 212.
            KTALog::TaskEvent event(i % 4 == 0 ? 20 : 212, "TASK" + std::to_string(i / 4), "");
            log->Write(event);
        }
    }
    // The inner block releases the log handle before the instance is reset, so the daemon started
    // next opens the log on its own.
    ktLog::ResetInstanceForTests();
}

// The host agents' tables of the benchmark.
testsupport::SnmpRows benchRows() {
    // Same sizes as the SNMP benchmark's rows, but the second field of every generated software
    // row is 2.
    testsupport::SnmpRows rows;
    rows.software.push_back({1, 2, 1, "QVKTA.noarch", "The agent", "7.3.2-0"});
    rows.software.push_back({2, 2, 1, "net-snmp", "SNMP agent", "5.9.3"});
    for (unsigned r = 3; r <= 500; ++r)
        rows.software.push_back({r, 2, 1, "package" + std::to_string(r) + ".i386",
                                 "Package number " + std::to_string(r), "1." + std::to_string(r)});
    for (unsigned r = 1; r <= 100; ++r)
        rows.firmware.push_back({r, 1, 5, "Firmware " + std::to_string(r), "2." + std::to_string(r),
                                 "Slot " + std::to_string(r), "FW" + std::to_string(r), "detail",
                                 1700000000});
    return rows;
}

// Milliseconds of rendering the settings through cfgcim.xsl in this process, averaged over n.
double renderMs(const std::string& stylesheet, int n) {
    Xml::XalanScope xalan;
    SmCfg settings(nullptr);
    // Done before the transform is set up, so the password the reply is checked for is in
    // encrypted form in the rendered document.
    settings.encryptValue("srLoginPassword");
    XSLTParameters params;
    params.add(XslParam::kMessageId, xslParamLiteral("1"));
    XSLTTransform transform;
    transform.setStylesheet(stylesheet);
    transform.setParameters(params);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::ostringstream out;
        // The transform is set up once and applied n times; any failure returns -1.
        if (!transform.applyTransform(settings.getDocument(), &out)) return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
    // readerBench receives only the arguments after "reader", which are the MB sizes.
    if (argc > 1 && std::string(argv[1]) == "reader") return readerBench(argc - 2, argv + 2);
    // atoi gives 0 for text that is not a number, which is below kConcurrent and leads to the
    // usage message.
    const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (total < kConcurrent) {
        std::fprintf(stderr, "usage: xmlbench [requests per rate run >= %d]\n", kConcurrent);
        return 2;
    }
    char tmpl[] = "/tmp/xmlbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    OsUtil::setRootForTests(root);  // also exported for the daemon
    const std::string etc = root + "/opt/qv/ktagent/etc";
    const std::string data = std::string(KTA_SOURCE_DIR) + "/data";
    std::filesystem::create_directories(etc + "/sm");
    std::filesystem::copy(data + "/ktagent.msg", etc);
    std::filesystem::copy(data + "/sm", etc + "/sm", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data + "/identity.xsl", etc + "/sm/xsl/identity.xsl");
    ::setenv("QVKTADONOTFORK", "yes", 1);
    ::setenv("QVKTASYSLOGFILE", (root + "/syslog").c_str(), 1);
    const std::string logPath = root + "/var/spool/daltrix/ktagent/log/ktagent.log";
    std::filesystem::create_directories(root + "/var/spool/daltrix/ktagent/log");

    const std::string version =
        xmlCall("<method name=\"GetVersion\" type=\"call\"><caller taskid=\"B1\"/></method>",
                "/ktagent", false);
    const std::string status = cgifront::requestDocument(
        {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "getdwpstatus"}}, {}});
    auto versionOk = [](const cgifront::Reply& r) {
        return r.body.find("7.3.2-0") != std::string::npos;
    };
    auto statusOk = [](const cgifront::Reply& r) { return r.headerValue("WebAppStatus") == "1"; };

    long failed = 0;
    {
        Agent agent(root);
        // With 2000 requests each client makes 125, and 16 × 125 = 2000; with 2010 the remainder
        // of 10 is not sent.
        const int each = total / kConcurrent;
        const bench::Rate versionSeq = bench::measure(1, total, client(version, total, versionOk));
        const bench::Rate statusSeq = bench::measure(1, total, client(status, total, statusOk));
        const bench::Rate versionPar =
            bench::measure(kConcurrent, each, client(version, each, versionOk));
        const bench::Rate statusPar =
            bench::measure(kConcurrent, each, client(status, each, statusOk));
        std::printf("GetVersion beside \"getdwpstatus\" (answered requests per second)\n");
        // The ratio is printed as 0 when getdwpstatus answered nothing, so it never divides by
        // zero.
        std::printf("  sequential: GetVersion %.0f/s, getdwpstatus %.0f/s (ratio %.2f)\n",
                    versionSeq.perSecond, statusSeq.perSecond,
                    statusSeq.perSecond > 0 ? versionSeq.perSecond / statusSeq.perSecond : 0.0);
        std::printf("  %d clients:  GetVersion %.0f/s, getdwpstatus %.0f/s (ratio %.2f)\n",
                    kConcurrent, versionPar.perSecond, statusPar.perSecond,
                    statusPar.perSecond > 0 ? versionPar.perSecond / statusPar.perSecond : 0.0);
        for (const bench::Rate* r : {&versionSeq, &statusSeq, &versionPar, &statusPar})
            failed += r->failed;
    }

    {
        // The port is exported before the SNMP agent and the daemon start, so both use the same
        // one.
        testsupport::SnmpAgent::port();  // exported to the daemon
        testsupport::SnmpAgent snmp(benchRows());
        if (!snmp.started()) {
            std::fprintf(stderr, "snmpd did not start; see %s\n", snmp.folder().c_str());
            return 1;
        }
        Agent agent(root);
        const std::string enumerate = xmlCall(
            "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
            "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"EnumerateInstances\"/>"
            "</SIMPLEREQ></MESSAGE></CIM>",
            "/cimom", true);
        // This first call is not timed, so the one-time community search stays out of the average.
        averageMs(enumerate, 1, "srLoginPassword");  // the first refresh finds the community
        // This `total` is the per-call mean in ms and hides the request count of the same name
        // above.
        const double total = averageMs(enumerate, kEnumCalls, "srLoginPassword");
        const double round = averageMs(version, kEnumCalls, "7.3.2-0");
        const double render = renderMs(etc + "/sm/xsl/cfgcim.xsl", kEnumCalls);
        std::printf(
            "EnumerateInstances (500 software, 100 firmware rows; no repository), "
            "ms per call over %d calls\n",
            kEnumCalls);
        // The inventory refresh is not timed itself but found by subtraction: a total of 120, a
        // rendering of 30 and a round trip of 5 give 85.
        std::printf(
            "  total %.1f = inventory refresh %.1f + rendering %.1f + request round trip "
            "%.1f\n",
            total, total - render - round, render, round);
        // A -1 from any of the three timings makes that split meaningless, so it is counted as a
        // failure.
        if (total < 0 || render < 0 || round < 0) failed += 1;
    }

    std::printf("GetTaskStatus on a log of N entries (ms per call, %d calls)\n", kStatusCalls);
    for (int entries : {1000, 10000, 100000}) {
        // Filled while no daemon runs; the previous iteration's Agent is destroyed at the end of
        // its loop body.
        fillLog(logPath, etc + "/ktagent.msg", entries);
        Agent agent(root);
        const std::string call = xmlCall(
            "<method name=\"GetTaskStatus\" type=\"call\"><input><taskid>TASK7"
            "</taskid></input></method>",
            "/ktagent", false);
        std::printf("  %6d entries: %8.1f ms\n", entries, averageMs(call, kStatusCalls, "TASK7"));
    }
    std::filesystem::remove_all(root);
    if (failed > 0) std::fprintf(stderr, "%ld requests were not answered\n", failed);
    // 1 when any rate request, EnumerateInstances timing or rendering failed; the GetTaskStatus
    // timings print -1 but do not change the exit status.
    return failed > 0 ? 1 : 0;
}
