// Page documents of the event log, retention, purge and the size bound. A page is copied byte for
// byte from the log file with one read of the run's range: the log is never parsed to serve a
// page. Expired entries and those over the size bound leave by the same road (cutFront).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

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

void ktLog::cutFront(int keep) {
    OsUtil::NamedLock lock(lockName);
    const int n = index.count();
    if (keep < 1 || keep > n) return;
    // The new file is written beside the log and renamed over it, so that a failure never
    // leaves the log damaged. The kept entries go over a piece at a time: they may be most of
    // a gigabyte.
    std::string dir = path.str();
    dir.erase(dir.rfind('/') + 1);
    bool written = false;
    {
        OsUtil::TempFile temp(dir.c_str());
        if (!temp.path.isEmpty()) {
            {
                OsUtil::FileHandle out(temp.path, LogConst::kModeCreateWrite);
                written = out.isOpen() && out.append(header) == static_cast<int>(header.length()) &&
                          out.append(created) == static_cast<int>(created.length());
                long at = keep < n ? index.offset(keep) : index.end();
                const long end = index.end();
                if (at < end) {
                    written = written && !file.isNull() && file->isOpen();
                    if (written) std::fflush(file->fp);  // records are appended below the stream
                    written = written && file->seek(at, SEEK_SET) == 0;
                }
                std::vector<char> piece(at < end ? kCopyPiece : 0);
                while (written && at < end) {
                    const int want = static_cast<int>(std::min<long>(end - at, kCopyPiece));
                    written = file->read(piece.data(), want) == want &&
                              out.append(piece.data(), static_cast<std::size_t>(want)) == want;
                    at += want;
                }
                // A write the disk refused may show only when the stream is flushed.
                written = written && std::fflush(out.fp) == 0 && std::ferror(out.fp) == 0;
            }
            if (written) {
                file = nullptr;
                written = std::rename(temp.path.c_str(), path.c_str()) == 0;
            }
        }
    }
    Open();
}

void ktLog::SetMaxBytesForTests(long bytes) {
    OsUtil::NamedLock lock(lockName);
    maxBytes = bytes > 0 ? bytes : LogConst::kMaxLogBytes;
}

void ktLog::makeRoomFor(std::size_t recordBytes) {
    OsUtil::NamedLock lock(lockName);
    if (file.isNull() || !file->isOpen()) return;
    // In 64 bits: a long may have only 32.
    const std::int64_t end = index.end();
    const std::int64_t record = static_cast<std::int64_t>(
        std::min<std::size_t>(recordBytes, static_cast<std::size_t>(maxBytes) + 1));
    if (record <= maxBytes - end) return;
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
    cutFront(low);
}
