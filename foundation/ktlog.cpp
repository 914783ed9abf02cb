// The event log file: creation, opening (validation and indexing), archiving, ids and
// appending records. Entry composition is in ktlogwrite.cpp, pages and purge in ktlogpages.cpp.
#include "foundation/ktlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "foundation/hostinfo.h"
#include "foundation/msgtable.h"
#include "foundation/namedlock.h"
#include "foundation/profile.h"
#include "foundation/root.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"

const std::vector<uString> ktLog::NoArgs;

namespace {

// Process-wide state of the log module.
struct LogProcessState {
    std::mutex mutex;  // guards the counter and the last timestamp between differently named logs
    unsigned long idCounter = 0;
    uString lastTimestamp;
    uString pendingArchivePath;
    uString lastPath;
    uString lastLockName;
};

LogProcessState& state() {
    static LogProcessState* s = new LogProcessState;  // lives for the whole process
    return *s;
}

std::recursive_mutex& instanceMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

smartPtr<ktLog, 0>& instanceSlot() {
    static smartPtr<ktLog, 0> instance(nullptr);
    return instance;
}

constexpr const char kCreatedHead[] = "<created><size value=\"";
constexpr const char kSizeFormat[] = "<size value=\"%08X\" />";
constexpr int kSizeElementLength = 25;
constexpr size_t kWalkBuffer = 256 * 1024;

// Reads the log file and then the closing root tag, so that the parser sees a whole document
// without the file being copied.
class LogFileStream : public xercesc::BinInputStream {
public:
    LogFileStream(FILE* fp, const std::string& tail) : fp_(fp), tail_(tail) {}
    ~LogFileStream() override {
        if (fp_) std::fclose(fp_);
    }
    XMLFilePos curPos() const override { return pos_; }
    XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
        XMLSize_t got = 0;
        if (fp_) {
            got = std::fread(toFill, 1, maxToRead, fp_);
            if (got == 0) {
                std::fclose(fp_);
                fp_ = nullptr;
            }
        }
        if (!fp_ && got == 0 && tailPos_ < tail_.size()) {
            got = std::min<XMLSize_t>(maxToRead, tail_.size() - tailPos_);
            std::memcpy(toFill, tail_.data() + tailPos_, got);
            tailPos_ += got;
        }
        pos_ += got;
        return got;
    }
    const XMLCh* getContentType() const override { return nullptr; }

private:
    FILE* fp_;
    std::string tail_;
    size_t tailPos_ = 0;
    XMLFilePos pos_ = 0;
};

class LogFileSource : public xercesc::InputSource {
public:
    LogFileSource(const std::string& path, const std::string& tail) : path_(path), tail_(tail) {
        setSystemId(u"ktalog");
    }
    xercesc::BinInputStream* makeStream() const override {
        FILE* fp = std::fopen(path_.c_str(), "rb");
        if (!fp) return nullptr;
        return new LogFileStream(fp, tail_);
    }

private:
    std::string path_;
    std::string tail_;
};

// Stops the parse at the first fatal error.
class LogValidateHandler : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException&) override { throw "fatal SAX error"; }
    void resetErrors() override {}
};

// Appends a record with one write at the end of the file. A record that cannot be written
// whole is cut off again: a partial record would make the whole log defective.
bool appendWhole(FILE* fp, const std::string& record) {
    std::fflush(fp);
    const int fd = fileno(fp);
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return false;
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (done > 0 && ftruncate(fd, end) != 0) return false;
            errno = error;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ktLog::MatchPicture from offset 0, on bytes as read.
bool matchesPicture(const char* picture, const std::string& text) {
    const std::size_t n = std::strlen(picture);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (picture[i] == 'd' ? !isDigit(c) : picture[i] == 'x' ? !isHex(c) : c != picture[i])
            return false;
    }
    return true;
}

// The size bound of every log of the process: kMaxLogBytes, or what a test put in the
// environment, read once.
long standardMaxBytes() {
    static const long bytes = [] {
        const char* text = std::getenv(LogConst::kMaxBytesEnvVar);
        if (!text || !*text) return LogConst::kMaxLogBytes;
        char* end = nullptr;
        const long long v = std::strtoll(text, &end, 10);
        return (end && *end == '\0' && v > 0 && v <= LogConst::kMaxLogBytes)
                   ? static_cast<long>(v)
                   : LogConst::kMaxLogBytes;
    }();
    return bytes;
}

}  // namespace

void ktLog::reportProblem(const std::string& what) const {
    OsUtil::writeSysLog(std::string("Event log ") + path.c_str() + ": " + what);
}

// ---------------------------------------------------------------------------------------------
// Construction and the process log

ktLog::ktLog(const uString& logPath, const uString& /*msgPath*/, const uString& rootName_,
             const uString& version_, const uString& idPrefix_)
    : version(version_),
      rootName(rootName_),
      path(logPath),
      maxBytes(standardMaxBytes()),
      idPrefix(idPrefix_) {
    lockName = idPrefix + uString(LogConst::kLockSuffix);
    OsUtil::registerNamedLock(lockName);
    {
        std::lock_guard<std::mutex> g(state().mutex);
        state().lastPath = path;
        state().lastLockName = lockName;
    }
    header = uString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<") + rootName +
             uString(" version=\"") + version + uString("\">\r\n");
    if (OsUtil::isFile(path))
        Open();
    else
        InitLogFile();
}

ktLog::~ktLog() {
    file = nullptr;
    try {
        OsUtil::unregisterNamedLock(lockName);
    } catch (...) {
        // No memory left: the registration stays, which only keeps the lock file open.
    }
}

smartPtr<ktLog, 0> ktLog::GetInstance(const uString& rootName, const uString& version,
                                      const uString& idPrefix, const uString& msgPath,
                                      const uString& logPath) {
    smartPtr<ktLog, 0> log(nullptr);
    bool created = false;
    {
        std::lock_guard<std::recursive_mutex> g(instanceMutex());
        if (instanceSlot().isNull()) {
            instanceSlot() = new ktLog(logPath, msgPath, rootName, version, idPrefix);
            created = true;
        }
        log = instanceSlot();
    }
    if (created) {
        try {
            MsgTable::Instance(msgPath);
        } catch (const char*) {
            // No table: entries are written with empty texts.
        }
    }
    log->EnsureFileExists();
    return log;
}

smartPtr<ktLog, 0> ktLog::Instance() {
    return GetInstance(LogConst::kRootName, LogConst::kVersion, LogConst::kIdPrefix,
                       OsUtil::getMessageFilePath(), OsUtil::getLogFilePath());
}

void ktLog::ResetInstanceForTests() {
    {
        std::lock_guard<std::recursive_mutex> g(instanceMutex());
        instanceSlot() = nullptr;
    }
    std::lock_guard<std::mutex> g(state().mutex);
    state().idCounter = 0;
    state().lastTimestamp = uString();
    state().pendingArchivePath = uString();
}

// ---------------------------------------------------------------------------------------------
// Ids and records

uString ktLog::NewId() {
    OsUtil::NamedLock lock(lockName);
    unsigned long counter;
    {
        std::lock_guard<std::mutex> g(state().mutex);
        unsigned long now = static_cast<unsigned long>(std::time(nullptr));
        if (state().idCounter == 0) state().idCounter = now;
        if (now > state().idCounter)
            state().idCounter = now;
        else
            state().idCounter += 1;
        counter = state().idCounter;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lu", counter);
    return idPrefix + uString(buf);
}

uString ktLog::AppendRecord(const uString& element, const uString& body, bool isEntry,
                            const uString& id, const uString& timestamp) {
    OsUtil::NamedLock lock(lockName);
    uString startTag = uString("<") + element;
    uString endTag = uString("</") + element + uString(">");
    uString usedId;
    uString usedTime = timestamp;
    if (isEntry) {
        usedId = id.isEmpty() ? NewId() : id;
        if (usedTime.isEmpty()) {
            std::lock_guard<std::mutex> g(state().mutex);
            usedTime = OsUtil::formatTime(1, nullptr);
            while (usedTime == state().lastTimestamp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                usedTime = OsUtil::formatTime(1, nullptr);
            }
            state().lastTimestamp = usedTime;
        }
        startTag +=
            uString(" id=\"") + usedId + uString("\" timestamp=\"") + usedTime + uString("\"");
    }
    startTag += uString(">");
    int size =
        static_cast<int>(startTag.length() + kSizeElementLength + body.length() + endTag.length());
    char sizeElement[40];
    std::snprintf(sizeElement, sizeof sizeElement, kSizeFormat, static_cast<unsigned int>(size));

    std::string record;
    record.reserve(static_cast<size_t>(size));
    record += startTag.str();
    record += sizeElement;
    record += body.str();
    record += endTag.str();
    if (!isEntry) lastRecord = uString(record);

    std::string lost;
    if (isEntry && !makeRoomFor(record.size())) {
        lost =
            "its oldest entries could not be cut and it has reached twice its bound; entries "
            "are refused until they can be cut";
    } else if (file.isNull() || !file->isOpen()) {
        lost = "the log file is not open; entries are lost";
    } else if (!appendWhole(file->fp, record)) {
        lost = std::string("an entry could not be written (") + std::strerror(errno) +
               "); entries are lost until there is room";
    } else if (isEntry) {
        index.add(static_cast<int>(record.size()), usedTime);
        idMap.addLater(usedId.c_str(), usedId.str().size(), index.count() - 1);
    }
    if (!lost.empty()) {
        if (!unusableReported) reportProblem(lost);
        unusableReported = true;
    }
    if (isEntry) writeCutReport();
    return usedId;
}

void ktLog::AppendClosingTag(OsUtil::FileHandle& handle) {
    handle.append(uString("</") + rootName + uString(">"));
}

// ---------------------------------------------------------------------------------------------
// Validation

bool ktLog::MatchPicture(const uString& picture, const uString& text, int offset) {
    const std::string& pic = picture.str();
    const std::string& s = text.str();
    if (offset < 0 || s.size() < static_cast<size_t>(offset) + pic.size()) return false;
    for (size_t i = 0; i < pic.size(); ++i) {
        char c = s[static_cast<size_t>(offset) + i];
        switch (pic[i]) {
            case 'd':
                if (!isDigit(c)) return false;
                break;
            case 'x':
                if (!isHex(c)) return false;
                break;
            default:
                if (c != pic[i]) return false;
        }
    }
    return true;
}

bool ktLog::Validate(int kind, const uString& text) {
    switch (kind) {
        case 0: {
            static const uString picture(LogConst::kTimestampPicture);
            return MatchPicture(picture, text, 0);
        }
        case 1: {
            static const uString picture(LogConst::kSizePicture);
            if (text.length() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
                return false;
            return MatchPicture(picture, text, 2);
        }
        case 2:
            break;
        default:
            return false;
    }
    try {
        Xml::XercesScope xerces;
        LogValidateHandler handler;
        xercesc::SecurityManager security;
        xercesc::SAXParser parser;
        parser.setValidationScheme(xercesc::SAXParser::Val_Never);
        parser.setDoNamespaces(false);
        parser.setLoadExternalDTD(false);
        parser.setDisableDefaultEntityResolution(true);
        parser.setSecurityManager(&security);
        parser.setExitOnFirstFatalError(true);
        parser.setErrorHandler(&handler);
        std::string tail = std::string("</") + rootName.c_str() + ">";
        LogFileSource source(path.str(), tail);
        if (!OsUtil::isFile(path)) return false;
        parser.parse(source);
        return parser.getErrorCount() == 0;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Opening, indexing and archiving

void ktLog::Open() { openFile(false); }

void ktLog::openFile(bool freshlyCreated) {
    OsUtil::NamedLock lock(lockName);
    bool sound = Validate(2, uString());
    if (sound) {
        file = new OsUtil::FileHandle(path, LogConst::kModeAppendRead);
        // The walk reads through its own stream: a read-only stream with a large buffer
        // hops over short records without a system call.
        OsUtil::FileHandle walk(path, LogConst::kModeRead);
        if (walk.isOpen()) std::setvbuf(walk.fp, nullptr, _IOFBF, kWalkBuffer);
        sound = file->isOpen() && walk.isOpen() && indexEntries(walk.fp);
    }
    if (sound) {
        // A file opened anew owes no cut: the next failure is a new one. A report still waiting
        // is written all the same.
        unusableReported = false;
        cut.owed = false;
        cut.reported = false;
        return;
    }

    if (freshlyCreated) {
        // A log made a moment ago is not archived again: keep it and go on appending.
        reportProblem("the new log file could not be validated");
        if (file.isNull() || !file->isOpen())
            file = new OsUtil::FileHandle(path, LogConst::kModeAppendRead);
        idMap.clear();
        index.setDataStart(static_cast<int>(header.length() + created.length()));
        return;
    }
    file = nullptr;
    if (!archiveDefective()) {
        // Nowhere to keep the defective file: leave it untouched and write nothing.
        reportProblem("defective log could not be archived; it is left as it is");
        idMap.clear();
        index.setDataStart(0);
        return;
    }
    createFile();
}

bool ktLog::indexEntries(FILE* fp) {
    const int headerLength = static_cast<int>(header.length());
    idMap.clear();
    index.setDataStart(headerLength);

    // Every size is bounded by the file: records must tile it exactly, so a size field that
    // reaches past the end is a defect, never an allocation.
    const long fileLength = filelength(fileno(fp));
    if (fileLength < headerLength || fileLength > INT_MAX) return false;

    // The created record: its size, then the whole record.
    std::fseek(fp, headerLength, SEEK_SET);
    LogFieldList createdHead;
    createdHead.add(LogField(kCreatedHead, LogConst::kSizeDigits));
    if (createdHead.read(fp) != -1) return false;
    uString createdSize = uString("0x") + createdHead.value(0);
    if (!Validate(1, createdSize)) return false;
    long size = std::strtol(createdSize.c_str(), nullptr, 16);
    const long minCreated = static_cast<long>(std::strlen(kCreatedHead)) + LogConst::kSizeDigits;
    if (size < minCreated || size > fileLength - headerLength) return false;
    std::string buf(static_cast<size_t>(size), '\0');
    std::fseek(fp, headerLength, SEEK_SET);
    if (std::fread(&buf[0], 1, buf.size(), fp) != buf.size()) return false;
    created = uString(buf);

    // Entry heads, hopping from record to record by their sizes.
    const uString probe = NewId();
    const int idWidth = static_cast<int>(probe.length());
    const int dataStart = headerLength + static_cast<int>(size);
    index.setDataStart(dataStart);
    LogFieldList head;
    const int idField = head.add(LogField("<entry id=\"", idWidth));
    const int timeField = head.add(LogField("\" timestamp=\"", LogConst::kTimestampLength));
    const int sizeField = head.add(LogField("\"><size value=\"", LogConst::kSizeDigits));
    const int headLength = head.totalLength();

    // One pass over the file through a window: each head is read from memory and the rest
    // of its record skipped.
    unsigned long highestId = 0;
    // Every record is longer than its head: that bounds the count. Room not touched costs no
    // memory, and what is far too much is given back after the walk.
    const int mostEntries = static_cast<int>((fileLength - dataStart) / (headLength + 1) + 1);
    index.reserve(mostEntries);
    idMap.reserve(mostEntries);
    std::vector<char> window(kWalkBuffer);
    long windowStart = dataStart;  // file offset of window[0]
    int windowLength = 0;
    long pos = dataStart;
    std::fseek(fp, dataStart, SEEK_SET);
    for (;;) {
        const long windowEnd = windowStart + windowLength;
        if (pos + headLength > windowEnd) {
            // Refill: keep the unread part of the window, read what follows it.
            int kept = 0;
            if (pos < windowEnd) {
                kept = static_cast<int>(windowEnd - pos);
                std::memmove(window.data(), window.data() + (pos - windowStart),
                             static_cast<size_t>(kept));
            } else if (pos > windowEnd) {
                std::fseek(fp, pos, SEEK_SET);  // a record longer than the window
            }
            windowStart = pos;
            const size_t got =
                std::fread(window.data() + kept, 1, window.size() - static_cast<size_t>(kept), fp);
            windowLength = kept + static_cast<int>(got);
        }
        if (pos == fileLength) break;
        const int at = static_cast<int>(pos - windowStart);
        if (head.read(window.data() + at, windowLength - at) != -1) return false;
        // The pictures of Validate kinds 0 and 1, checked on the bytes as read.
        const std::string& timestamp = head.text(timeField);
        const std::string& sizeText = head.text(sizeField);
        if (!matchesPicture(LogConst::kTimestampPicture, timestamp) ||
            !matchesPicture(LogConst::kSizePicture, sizeText))
            return false;
        long entrySize = std::strtol(sizeText.c_str(), nullptr, 16);
        // A record is at least its head and a closing tag; anything less would never advance.
        if (entrySize <= headLength || entrySize > fileLength - pos) return false;
        pos += entrySize;
        index.add(static_cast<int>(entrySize), timestamp.data(), timestamp.size());
        const std::string& idText = head.text(idField);
        idMap.add(idText.data(), idText.size(), index.count() - 1);
        if (idText.size() > idPrefix.length()) {
            unsigned long n = std::strtoul(idText.c_str() + idPrefix.length(), nullptr, 10);
            if (n > highestId) highestId = n;
        }
    }
    idMap.finish();
    index.shrink();
    // Ids made here must not repeat those of an earlier process that ran ahead of the clock.
    std::lock_guard<std::mutex> g(state().mutex);
    const unsigned long idLimit = 9999999999UL;
    if (highestId > state().idCounter && highestId < idLimit) state().idCounter = highestId;
    return true;
}

bool ktLog::archiveDefective() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "/%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    std::string dir =
        OsUtil::underRoot(OsUtil::getExecutablePath().str()) + LogConst::kArchiveSuffix;
    std::string target;
    if (OsUtil::createDirectory(dir)) {
        target = dir + stamp;
        // Two archives in one second must not overwrite each other.
        for (int n = 1; OsUtil::isFile(target) || OsUtil::isDirectory(target); ++n)
            target = dir + stamp + "_" + std::to_string(n);
        if (!moveFileByCopy(path.str(), target)) target.clear();
    }
    if (target.empty()) {
        // Keep the file beside the log when the archive folder cannot take it.
        const std::string base = path.str() + ".defective" + std::string(stamp).replace(0, 1, "-");
        std::string beside = base;
        for (int n = 1; OsUtil::isFile(beside) || OsUtil::isDirectory(beside); ++n)
            beside = base + "_" + std::to_string(n);
        if (std::rename(path.c_str(), beside.c_str()) != 0) return false;
        target = beside;
    }
    std::lock_guard<std::mutex> g(state().mutex);
    state().pendingArchivePath = target;
    return true;
}

void ktLog::InitLogFile() {
    OsUtil::NamedLock lock(lockName);
    createFile();
}

void ktLog::createFile() {
    class ArchiveEvent : public ktLog::Event {
    public:
        ArchiveEvent() {
            text = "Error opening log file. The prior log file has been archived.";
            std::lock_guard<std::mutex> g(state().mutex);
            data = state().pendingArchivePath;
            state().pendingArchivePath = uString();
            severity = 4;
        }
        uString GetTypeName() const override { return "archived_log"; }
    };

    // The folder may have been removed along with the file.
    std::string dir = path.str();
    dir.erase(dir.rfind('/') + 1);
    if (!dir.empty()) OsUtil::createDirectory(dir);
    file = new OsUtil::FileHandle(path, LogConst::kModeCreateReadWrite);
    file->append(header);
    uString body = uString("<onMachine name=\"") + logEscapeText(OsUtil::getHostName()) +
                   uString("\" address=\"") + logEscapeText(OsUtil::getHostAddress(nullptr)) +
                   uString("\" /><when utcDateTime=\"") + OsUtil::formatTime(1, nullptr) +
                   uString("\" />");
    AppendRecord("created", body, false, uString(), uString());
    created = lastRecord;
    openFile(true);
    bool pending;
    {
        std::lock_guard<std::mutex> g(state().mutex);
        pending = !state().pendingArchivePath.isEmpty();
    }
    if (pending) {
        ArchiveEvent event;
        Write(event);
    }
}

bool ktLog::Clear() {
    OsUtil::NamedLock lock(lockName);
    file = nullptr;
    OsUtil::deleteFile(path);
    createFile();
    return true;
}

void ktLog::EnsureFileExists() {
    if (OsUtil::isFile(path)) return;
    OsUtil::registerNamedLock(lockName);
    OsUtil::NamedLock lock(lockName);
    // Another thread may have re-created it meanwhile; clearing again would lose its entries.
    if (!OsUtil::isFile(path)) Clear();
}

int ktLog::FindEntry(const uString& id) {
    OsUtil::NamedLock lock(lockName);
    return idMap.find(id);
}

bool ktLog::IsOpen() {
    OsUtil::NamedLock lock(lockName);
    return !file.isNull() && file->isOpen();
}

int ktLog::GetEntryCount() {
    OsUtil::NamedLock lock(lockName);
    return index.count();
}
