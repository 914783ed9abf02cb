// Install engine benchmark (not a test):
//  1. one InstallCompleteEvent posted over loopback HTTPS to the management-host stand-in with
//     event logs of 1,000, 10,000 and 100,000 entries, split into the log export, the transform
//     and the POST, with the peak resident memory after each size;
//  2. N runs of "true" through runInstallCommand beside a bare fork/exec of the same shell line.
// Everything lives below a temporary root.
//   installbench [runs]      (default 200)
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/core/obelclient.h"
#include "agent/install/cmdrunner.h"
#include "agent/install/jyhttpevent.h"
#include "corlink/corlink.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ru_maxrss is the peak for the whole process, in kB on Linux; it never shrinks, so each row also
// includes the earlier, smaller sizes.
long peakRssKb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Entries with explicit timestamps, so filling the log measures appends only.
class BenchEvent : public KTALog::TaskEvent {
public:
    // The argument is i % 7; the data carries markup and an ampersand to exercise escaping.
    BenchEvent(int msgId, const char* task, long i)
        : KTALog::TaskEvent(msgId, task, "<package fileName=\"p.rpm\"/>") {
        args.push_back(uString::fromInt(static_cast<int>(i % 7), false));
        data = "Command output line 1\nline 2 <with markup> & more";
        // One second per 1000 entries on a fixed base; the last three characters are then
        // overwritten with i % 1000, so i = 12345 gives base + 12 s and "345".
        std::time_t t = 1781344623 + i / 1000;
        std::string text = OsUtil::formatTime(1, &t).str();
        char millis[8];
        // "%03ld" zero-pads, e.g. 7 becomes "007".
        std::snprintf(millis, sizeof millis, "%03ld", i % 1000);
        text.replace(text.size() - 3, 3, millis);
        timestamp = uString(text);
    }
};

// Clears the log, then writes entries - 4 entries of another task and four of KTABENCH, so the log
// holds exactly entries, e.g. 996 + 4 for 1000.
void fillLog(long entries) {
    ktLog::Instance()->Clear();
    for (long i = 0; i < entries - 4; ++i) ktLog::Instance()->Write(BenchEvent(21, "KTAOTHER", i));
    const char* task = "KTABENCH";
    ktLog::Instance()->Write(BenchEvent(20, task, entries));
    ktLog::Instance()->Write(BenchEvent(21, task, entries + 1));
    ktLog::Instance()->Write(BenchEvent(22, task, entries + 2));
    ktLog::Instance()->Write(BenchEvent(24, task, entries + 3));
}

// The stand-in on 127.0.0.1: its pid and HTTPS port.
pid_t startStandIn(const std::string& work, int& httpsPort) {
    const std::string out = work + "/ready.txt";
    OsUtil::ProcessOptions options;
    options.stdoutFile = out;
    const pid_t pid = OsUtil::startProcess(
        {"/usr/bin/python3", std::string(KTA_SOURCE_DIR) + "/tools/mgmthost/mgmthost.py", "serve",
         "--certs", std::string(KTA_BINARY_DIR) + "/tools/mgmthost/certs", "--workdir",
         work + "/work", "--no-login"},
        options);
    for (int i = 0; i < 600 && pid > 0; ++i) {
        const std::string text = readAll(out);
        const std::size_t at = text.find(" https=");
        if (at != std::string::npos) {
            httpsPort = std::atoi(text.c_str() + at + 7);
            return pid;
        }
        usleep(100000);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-numeric argument.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    char rootTemplate[] = "/tmp/installbench-XXXXXX";
    if (!mkdtemp(rootTemplate)) return 1;
    const std::string root = rootTemplate;
    OsUtil::setRootForTests(root);
    const std::string data = std::string(KTA_SOURCE_DIR) + "/data/";
    // The stylesheet is copied below the temporary root, where the event looks it up.
    const std::string sheet = OsUtil::getEtcDir().str() + "sm/xsl.en/jyevent.xsl";
    fs::create_directories(fs::path(sheet).parent_path());
    fs::copy_file(data + "sm/xsl.en/jyevent.xsl", sheet);
    fs::copy_file(data + "ktagent.msg", OsUtil::getMessageFilePath().str());

    int port = 0;
    const pid_t standIn = startStandIn(root, port);
    if (standIn < 0) {
        std::fprintf(stderr, "installbench: the stand-in did not start\n");
        return 1;
    }
    fs::create_directories(root + "/corlink");
    // The CA directory is set before CorlinkInit.
    CorlinkSetCADirectory((std::string(KTA_BINARY_DIR) + "/tools/mgmthost/certs").c_str());
    CorlinkInit((root + "/corlink").c_str(), (root + "/corlink").c_str());
    // Held for the rest of main, around every transform.
    Xml::XalanScope xalan;
    const std::string eventUrl = "https://127.0.0.1:" + std::to_string(port) + "/events";

    std::printf("Completion event over loopback HTTPS (ms; peak RSS after the size)\n");
    // send() is the event's own road (only its task's entries go to the stylesheet); the
    // first one after the fill also takes the task keys of the whole log, the second does not.
    std::printf("%9s %9s %9s %9s %9s %9s %9s %10s\n", "entries", "fill", "export", "transform",
                "post", "send()", "2nd send", "peakRSS kB");
    for (long entries : {1000L, 10000L, 100000L}) {
        auto t = Clock::now();
        fillLog(entries);
        const double fill = msSince(t);

        const std::string exported = root + "/export.xml";
        t = Clock::now();
        // The export of the whole log is timed apart from the transform that reads it.
        ktLog::Instance()->WriteAllEntries(exported);
        const double exportMs = msSince(t);

        XSLTTransform transform;
        transform.setStylesheet(sheet);
        XSLTParameters params;
        // The parameters select the task and its start and end message IDs.
        params.add(XslParam::kTaskId, xslParamLiteral("KTABENCH"));
        params.add(XslParam::kStartMsgId, XslParam::kTaskStartMsgIdLiteral);
        params.add(XslParam::kEndMsgId, XslParam::kTaskEndMsgIdLiteral);
        transform.setParameters(params);
        std::ostringstream rendered;
        t = Clock::now();
        transform.applyTransform(exported, &rendered);
        const double transformMs = msSince(t);

        ObelClientPost post;
        post.SetUrl(eventUrl);
        post.SetBody(rendered.str());
        t = Clock::now();
        // Only the time is used; the post's outcome is not checked.
        post.Execute();
        const double postMs = msSince(t);

        t = Clock::now();
        InstallCompleteEvent event("KTABENCH", "", sheet, eventUrl, 1);
        bool sent = event.send();
        const double sendMs = msSince(t);
        t = Clock::now();
        InstallCompleteEvent again("KTABENCH", "", sheet, eventUrl, 1);
        // A row shows "(not sent)" when either send fails.
        sent = again.send() && sent;
        const double againMs = msSince(t);
        std::printf("%9ld %9.0f %9.1f %9.1f %9.1f %9.1f %9.1f %10ld%s\n", entries, fill, exportMs,
                    transformMs, postMs, sendMs, againMs, peakRssKb(), sent ? "" : "  (not sent)");
    }

    std::printf("\n%d runs of \"true\" (ms per run)\n", runs);
    auto t = Clock::now();
    int failures = 0;
    for (int i = 0; i < runs; ++i)
        if (runInstallCommand("true") != CommandOutcome::Finished || getLastExitStatus() != 0)
            ++failures;
    // The mean per run in ms.
    const double runner = msSince(t) / runs;
    t = Clock::now();
    for (int i = 0; i < runs; ++i)
        if (OsUtil::runProcess({OsUtil::kShell, "-c", "true"}) != 0) ++failures;
    const double bare = msSince(t) / runs;
    std::printf("  runInstallCommand  %.3f\n  bare fork/exec     %.3f\n", runner, bare);

    kill(standIn, SIGTERM);
    OsUtil::waitProcess(standIn);
    CorlinkTerm();
    fs::remove_all(root);
    // The exit status reflects only the command runs; event sends that fail do not change it.
    return failures == 0 ? 0 : 1;
}
