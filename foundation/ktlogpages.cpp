// Page documents of the event log, retention, purge and the size bound. A page is copied byte for
// byte from the log file with one read of the run's range: the log is never parsed to serve a
// page. Expired entries and those over the size bound leave by the same road (cutFront).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/ktlog.h"
#include "foundation/namedlock.h"
#include "foundation/strutil.h"
#include "foundation/xmlwriter.h"

namespace {
constexpr long kSecondsPerDay = 86400;
// Bytes of records read at a time while their task keys are taken.
constexpr int kKeyChunk = 256 * 1024;
// Bytes of records copied at a time when the front of the log is cut.
constexpr long kCopyPiece = 1024 * 1024;
}  // namespace

void ktLog::SetRetentionDays(unsigned int days) {
    OsUtil::NamedLock lock(lockName);
    const unsigned int today = static_cast<unsigned int>(std::time(nullptr) / kSecondsPerDay);
    retentionDays = (days > 0 && days < today) ? days : LogConst::kNoExpiry;
}

int ktLog::GetPageCount() {
    OsUtil::NamedLock lock(lockName);
    PurgeExpired();
    return pagesOf(pageSize);
}

int ktLog::pagesOf(int size) const {
    if (size < 1) return 1;
    // Rounded up without adding: a page size from the settings may be as large as an int.
    const int n = index.count();
    return n / size + (n % size != 0 ? 1 : 0);
}

uString ktLog::WritePage(const uString& target, int page) {
    OsUtil::NamedLock lock(lockName);
    PurgeExpired();
    // One size for the whole page: a page request may set another one meanwhile.
    const int s = pageSize;
    const int pages = pagesOf(s);
    if (page < 1) page = 1;
    if (page > pages) page = pages;
    if (s < 1) return writeEntries(target, 0, -1, 1, s);
    const int n = index.count();
    int start, count;
    if (page != pages) {
        start = n - page * s;
        count = s;
    } else {
        start = 0;
        count = n % s;
        if (count == 0) count = s;
    }
    return writeEntries(target, start, count, page, s);
}

uString ktLog::WriteAllEntries(const uString& target) { return WriteEntries(target, 0, -1, 1); }

uString ktLog::WriteEntries(const uString& target, int start, int count, int page) {
    return writeEntries(target, start, count, page, pageSize);
}

uString ktLog::writeEntries(const uString& target, int start, int count, int page, int size) {
    OsUtil::NamedLock lock(lockName);
    OsUtil::FileHandle out(target, LogConst::kModeCreateWrite);
    CopyRecords(out, start, count);
    appendTrailer(out, page, size);
    return target;
}

uString ktLog::WriteTaskEntries(const uString& target, const uString& taskId) {
    OsUtil::NamedLock lock(lockName);
    if (taskId.isEmpty()) return WriteAllEntries(target);
    keyTasks();
    const std::uint64_t key = logTextKey(taskId.c_str(), taskId.str().size());
    std::vector<int> chosen;
    for (int i = 0, n = index.keyedCount(); i < n; ++i) {
        const std::uint64_t k = index.taskKey(i);
        if (k == key || k == kAnyTaskKey) chosen.push_back(i);
    }
    return writeSelected(target, chosen);
}

uString ktLog::WriteEntriesWithId(const uString& target, const uString& entryId) {
    OsUtil::NamedLock lock(lockName);
    if (entryId.isEmpty()) return WriteAllEntries(target);
    return writeSelected(target, idMap.findAll(entryId.str()));
}

uString ktLog::writeSelected(const uString& target, const std::vector<int>& positions) {
    OsUtil::FileHandle out(target, LogConst::kModeCreateWrite);
    out.append(header);
    out.append(created);
    BufSmartPtr_t<char> buffer(nullptr);
    for (std::size_t i = 0; i < positions.size();) {
        // Neighbouring entries in one read.
        std::size_t j = i + 1;
        while (j < positions.size() && positions[j] == positions[j - 1] + 1) ++j;
        const int got = ReadRecords(buffer, positions[i], static_cast<int>(j - i));
        if (got > 0) out.append(buffer.get(), got);
        i = j;
    }
    appendTrailer(out, 1, pageSize);
    return target;
}

void ktLog::keyTasks() {
    const int n = index.count();
    int pos = index.keyedCount();
    BufSmartPtr_t<char> buffer(nullptr);
    while (pos < n) {
        // A run of records of about kKeyChunk bytes, at least one.
        const int from = index.offset(pos);
        int last = pos;
        while (last + 1 < n && index.offset(last + 1) + index.size(last + 1) - from <= kKeyChunk)
            ++last;
        const int total = index.offset(last) + index.size(last) - from;
        if (ReadRecords(buffer, pos, last - pos + 1) != total) {
            // Unreadable now: such entries are never left out.
            for (; pos < n; ++pos) index.addTaskKey(kAnyTaskKey);
            return;
        }
        for (int i = pos; i <= last; ++i) {
            const char* record = buffer.get() + (index.offset(i) - from);
            index.addTaskKey(logTaskKey(record, static_cast<std::size_t>(index.size(i))));
        }
        pos = last + 1;
    }
}

void ktLog::appendTrailer(OsUtil::FileHandle& out, int page, int size) {
    Xml::Writer writer;
    { Xml::Node total(writer, "total_entries", index.count(), false); }
    if (page >= 0) {
        PurgeExpired();
        const int pages = pagesOf(size);
        if (pages >= 2) {
            const int cur = page - 1;
            const int window = pages < maxPageLinks ? pages : maxPageLinks;
            int first = 0;
            if (pages > maxPageLinks) {
                first = cur - window / 2;
                if (first + window - 1 >= pages) first = pages - window;
                if (first < 0) first = 0;
            }
            Xml::Node pager(writer, "pages", false);
            if (cur >= 1) {
                { Xml::Node n(writer, "first", 1, false); }
                { Xml::Node n(writer, "previous", cur, false); }
            }
            for (int p = first + 1, shown = 0; p <= pages && shown < window; ++p, ++shown) {
                Xml::Node n(writer, "page", p, false);
                if (p == page) n["active"] = "true";
            }
            if (cur + 1 < pages) {
                Xml::Node n(writer, "next", cur + 2, false);
            }
            if (page != pages) {
                Xml::Node n(writer, "last", pages, false);
            }
        }
    }
    out.append(writer.text());
    AppendClosingTag(out);
}

int ktLog::ReadRecords(BufSmartPtr_t<char>& buffer, int start, int count) {
    OsUtil::NamedLock lock(lockName);
    const int n = index.count();
    if (count < 1 && count != -1) return 0;
    if (start < 0 || start >= n) return 0;
    if (count == -1 || start + count > n) count = n - start;
    if (count < 1) return 0;
    const int from = index.offset(start);
    const int total = index.offset(start + count - 1) + index.size(start + count - 1) - from;
    if (file.isNull() || !file->isOpen() || total <= 0) return 0;
    buffer = BufSmartPtr_t<char>(static_cast<unsigned int>(total) + 1);
    std::fflush(file->fp);  // records are appended below the stream: drop what it buffered
    file->seek(from, SEEK_SET);
    return file->read(buffer.get(), total);
}

void ktLog::CopyRecords(OsUtil::FileHandle& handle, int start, int count) {
    OsUtil::NamedLock lock(lockName);
    handle.append(header);
    handle.append(created);
    BufSmartPtr_t<char> buffer(nullptr);
    const int got = ReadRecords(buffer, start, count);
    if (got > 0) handle.append(buffer.get(), got);
}

void ktLog::PurgeExpired() {
    OsUtil::NamedLock lock(lockName);
    if (retentionDays == LogConst::kNoExpiry) return;
    const std::time_t cut =
        std::time(nullptr) - static_cast<std::time_t>(retentionDays) * kSecondsPerDay;
    const uString cutoff = OsUtil::formatTime(1, &cut);
    const int n = index.count();
    int keep = 0;
    while (keep < n && !index.atOrAfter(keep, cutoff)) ++keep;
    if (keep == 0) return;
    cutFront(keep);
}

bool ktLog::cutFront(int keep) {
    OsUtil::NamedLock lock(lockName);
    const int n = index.count();
    if (keep < 1 || keep > n) return false;
    if (cut.owed) {
        // Tried again only once the room can have changed: others may have freed some meanwhile,
        // or this log's own entries used what there was.
        const std::int64_t share =
            static_cast<std::int64_t>(maxBytes) * LogConst::kCutRetryPercent / 100;
        if (cut.offered < share && std::chrono::steady_clock::now() < cut.retryAt) return false;
    }
    // The new file is written beside the log and renamed over it, so that a failure never
    // leaves the log damaged. It must fit there first: a copy the disk cannot take would cost
    // the log's size in writes for nothing.
    std::string dir = path.str();
    dir.erase(dir.rfind('/') + 1);
    const long from = keep < n ? index.offset(keep) : index.end();
    const std::int64_t copyBytes =
        static_cast<std::int64_t>(header.length() + created.length()) + (index.end() - from);
    const std::int64_t room = OsUtil::freeRoomOf(dir);
    if (room >= 0 && room - LogConst::kCutRoomSlack < copyBytes) {
        cutFailed(copyBytes, room, "no room for the copy");
        return false;
    }
    std::string failure;
    {
        OsUtil::TempFile temp(dir.c_str());
        if (temp.path.isEmpty())
            failure = std::string("no copy could be made: ") + std::strerror(errno);
        if (failure.empty()) failure = copyForCut(temp.path, from);
        if (failure.empty() && std::rename(temp.path.c_str(), path.c_str()) != 0)
            failure = std::string("rename: ") + std::strerror(errno);
        // A refused copy goes with the temporary file; a renamed one is the log now.
        if (failure.empty()) temp.path = uString();
    }
    if (!failure.empty()) {
        cutFailed(copyBytes, room, failure);
        return false;
    }
    Open();
    return true;
}

std::string ktLog::copyForCut(const uString& target, long from) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    std::string failure;
    if (!OsUtil::writeAll(fd, header.c_str(), header.length()) ||
        !OsUtil::writeAll(fd, created.c_str(), created.length()))
        failure = std::string("write: ") + std::strerror(errno);
    // The kept entries go over a piece at a time: they may be most of a gigabyte.
    long at = from;
    const long end = index.end();
    if (failure.empty() && at < end) {
        if (file.isNull() || !file->isOpen()) {
            failure = "the log is not open";
        } else {
            std::fflush(file->fp);  // records are appended below the stream
            if (file->seek(at, SEEK_SET) != 0) failure = "the log cannot be read";
        }
    }
    std::vector<char> piece(failure.empty() && at < end ? kCopyPiece : 0);
    while (failure.empty() && at < end) {
        const int want = static_cast<int>(std::min<long>(end - at, kCopyPiece));
        if (file->read(piece.data(), want) != want)
            failure = "the log cannot be read";
        else if (!OsUtil::writeAll(fd, piece.data(), static_cast<std::size_t>(want)))
            failure = std::string("write: ") + std::strerror(errno);
        at += want;
    }
    // A write the disk refused may show only when the data goes to it.
    if (failure.empty() && ::fsync(fd) != 0)
        failure = std::string("fsync: ") + std::strerror(errno);
    if (::close(fd) != 0 && failure.empty())
        failure = std::string("close: ") + std::strerror(errno);
    return failure;
}

void ktLog::cutFailed(std::int64_t copyBytes, std::int64_t freeRoom, const std::string& why) {
    cut.owed = true;
    cut.offered = 0;
    cut.retryAt = OsUtil::deadlineAfter(std::chrono::seconds(LogConst::kCutRetrySeconds));
    if (cut.reported) return;
    cut.reported = true;
    cut.reportPending = true;
    cut.reportArgs = {uString(std::to_string(copyBytes)),
                      uString(freeRoom >= 0 ? std::to_string(freeRoom) : std::string("unknown")),
                      uString(std::to_string(maxBytes))};
    cut.reportData = uString(why);
    // The same text in the syslog, where it is seen even when nobody reads the log.
    std::string text = GetMessageText(LogConst::kCutFailedMsgId, cut.reportArgs, uString()).str();
    if (text.empty())
        text = "its oldest entries could not be cut; entries are written past its bound of " +
               std::to_string(maxBytes) + " bytes until they can be";
    reportProblem(text + " (" + why + ")");
}

void ktLog::writeCutReport() {
    OsUtil::NamedLock lock(lockName);
    if (!cut.reportPending) return;
    cut.reportPending = false;
    KTALog::DataEvent event(LogConst::kCutFailedMsgId, cut.reportData);
    event.args = cut.reportArgs;
    Write(event);
}

void ktLog::SetMaxBytesForTests(long bytes) {
    OsUtil::NamedLock lock(lockName);
    maxBytes = bytes > 0 ? bytes : LogConst::kMaxLogBytes;
}

bool ktLog::makeRoomFor(std::size_t recordBytes) {
    OsUtil::NamedLock lock(lockName);
    if (file.isNull() || !file->isOpen()) return true;
    // In 64 bits: a long may have only 32.
    const std::int64_t end = index.end();
    const std::int64_t record = static_cast<std::int64_t>(
        std::min<std::size_t>(recordBytes, static_cast<std::size_t>(maxBytes) + 1));
    if (record <= maxBytes - end) return true;
    if (cut.owed) cut.offered += record;
    // Down to a share of the bound, so that the next entries append without another cut.
    const std::int64_t target = static_cast<std::int64_t>(maxBytes) * LogConst::kCutToPercent / 100;
    const std::int64_t fixed = index.getDataStart();
    const int n = index.count();
    // The first entry from which the rest, the head of the file and the record fit the target.
    int low = 0, high = n;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (fixed + (end - index.offset(middle)) + record > target)
            low = middle + 1;
        else
            high = middle;
    }
    // Nothing to cut (no entry yet), or cut: the record is written.
    if (low == 0 || cutFront(low)) return true;
    // Past the bound while the cut is owed, up to the ceiling: a file past what the index can
    // address would be judged defective at its next opening.
    const std::int64_t ceiling = std::min<std::int64_t>(
        static_cast<std::int64_t>(maxBytes) * LogConst::kOwedCutCeilingPercent / 100, INT_MAX);
    return static_cast<std::int64_t>(recordBytes) <= ceiling - end;
}
