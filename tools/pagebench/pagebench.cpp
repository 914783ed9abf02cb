// pagebench: the message page and a log page rendered in-process, steady state (stylesheets
// compiled and the message file parsed once, as the daemon keeps them), beside `xsltproc` on
// the same stylesheet, input and parameter values: its whole run, and the parse of the input
// and one application of the stylesheet as it reports them itself (--timing --repeat); the
// ratio compares the in-process page with the latter. The log page is the first page of 25
// entries of a log of the given size: writing the page file and rendering it through
// smlog.xsl, as the log handler does. Everything happens below a temporary root.
//   pagebench [log entries, default 100000] [rounds, default 200]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kToolRuns = 20;
constexpr int kPageSize = 25;
// Data files count as settled (and are kept parsed) this long after they were written.
constexpr auto kSettle = std::chrono::milliseconds(2300);

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median wall time of running argv to completion, output to a file; -1 when it fails.
double toolMs(const std::vector<std::string>& argv, const std::string& outFile) {
    std::vector<double> times;
    OsUtil::ProcessOptions options;
    options.searchPath = true;
    options.stdoutFile = outFile;
    for (int i = 0; i < kToolRuns; ++i) {
        const Clock::time_point start = Clock::now();
        const pid_t pid = OsUtil::startProcess(argv, options);
        if (pid < 0 || OsUtil::waitProcess(pid) != 0) return -1;
        times.push_back(msSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// What xsltproc reports of itself with --timing --repeat (20 applications): the document's
// parse and one application of the stylesheet, in milliseconds, medians of 5 runs; -1 when
// it fails. Its figures are whole milliseconds, so the 20 applications give the finer one.
struct ToolTiming {
    double parseMs = -1;
    double applyMs = -1;
};

ToolTiming toolTiming(std::vector<std::string> argv, const std::string& outFile,
                      const std::string& timingFile) {
    argv.insert(argv.begin() + 1, {"--timing", "--repeat"});
    OsUtil::ProcessOptions options;
    options.searchPath = true;
    options.stdoutFile = outFile;
    options.stderrFile = timingFile;
    std::vector<double> parses, applies;
    for (int i = 0; i < 5; ++i) {
        const pid_t pid = OsUtil::startProcess(argv, options);
        if (pid < 0 || OsUtil::waitProcess(pid) != 0) return {};
        std::ifstream in(timingFile);
        std::string line;
        while (std::getline(in, line)) {
            const auto took = line.rfind(" took ");
            if (took == std::string::npos) continue;
            const double ms = std::atof(line.c_str() + took + 6);
            if (line.rfind("Parsing document", 0) == 0) parses.push_back(ms);
            if (line.rfind("Applying stylesheet 20 times", 0) == 0) applies.push_back(ms / 20);
        }
    }
    if (parses.empty() || applies.empty()) return {};
    std::sort(parses.begin(), parses.end());
    std::sort(applies.begin(), applies.end());
    return {parses[parses.size() / 2], applies[applies.size() / 2]};
}

// Average milliseconds of one render over `rounds`, after a few to warm up; -1 on a failure.
double renderMs(int rounds, const std::function<bool()>& render) {
    for (int i = 0; i < 5; ++i)
        if (!render()) return -1;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!render()) return -1;
    return msSince(start) / rounds;
}

std::string literalText(const xalanc::XalanDOMString& s) {
    return Xml::fromXmlCh(s.c_str(), s.length()).str();
}

// One row: the in-process page, the whole xsltproc run, and xsltproc's own parse and one
// application with the ratio of the in-process page to their sum.
void printRow(const char* what, double own, double tool, const ToolTiming& timing) {
    const double pass = timing.parseMs + timing.applyMs;
    std::printf("%-30s %9.3f ms %9.1f ms %7.1f + %5.2f ms %7.2fx\n", what, own, tool,
                timing.parseMs, timing.applyMs, pass > 0 ? own / pass : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    if (entries < kPageSize || rounds < 1) {
        std::fprintf(stderr, "usage: pagebench [log entries >= %d] [rounds]\n", kPageSize);
        return 2;
    }
    char rootTemplate[] = "/tmp/pagebench-XXXXXX";
    if (!mkdtemp(rootTemplate)) return 1;
    const std::string root = rootTemplate;
    setenv("QVKTAROOT", root.c_str(), 1);
    const std::string source = KTA_SOURCE_DIR_DEFAULT;
    const std::string xslDir = source + "/data/sm/xsl/";

    int rc = 0;
    {
        Xml::XalanScope xalan;
        const std::string msgFile = OsUtil::getMessageFilePath().str();
        std::filesystem::copy_file(source + "/data/ktagent.msg", msgFile);
        const Clock::time_point copied = Clock::now();

        // A log of the given size, written as the daemon writes it.
        smartPtr<ktLog, 0> log =
            ktLog::GetInstance(LogConst::kRootName, LogConst::kVersion, LogConst::kIdPrefix,
                               OsUtil::getMessageFilePath(), OsUtil::getLogFilePath());
        for (long i = 0; i < entries; ++i) {
            KTALog::TaskEvent event(i % 4 == 0 ? 20 : 212, "TASK" + std::to_string(i / 4), "");
            log->Write(event);
        }
        log->SetPageSize(kPageSize);
        std::this_thread::sleep_until(copied + kSettle);

        // The message page of message 701, with the parameters the message handler passes.
        const std::string msgText = ktLog::GetMessageText(701, {}, "en").str();
        XSLTParameters msgParams;
        msgParams.add(XslParam::kMsgId, xslParamLiteral("701"));
        msgParams.add(XslParam::kMsgText, xslParamLiteral(msgText));
        std::string msgPage;
        const double msgOwn = renderMs(rounds, [&] {
            XSLTTransform t;
            t.setStylesheet(xslDir + "msg.xsl");
            t.setParameters(msgParams);
            std::ostringstream out;
            const bool ok = t.applyTransform(msgFile, &out);
            msgPage = out.str();
            return ok;
        });
        const std::string toolOut = root + "/tool.html";
        const std::string timingOut = root + "/timing.txt";
        const std::vector<std::string> msgArgs = {"xsltproc",
                                                  "--param",
                                                  "msgId",
                                                  literalText(xslParamLiteral("701")),
                                                  "--param",
                                                  "msgText",
                                                  literalText(xslParamLiteral(msgText)),
                                                  xslDir + "msg.xsl",
                                                  msgFile};
        const double msgTool = toolMs(msgArgs, toolOut);
        const ToolTiming msgTiming = toolTiming(msgArgs, toolOut, timingOut);

        // The first log page: the page file written from the log, then rendered.
        const std::string pageFile = root + "/page.xml";
        XSLTParameters logParams;
        logParams.add(XslParam::kOperator, XslParam::kFalseLiteral);
        logParams.add(u"showTaskIds", XslParam::kTrueLiteral);
        logParams.add(u"current_page", xslParamLiteral("1"));
        double writeMs = 0;
        const double logOwn = renderMs(rounds, [&] {
            const Clock::time_point start = Clock::now();
            log->WritePage(uString(pageFile), 1);
            writeMs += msSince(start);
            XSLTTransform t;
            t.setStylesheet(xslDir + "smlog.xsl");
            t.setParameters(logParams);
            std::ostringstream out;
            return t.applyTransform(pageFile, &out);
        });
        writeMs /= rounds + 5;
        const std::vector<std::string> logArgs = {
            "xsltproc",           "--param", "operator", "'false'",      "--param",
            "showTaskIds",        "'true'",  "--param",  "current_page", "'1'",
            xslDir + "smlog.xsl", pageFile};
        const double logTool = toolMs(logArgs, toolOut);
        const ToolTiming logTiming = toolTiming(logArgs, toolOut, timingOut);

        std::printf("%-30s %12s %12s %17s %8s\n", "steady state, per page", "in-process",
                    "xsltproc run", "its parse + apply", "ratio");
        printRow("message page (msg.xsl, 701)", msgOwn, msgTool, msgTiming);
        printRow(("log page 1 of " + std::to_string(entries)).c_str(), logOwn, logTool, logTiming);
        std::printf("  of which writing the page file:  %.3f ms\n", writeMs);
        std::printf("message page: %zu bytes in-process\n", msgPage.size());
        rc = msgOwn > 0 && msgTool > 0 && logOwn > 0 && logTool > 0 ? 0 : 1;
        log = nullptr;
        ktLog::ResetInstanceForTests();
    }
    std::filesystem::remove_all(root);
    return rc;
}
