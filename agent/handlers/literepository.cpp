#include "agent/handlers/literepository.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"
#include "foundation/xpath.h"

namespace {

struct LiteState {
    SyncEvent lock{-1};
    uString folder;
    bool catalogBusy = false;
};

LiteState& state() {
    static auto* s = new LiteState();  // the monitor thread may outlive static destruction
    return *s;
}

void logEvent(int msgId, const uString& data) {
    try {
        KTALog::Event event(msgId);
        event.data = data;
        ktLog::Instance()->Write(event);
    } catch (...) {
        // The lite repository works on without its event.
    }
}

// The folder text of the options file: the first active settings element with text.
uString readConfiguredFolder(const std::string& path) {
    Xml::XercesScope xerces;
    xercesc::XercesDOMParser parser;
    Xml::ownFileParser(parser);
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Never);
    try {
        parser.parse(path.c_str());
    } catch (...) {
        return uString();
    }
    if (parser.getErrorCount() != 0 || !parser.getDocument()) return uString();
    return uString(getXPathValue(parser.getDocument(), LiteRepo::kFolderXPath, uString(), "/"));
}

void setBusy(bool busy) {
    CatalogLockHolder hold;
    state().catalogBusy = busy;
}

// Bytes of the valid UTF-8 character at `at` other than ASCII, or 0.
std::size_t utf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

// The lines of the error report, at most kErrorReportMax bytes of it; `cut` when there is more.
std::vector<std::string> errorLines(const std::string& path, bool& cut) {
    std::vector<std::string> lines;
    OsUtil::FileHandle file(path, OsUtil::FileHandle::kRead);
    cut = false;
    if (!file.isOpen()) return lines;
    std::string text(LiteRepo::kErrorReportMax + 1, '\0');
    const int read = file.read(&text[0], static_cast<int>(text.size()));
    text.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    if (text.size() > LiteRepo::kErrorReportMax) {
        cut = true;
        text.resize(text.rfind('\n', LiteRepo::kErrorReportMax) + 1);  // whole lines only
    }
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Event 77 for each report of this run that the last run did not make; `seen` becomes this
// run's reports.
void logNewReports(const std::vector<std::string>& reports, bool more,
                   const std::string& errorReport, std::set<std::string>& seen) {
    std::set<std::string> now(reports.begin(), reports.end());
    std::size_t logged = 0;
    for (const std::string& report : reports) {
        if (seen.count(report) != 0) continue;
        if (logged == LiteRepo::kErrorLinesLogged) {
            more = true;
            continue;
        }
        seen.insert(report);  // a line repeated within the run is logged once
        logEvent(LiteRepo::kMsgCatalogProblem, uString(report));
        ++logged;
    }
    if (more) {
        const std::string note = LiteRepo::kMoreErrorsData + errorReport;
        if (seen.count(note) == 0) logEvent(LiteRepo::kMsgCatalogProblem, uString(note));
        now.insert(note);
    }
    seen.swap(now);
}

// The reports of a run that ended with this wait status (-1: not started): one for each line
// of its error output, or one for a failed run with those lines.
std::vector<std::string> runReports(int status, const std::string& errorReport,
                                    const std::string& folder, bool& cut) {
    const std::vector<std::string> lines = errorLines(errorReport, cut);
    const std::string where = LiteRepo::kRepositoryIsData + folder;
    std::vector<std::string> reports;
    std::string failure;
    if (status == -1)
        failure = LiteRepo::kScriptNotStartedData;
    else if (WIFSIGNALED(status))
        failure = LiteRepo::kScriptSignalData + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0)
        failure = LiteRepo::kScriptStatusData + std::to_string(WEXITSTATUS(status));
    if (failure.empty()) {
        for (const std::string& line : lines) reports.push_back(shownLine(line) + where);
        return reports;
    }
    failure += where;
    for (const std::string& line : lines) failure += "\n" + shownLine(line);
    reports.push_back(failure);
    return reports;
}

}  // namespace

std::string shownLine(const std::string& line) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t at = 0; at < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[at]);
        const std::size_t length = c < 0x80 ? 1 : utf8Length(line, at);
        if (length == 0 || c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++at;
        } else {
            out.append(line, at, length);
            at += length;
        }
    }
    return out;
}

std::string liteOptionsFilePath() { return OsUtil::getEtcDir().str() + LiteRepo::kOptionsFile; }
std::string liteCatalogDir() { return OsUtil::getEtcDir().str() + LiteRepo::kCatalogDirInEtc; }
std::string liteCatalogPath() { return liteCatalogDir() + "/" + LiteRepo::kCatalogName; }

SyncEvent& catalogLock() { return state().lock; }

uString liteRepositoryFolder() {
    CatalogLockHolder hold;
    return state().folder;
}

void setLiteRepositoryFolder(const uString& folder) {
    CatalogLockHolder hold;
    state().folder = folder;
}

bool isCatalogBusy() {
    CatalogLockHolder hold;
    return state().catalogBusy;
}

void openLiteRepository() {
    try {
        const std::string options = liteOptionsFilePath();
        if (!OsUtil::isFile(options) || OsUtil::getFileSize(options) == 0) {
            logEvent(LiteRepo::kMsgNotEnabled, LiteRepo::kNotEnabledData);
            return;
        }
        const uString folder = readConfiguredFolder(options);
        if (!OsUtil::isDirectory(folder)) {
            logEvent(LiteRepo::kMsgFolderMissing, uString(LiteRepo::kMissingData) + folder +
                                                      uString(LiteRepo::kReconfigureData));
            OsUtil::removeChildVariable(LiteRepo::kEnvVar);
            return;
        }
        // Children see the folder; the agent's own environment stays as it started.
        OsUtil::setChildVariable(LiteRepo::kEnvVar, folder.str());
        {
            CatalogLockHolder hold;
            state().folder = folder;
            // Busy until the monitor's first build.
            state().catalogBusy = true;
        }
        logEvent(LiteRepo::kMsgStarted, uString(LiteRepo::kStartedData) + folder);
    } catch (...) {
        logEvent(LiteRepo::kMsgFolderMissing,
                 uString(LiteRepo::kMissingData) + uString(LiteRepo::kReconfigureData));
    }
}

void startRepositoryMonitor() {
    CatalogLockHolder hold;
    if (state().folder.isEmpty()) return;
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        pthread_attr_setstacksize(&attr, LiteRepo::kMonitorStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attr, &repositoryMonitorThread, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    // No monitor: the catalog stays as the last run left it, not busy for ever.
    if (!started) state().catalogBusy = false;
}

void* repositoryMonitorThread(void*) {
    OsUtil::setCloseOnExecAll();
    const std::string catalogDir = liteCatalogDir();
    const std::string report = catalogDir + "/" + LiteRepo::kChangeReportName;
    const std::string errorReport = catalogDir + "/" + LiteRepo::kErrorReportName;
    std::set<std::string> seen;  // the reports of the last run
    // The change report is written there from the first run on.
    mkdirRecursive(catalogDir);
    for (;;) {
        uString folder;
        {
            CatalogLockHolder hold;
            state().catalogBusy = true;
            folder = state().folder;
        }
        // No shell: the folder reaches the script as one argument, whatever it contains.
        OsUtil::ProcessOptions options;
        options.searchPath = true;
        options.workingDir = OsUtil::getEtcDir().str() + LiteRepo::kPythonDirInEtc;
        options.stdoutFile = report;
        options.stderrFile = errorReport;
        // A report left by an earlier run must not count for one that could not start.
        ::unlink(errorReport.c_str());
        const int status = OsUtil::runProcess(
            {LiteRepo::kPython, LiteRepo::kCatalogScript, folder.str(), catalogDir}, options);
        setBusy(false);
        bool cut = false;
        logNewReports(runReports(status, errorReport, folder.str(), cut), cut, errorReport, seen);
        if (status == -1 || WIFSIGNALED(status)) return nullptr;

        const std::uint32_t size = OsUtil::getFileSize(report);
        if (size != 0) {
            OsUtil::FileHandle file(report, OsUtil::FileHandle::kRead);
            uString text;
            if (file.isOpen() && file.readText(text, static_cast<int>(size)) > 0)
                logEvent(LiteRepo::kMsgContentsChanged,
                         uString(LiteRepo::kChangedData) + folder + text);
        }
        OsUtil::sleepFor(std::chrono::seconds(LiteRepo::kMonitorPeriodSeconds));
    }
}
