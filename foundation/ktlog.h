// ktLog: the persistent XML event log of a program, one file appended in place record by
// record (no closing root tag, a byte size in every record), validated and indexed whenever it
// is opened, read back a page at a time; each entry's texts and the file's size are bounded
// (LogConst::kDataBound, kFieldBound, kMaxLogBytes). Also the events written to it. One log per
// process is reached through ktLog::Instance; every operation on the file, the index or the id
// counter holds the log's named lock, so the object is safe to share between threads and processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/logindex.h"
#include "foundation/paths.h"
#include "foundation/smartptr.h"
#include "foundation/ustring.h"

namespace Xml {
class Writer;
}

namespace LogConst {
// What both programs pass when they create their log.
constexpr const char kRootName[] = "ktalog";
constexpr const char kVersion[] = "1.0";
constexpr const char kIdPrefix[] = "KTA";
constexpr const char kLockSuffix[] = "_LogLockObject";
// Retention value that lets no entry expire.
constexpr unsigned int kNoExpiry = 0x1fffffff;
constexpr int kMaxPageLinks = 25;
// Picture of an entry timestamp (time text format 1) and of the eight size digits.
constexpr const char kTimestampPicture[] = "dddd-dd-dd dd:dd:dd.ddd";
constexpr const char kSizePicture[] = "xxxxxxxx";
constexpr int kTimestampLength = 23;
constexpr int kSizeDigits = 8;
// Digits of the counter part of an entry id.
constexpr int kIdDigits = 10;
// Folder name appended to the executable's path for archived logs.
constexpr const char kArchiveSuffix[] = "log_archive";
// Most bytes an entry holds of its data, and of its task data, as written (escaped): a longer
// text is cut after a whole character and ends with "\r\n[N more bytes left out]" (N bytes of
// the text as given). Far above what the agent writes by design (a request dump is at most
// 8 KB of headers and a body cut at 64 KB), so such entries stay as they were.
constexpr std::size_t kDataBound = 128 * 1024;
// The same for each other text from outside in an entry: user id, task id, every argument.
constexpr std::size_t kFieldBound = 16 * 1024;
// Most bytes of the log file. An entry that would take it past this first cuts the oldest
// entries from the front, down to kCutToPercent of it: a file near 2 GiB could no longer be
// indexed and would be archived whole at its next opening. A test lowers it with
// ktLog::SetMaxBytesForTests or, for a child process, with kMaxBytesEnvVar (read once).
constexpr long kMaxLogBytes = 1L << 30;
constexpr int kCutToPercent = 75;
constexpr const char kMaxBytesEnvVar[] = "QVKTALOGMAXBYTES";
// A cut copies the entries it keeps beside the log and renames the copy over it. When the
// log's folder has no room for the copy (its free room, less kCutRoomSlack for the file
// system's own blocks), or the disk refuses a write of it, the cut is owed: reported once (an
// entry of message kCutFailedMsgId and a syslog line), not tried again until entries of
// kCutRetryPercent of the bound have come since the failed try or kCutRetrySeconds have passed
// (through the clock seam), and entries are appended past the bound as their own bytes. While a
// cut is owed, an entry that would take the file past kOwedCutCeilingPercent of the bound (and
// never past what the index can address) is refused: the file must stay one that opens.
constexpr long kCutRoomSlack = 64 * 1024;
constexpr int kCutFailedMsgId = 305;
constexpr int kCutRetryPercent = 25;
constexpr int kCutRetrySeconds = 600;
constexpr int kOwedCutCeilingPercent = 200;
// File open modes of OsUtil::FileHandle.
constexpr int kModeAppendRead = 0;
constexpr int kModeCreateReadWrite = 1;
constexpr int kModeCreateWrite = 2;
constexpr int kModeRead = 4;
}  // namespace LogConst

class ktLog {
public:
    // Everything written to the log is an event: a message id with its arguments, or a text
    // of its own, plus severity, data, task id and user. Events are plain values.
    class Event {
    public:
        Event() = default;
        explicit Event(int msgId) : msgId(msgId) {}
        virtual ~Event() = default;
        // Adds the event's own elements to the entry body; nothing in the base.
        virtual void WriteElements(Xml::Writer& writer) const;
        virtual uString GetTypeName() const = 0;

        int msgId = -1;
        std::vector<uString> args;
        int severity = -1;  // -1: the message table's code
        uString text;       // own text instead of the table's; ready xlates with an entryId
        uString data;
        uString taskId;  // empty: the type name
        uString userId;
        uString entryId;    // explicit id (converted old entries only)
        uString timestamp;  // explicit timestamp (converted old entries only)
    };

    // The shared empty argument list.
    static const std::vector<uString> NoArgs;

    ktLog(const uString& logPath, const uString& msgPath, const uString& rootName,
          const uString& version, const uString& idPrefix);
    virtual ~ktLog();
    ktLog(const ktLog&) = delete;
    ktLog& operator=(const ktLog&) = delete;

    // The process log. The first call creates it (and the process message table); later
    // calls ignore their arguments. Every call re-creates a log file deleted from outside.
    static smartPtr<ktLog, 0> GetInstance(const uString& rootName, const uString& version,
                                          const uString& idPrefix, const uString& msgPath,
                                          const uString& logPath);
    // GetInstance with the standard names and the fixed message and log file paths.
    static smartPtr<ktLog, 0> Instance();
    // Drops the process log and the id state (tests only).
    static void ResetInstanceForTests();

    // Entries and texts.
    uString Write(const Event& event);
    // Write without escaping the data text (control characters are still replaced).
    uString WriteUnescaped(const Event& event);
    static uString GetMessageText(int msgId, const std::vector<uString>& args,
                                  const uString& language);

    // The file.
    uString NewId();
    bool Clear();
    void AppendClosingTag(OsUtil::FileHandle& handle);
    // Kind 0: timestamp picture; kind 1: "0x" and eight hex digits; kind 2: the whole file
    // (with the closing root tag added) is well-formed XML.
    virtual bool Validate(int kind, const uString& text);
    static bool MatchPicture(const uString& picture, const uString& text, int offset);
    uString AppendRecord(const uString& element, const uString& body, bool isEntry,
                         const uString& id, const uString& timestamp);
    void Open();
    void InitLogFile();
    void EnsureFileExists();
    int FindEntry(const uString& id);
    int GetEntryCount();
    // True while the file is open for appending entries: false when it could not be made or
    // opened (entries are then lost).
    bool IsOpen();

    // Pages, retention and purge.
    void SetPageSize(int entries) { pageSize = entries; }
    int GetPageSize() const { return pageSize; }
    int GetMaxPageLinks() const { return maxPageLinks; }
    void SetRetentionDays(unsigned int days);
    unsigned int GetRetentionDays() const { return retentionDays; }
    int GetPageCount();
    uString WritePage(const uString& target, int page);
    uString WriteAllEntries(const uString& target);
    // The document WriteAllEntries writes, holding only the entries a stylesheet that picks a
    // task's entries (by the string value of their "taskid") or one entry (by its "id"
    // attribute) can pick: every such entry, byte for byte and in file order, and at most a
    // few others. The texts are as the stylesheet compares them; an empty one keeps all.
    uString WriteTaskEntries(const uString& target, const uString& taskId);
    uString WriteEntriesWithId(const uString& target, const uString& entryId);
    uString WriteEntries(const uString& target, int start, int count, int page);
    int ReadRecords(BufSmartPtr_t<char>& buffer, int start, int count);
    void CopyRecords(OsUtil::FileHandle& handle, int start, int count);
    void PurgeExpired();
    // The size bound of this log's file (tests only); values below 1 restore the standard one.
    void SetMaxBytesForTests(long bytes);
    long GetMaxBytes() const { return maxBytes; }

    const uString& GetPath() const { return path; }
    const uString& GetIdPrefix() const { return idPrefix; }
    const uString& GetHeader() const { return header; }
    const uString& GetCreated() const { return created; }
    LogIndexEntry GetIndexEntry(int pos) const { return index.at(pos); }

private:
    uString writeEntry(const Event& event, bool escapeData);
    // One syslog line about this log's file: a log that cannot keep its entries has no log to
    // say so in.
    void reportProblem(const std::string& what) const;
    // Opening: validate, index; archives a defective file unless it was just created here.
    void openFile(bool freshlyCreated);
    bool indexEntries(FILE* fp);
    // Moves a defective log aside; false when it could not be preserved anywhere.
    bool archiveDefective();
    void createFile();
    // Pages of `size` entries the log holds now (1 when size is below 1).
    int pagesOf(int size) const;
    uString writeEntries(const uString& target, int start, int count, int page, int size);
    // The closing part of a page document: the entry count, the links to pages of `size`
    // entries, the root's end.
    void appendTrailer(OsUtil::FileHandle& out, int page, int size);
    // A page-1 document of the entries at these positions (ascending).
    uString writeSelected(const uString& target, const std::vector<int>& positions);
    // Fills the index's task keys up to its last entry.
    void keyTasks();
    // Drops the entries before position `keep` from the front of the file (expired, or over the
    // size bound) and opens the log again; false when nothing was cut (the log is then as it
    // was), also while a cut is owed and may not be tried yet.
    bool cutFront(int keep);
    // Writes the head and the records from byte `from` to the end into `target`; "" when every
    // byte is on the disk, else what failed.
    std::string copyForCut(const uString& target, long from);
    // Records a cut that could not be made and reports it when it is the first since the last
    // cut made: `copyBytes` the copy needed, `freeRoom` what the folder had (-1: unknown).
    void cutFailed(std::int64_t copyBytes, std::int64_t freeRoom, const std::string& why);
    // Writes the entry that reports an owed cut, when one waits.
    void writeCutReport();
    // Cuts the oldest entries when a record of this size would take the file past maxBytes;
    // false when the record must not be written (a cut is owed and it would take the file past
    // the ceiling).
    bool makeRoomFor(std::size_t recordBytes);

    uString version;
    uString rootName;
    uString path;
    uString lockName;
    // Set by page requests while others render pages.
    std::atomic<int> pageSize{-1};
    int maxPageLinks = LogConst::kMaxPageLinks;
    unsigned int retentionDays = LogConst::kNoExpiry;
    long maxBytes;  // bytes the file may reach
    uString header;
    uString created;
    smartPtr<OsUtil::FileHandle, 0> file{nullptr};
    LogIndex index;
    LogIdMap idMap;
    uString idPrefix;
    bool unusableReported = false;
    uString lastRecord;  // the last record written that is not an entry
    // A cut that could not be made (LogConst::kCutRetryPercent).
    struct OwedCut {
        bool owed = false;
        std::int64_t offered = 0;  // bytes of entries offered since the failed try
        std::chrono::steady_clock::time_point retryAt;
        bool reported = false;  // since the last cut made
        // The entry that reports it, written after the record in hand.
        bool reportPending = false;
        std::vector<uString> reportArgs;
        uString reportData;
    } cut;
};

namespace KTALog {

// The agent's events: a message id with optional task data and result code.
class Event : public ktLog::Event {
public:
    explicit Event(int msgId) : ktLog::Event(msgId) {}
    ~Event() override = default;
    void WriteElements(Xml::Writer& writer) const override;
    uString GetTypeName() const override { return "kt_agent_task"; }

    uString taskData;
    int resultCode = -1;  // -1: none
};

class DataEvent : public Event {
public:
    DataEvent(int msgId, const uString& data) : Event(msgId) { this->data = data; }
    ~DataEvent() override = default;
};

class TaskEvent : public Event {
public:
    TaskEvent(int msgId, const uString& taskId, const uString& taskData) : Event(msgId) {
        this->taskId = taskId;
        this->taskData = taskData;
    }
    ~TaskEvent() override = default;
};

}  // namespace KTALog

// Text made safe as XML character data or attribute value: '&', '<', '>' and '"' become
// references, characters XML does not allow become '?'.
uString logEscapeText(const uString& text);
// Text made safe inside a CDATA section: characters XML does not allow become '?' and "]]>"
// is split across two sections.
uString logEscapeCdata(const uString& text);
// The text an entry written with ktLog::Write holds for its data: the data escaped as Write
// escapes it, then made safe inside its CDATA section.
uString logDataText(const uString& data);
