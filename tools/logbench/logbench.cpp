// Event log benchmark: writes entries into a fresh log and reports the cost of the first and
// the last 1,000 appends, the time to open (validate and index) the full log and the time to
// render one page of 25 entries, beside one `xmllint --stream` pass over the same log with its
// closing tag added. Everything happens below a temporary root.
//   logbench [entries]     (default 100000)
//   logbench big [MB ...]  one entry with a data string of that many MB of '<' (default 16
//                          and 100): the writer's CPU time, its memory peak and the entry's size
//   logbench bound         a log driven past its size bound by entries at the data bound: the
//                          cost of the write that cuts the oldest entries, and what is left
//   logbench full [bound MiB] [entry KB]
//                          the log on a private tmpfs with half its bound free beyond it (less
//                          than the three quarters a cut copies) and a filler of the bound's size:
//                          entries until the disk is full, what each writes and reads and its
//                          time, the syslog lines; then the filler removed and the cut that
//                          follows (needs root or user namespaces; default 16 MiB, 8 KB)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"
#include "tools/benchsupport/privatemount.h"
#include "tools/benchsupport/procfigures.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An install-engine style entry with an explicit timestamp, so that the figures measure the
// append path rather than the one-entry-per-millisecond rule of generated timestamps.
class BenchEvent : public KTALog::DataEvent {
public:
    BenchEvent(int i, const uString& stamp)
        : KTALog::DataEvent(24, "Command output line 1\nline 2 <with markup> & more") {
        args.push_back(uString::fromInt(i % 7, false));
        taskId = "KTA1700000000";
        timestamp = stamp;
    }
};

uString stampOf(std::time_t base, long ms) {
    std::time_t t = base + ms / 1000;
    std::string text = OsUtil::formatTime(1, &t).str();
    char millis[8];
    std::snprintf(millis, sizeof millis, "%03ld", ms % 1000);
    text.replace(text.size() - 3, 3, millis);
    return uString(text);
}

// Median milliseconds of `xmllint --stream --noout` over path; -1 when it fails.
double xmllintMs(const std::string& path) {
    std::vector<double> times;
    OsUtil::ProcessOptions options;
    options.searchPath = true;
    for (int i = 0; i < 5; ++i) {
        const Clock::time_point start = Clock::now();
        const pid_t pid = OsUtil::startProcess({"xmllint", "--stream", "--noout", path}, options);
        if (pid < 0 || OsUtil::waitProcess(pid) != 0) return -1;
        times.push_back(msSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A fresh root with the agent's message table; its process log.
smartPtr<ktLog, 0> freshLog(const std::string& root) {
    setenv("QVKTAROOT", root.c_str(), 1);
    std::filesystem::create_directories(
        std::filesystem::path(OsUtil::getMessageFilePath().str()).parent_path());
    std::filesystem::create_directories(
        std::filesystem::path(OsUtil::getLogFilePath().str()).parent_path());
    std::ifstream in(std::string(KTA_SOURCE_DIR_DEFAULT) + "/data/ktagent.msg");
    std::ofstream out(OsUtil::getMessageFilePath().c_str());
    out << in.rdbuf();
    out.close();
    return ktLog::GetInstance(LogConst::kRootName, LogConst::kVersion, LogConst::kIdPrefix,
                              OsUtil::getMessageFilePath(), OsUtil::getLogFilePath());
}

// One entry per size with that many MB of '<' as its data (each escapes to six bytes).
int bigEntries(const std::vector<long>& sizes) {
    std::printf("%10s %12s %14s %14s\n", "data MB", "write ms", "peak +MiB", "entry bytes");
    for (long mb : sizes) {
        smartPtr<ktLog, 0> log = ktLog::Instance();
        const KTALog::DataEvent event(8, std::string(static_cast<std::size_t>(mb) << 20, '<'));
        const long before = log->GetEntryCount();
        bench::resetPeak(getpid());
        const long resident = bench::residentKiB(getpid());
        const double start = cpuMs();
        log->Write(event);
        const double ms = cpuMs() - start;
        const long peak = bench::peakResidentKiB(getpid());
        const LogIndexEntry entry = log->GetIndexEntry(log->GetEntryCount() - 1);
        std::printf("%10ld %12.1f %14.1f %14d\n", mb, ms, (peak - resident) / 1024.0,
                    log->GetEntryCount() > before ? entry.size : -1);
    }
    return 0;
}

// Entries at the data bound until the log has passed its size bound twice.
int pastTheBound() {
    smartPtr<ktLog, 0> log = ktLog::Instance();
    const long bound = log->GetMaxBytes();
    std::string data;
    for (std::size_t i = 0; data.size() + 64 < LogConst::kDataBound; ++i)
        data += static_cast<char>('a' + i % 26);
    const KTALog::DataEvent event(8, data);
    long size = 0, cuts = 0, writes = 0;
    double slowest = 0, total = 0;
    long slowestPeak = 0;
    const Clock::time_point start = Clock::now();
    while (cuts < 2) {
        bench::resetPeak(getpid());
        const long resident = bench::residentKiB(getpid());
        const Clock::time_point one = Clock::now();
        log->Write(event);
        const double ms = msSince(one);
        total += ms;
        ++writes;
        const long now = static_cast<long>(OsUtil::getFileSize(log->GetPath()));
        if (now < size) {
            ++cuts;
            std::printf(
                "cut at write %ld: %.1f MB -> %.1f MB, %d entries left, %.0f ms, "
                "peak +%.1f MiB\n",
                writes, size / 1e6, now / 1e6, log->GetEntryCount(), ms,
                (bench::peakResidentKiB(getpid()) - resident) / 1024.0);
        }
        if (ms > slowest && now >= size) {
            slowest = ms;
            slowestPeak = bench::peakResidentKiB(getpid()) - resident;
        }
        size = now;
    }
    std::printf(
        "bound %ld bytes; %ld writes of %zu-byte data in %.1f s; slowest write without a "
        "cut %.1f ms (peak +%.1f MiB)\n",
        bound, writes, data.size(), msSince(start) / 1e3, slowest, slowestPeak / 1024.0);
    const std::string archive =
        OsUtil::underRoot(OsUtil::getExecutablePath().str()) + LogConst::kArchiveSuffix;
    const bool archived = std::filesystem::exists(archive);
    std::printf("archived: %s\n", archived ? "yes" : "no");
    return archived ? 1 : 0;
}

// What one entry cost: bytes written and read by the process, milliseconds.
struct EntryCost {
    long long written = 0, read = 0;
    double ms = 0;
};

struct CostSummary {
    long count = 0;
    long long written = 0, read = 0, mostWritten = 0, mostRead = 0;
    double ms = 0, mostMs = 0;
    void add(const EntryCost& c) {
        ++count;
        written += c.written;
        read += c.read;
        ms += c.ms;
        mostWritten = std::max(mostWritten, c.written);
        mostRead = std::max(mostRead, c.read);
        mostMs = std::max(mostMs, c.ms);
    }
    void print(const char* what) const {
        if (count == 0) {
            std::printf("%-34s none\n", what);
            return;
        }
        std::printf(
            "%-34s %6ld: written %9.0f B each (most %9lld), read %9.0f B (most %9lld), "
            "%7.2f ms (most %7.2f)\n",
            what, count, static_cast<double>(written) / count, mostWritten,
            static_cast<double>(read) / count, mostRead, ms / count, mostMs);
    }
};

// Entries on a small file system: the log's folder is a tmpfs of the bound, half the bound and
// a filler of the bound's size; the filler goes once entries are refused.
int fullDisk(const std::string& logDir, long boundMiB, long entryKB) {
    const long bound = boundMiB << 20;
    bench::PrivateTmpfs disk(logDir, static_cast<std::size_t>(bound) * 5 / 2);
    if (!disk.mounted()) {
        std::fprintf(stderr, "logbench full: %s\n", disk.error().c_str());
        return 2;
    }
    const std::string filler = logDir + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1 << 20, 'f');
        for (long i = 0; i < boundMiB; ++i) out.write(block.data(), block.size());
    }
    smartPtr<ktLog, 0> log = ktLog::Instance();
    log->SetMaxBytesForTests(bound);
    std::vector<std::string> syslog;
    OsUtil::setSyslogSinkForTests([&syslog](const std::string&, int, const std::string& line) {
        syslog.push_back(line);
        std::printf("  syslog: %s\n", line.c_str());
    });
    const KTALog::DataEvent event(8, std::string(static_cast<std::size_t>(entryKB) * 1000, 'r'));
    auto write = [&](EntryCost& cost) {
        long long read0 = 0, written0 = 0, read1 = 0, written1 = 0;
        bench::ioBytes(getpid(), read0, written0);
        const Clock::time_point start = Clock::now();
        const int before = log->GetEntryCount();
        log->Write(event);
        cost.ms = msSince(start);
        bench::ioBytes(getpid(), read1, written1);
        // The reads count the reading of /proc/self/io too, a few hundred bytes.
        cost.written = written1 - written0;
        cost.read = read1 - read0;
        return log->GetEntryCount() != before;
    };
    CostSummary below, past, refusedCost;
    long refused = 0, largest = 0;
    std::printf("bound %ld MiB, tmpfs %.1f MiB with a %ld MiB filler, entries of %ld KB\n",
                boundMiB, bound * 2.5 / (1 << 20), boundMiB, entryKB);
    const Clock::time_point all = Clock::now();
    while (refused < 20) {
        const long size = static_cast<long>(OsUtil::getFileSize(log->GetPath()));
        EntryCost cost;
        const bool kept = write(cost);
        largest = std::max(largest, static_cast<long>(OsUtil::getFileSize(log->GetPath())));
        if (!kept) {
            ++refused;
            refusedCost.add(cost);
        } else if (size + entryKB * 1000 < bound) {
            below.add(cost);
        } else {
            past.add(cost);
        }
    }
    std::printf("until the disk was full (%.1f s):\n", msSince(all) / 1e3);
    below.print("  entries below the bound");
    past.print("  entries past the bound");
    refusedCost.print("  entries refused (disk full)");
    std::printf("  largest file %.1f MB against a bound of %.1f MB; %zu syslog lines\n",
                largest / 1e6, bound / 1e6, syslog.size());

    std::filesystem::remove(filler);
    CostSummary after;
    long writes = 0;
    const long full = static_cast<long>(OsUtil::getFileSize(log->GetPath()));
    EntryCost cut;
    for (; writes < 100000; ++writes) {
        EntryCost cost;
        write(cost);
        if (static_cast<long>(OsUtil::getFileSize(log->GetPath())) < full) {
            cut = cost;
            break;
        }
        after.add(cost);
    }
    std::printf("the filler removed: the cut came with entry %ld (%.1f MB written, %.0f ms)\n",
                writes + 1, cut.written / 1e6, cut.ms);
    after.print("  entries before it");
    std::printf("  file %.1f MB, %d entries; %zu syslog lines in all\n",
                OsUtil::getFileSize(log->GetPath()) / 1e6, log->GetEntryCount(), syslog.size());
    OsUtil::setSyslogSinkForTests(nullptr);
    log = nullptr;
    ktLog::ResetInstanceForTests();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "full") {
        char rootTemplate[] = "/tmp/logbench-XXXXXX";
        if (!mkdtemp(rootTemplate)) return 1;
        setenv("QVKTAROOT", rootTemplate, 1);
        const std::string logDir =
            std::filesystem::path(OsUtil::getLogFilePath().str()).parent_path().string();
        int rc = 0;
        {
            Xml::XercesScope xerces;
            std::ifstream in(std::string(KTA_SOURCE_DIR_DEFAULT) + "/data/ktagent.msg");
            std::ofstream out(OsUtil::getMessageFilePath().c_str());
            out << in.rdbuf();
            out.close();
            rc = fullDisk(logDir, argc > 2 ? std::atol(argv[2]) : 16,
                          argc > 3 ? std::atol(argv[3]) : 8);
        }
        std::filesystem::remove_all(rootTemplate);
        return rc;
    }
    if (mode == "big" || mode == "bound") {
        char rootTemplate[] = "/tmp/logbench-XXXXXX";
        if (!mkdtemp(rootTemplate)) return 1;
        int rc = 0;
        {
            Xml::XercesScope xerces;
            freshLog(rootTemplate);
            if (mode == "big") {
                std::vector<long> sizes;
                for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
                if (sizes.empty()) sizes = {16, 100};
                rc = bigEntries(sizes);
            } else {
                rc = pastTheBound();
            }
            ktLog::ResetInstanceForTests();
        }
        std::filesystem::remove_all(rootTemplate);
        return rc;
    }
    const long count = argc > 1 ? std::atol(argv[1]) : 100000;
    if (count < 2000) {
        std::fprintf(stderr, "usage: logbench [entries >= 2000]\n");
        return 2;
    }
    char rootTemplate[] = "/tmp/logbench-XXXXXX";
    if (!mkdtemp(rootTemplate)) return 1;
    const std::string root = rootTemplate;
    setenv("QVKTAROOT", root.c_str(), 1);

    int rc = 0;
    {
        Xml::XercesScope xerces;
        {
            std::ifstream in(std::string(KTA_SOURCE_DIR_DEFAULT) + "/data/ktagent.msg");
            std::ofstream out(OsUtil::getMessageFilePath().c_str());
            out << in.rdbuf();
        }
        const uString logPath = OsUtil::getLogFilePath();
        smartPtr<ktLog, 0> log =
            ktLog::GetInstance(LogConst::kRootName, LogConst::kVersion, LogConst::kIdPrefix,
                               OsUtil::getMessageFilePath(), logPath);

        const std::time_t base = std::time(nullptr) - count / 1000 - 10;
        double first = 0, last = 0;
        Clock::time_point block = Clock::now();
        const Clock::time_point all = block;
        for (long i = 0; i < count; ++i) {
            BenchEvent ev(static_cast<int>(i), stampOf(base, i));
            log->Write(ev);
            if (i == 999) first = msSince(block);
            if (i == count - 1001) block = Clock::now();
        }
        last = msSince(block);
        const double total = msSince(all);

        // Generated timestamps: at most one entry per millisecond and process.
        Clock::time_point live = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            KTALog::Event ev(24);
            ev.args.push_back("0");
            log->Write(ev);
        }
        const double liveMs = msSince(live);
        const long entries = log->GetEntryCount();
        log = nullptr;
        ktLog::ResetInstanceForTests();

        // The same log as a whole document, for the reference pass.
        const std::string closed = OsUtil::getTempDir().str() + "closed.xml";
        {
            std::ifstream in(logPath.c_str(), std::ios::binary);
            std::ofstream out(closed, std::ios::binary);
            out << in.rdbuf() << "</" << LogConst::kRootName << ">\n";
        }
        const double lintMs = xmllintMs(closed);
        std::filesystem::remove(closed);

        // Best of three openings (the file is in the page cache for all of them).
        double openMs = 0;
        for (int i = 0; i < 3; ++i) {
            Clock::time_point openStart = Clock::now();
            ktLog probe(logPath, uString(), LogConst::kRootName, LogConst::kVersion,
                        LogConst::kIdPrefix);
            const double ms = msSince(openStart);
            if (i == 0 || ms < openMs) openMs = ms;
        }
        ktLog reopened(logPath, uString(), LogConst::kRootName, LogConst::kVersion,
                       LogConst::kIdPrefix);
        Clock::time_point validateStart = Clock::now();
        const bool valid = reopened.Validate(2, uString());
        const double validateMs = msSince(validateStart);

        reopened.SetPageSize(25);
        const uString page = OsUtil::getTempDir() + uString("page.xml");
        Clock::time_point pageStart = Clock::now();
        reopened.WritePage(page, 1);
        const double pageMs = msSince(pageStart);
        pageStart = Clock::now();
        reopened.WritePage(page, 1 << 30);
        const double lastPageMs = msSince(pageStart);

        std::printf("log file:                       %s\n", logPath.c_str());
        std::printf("entries:                        %ld (%.1f MB)\n", entries,
                    OsUtil::getFileSize(logPath) / 1e6);
        std::printf("first 1,000 appends:            %.1f ms (%.1f us each)\n", first, first);
        std::printf("last 1,000 appends:             %.1f ms (%.1f us each)\n", last, last);
        std::printf("all %ld appends:            %.0f ms\n", count, total);
        std::printf("1,000 appends, own timestamps:  %.1f ms\n", liveMs);
        std::printf("open (validate + index):        %.1f ms (indexed %d entries)\n", openMs,
                    reopened.GetEntryCount());
        std::printf("  of which validation:          %.1f ms\n", validateMs);
        std::printf("xmllint --stream (closed copy): %.1f ms (open is %.2fx)\n", lintMs,
                    lintMs > 0 ? openMs / lintMs : 0.0);
        std::printf("page of 25 (newest):            %.2f ms\n", pageMs);
        std::printf("page of 25 (oldest):            %.2f ms\n", lastPageMs);
        rc = valid && reopened.GetEntryCount() == entries ? 0 : 1;
    }
    std::filesystem::remove_all(root);
    return rc;
}
