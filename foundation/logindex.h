// Where each entry of an event log lies in its file (LogIndex), and the fixed-width record
// heads read while the file is indexed (LogFieldList). Plain values owned by the log; not
// safe to share between threads without the log's lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ustring.h"

// One entry record: its byte range in the file and its timestamp text. The index hands these
// out by value; it keeps its entries in a compact form of its own.
struct LogIndexEntry {
    int offset = 0;
    int size = 0;
    uString timestamp;

    // Comparisons with a time text, by timestamp, ignoring case.
    bool operator<(const uString& time) const;
    bool operator>(const uString& time) const;
    bool operator<=(const uString& time) const;
    bool operator>=(const uString& time) const;
};

// Entries in file order, 32 bytes each with the timestamp text inline (one that does not fit
// is kept aside), so that indexing a large log allocates almost nothing per entry.
class LogIndex {
public:
    int count() const { return static_cast<int>(slots_.size()); }
    // Sets the offset of the first entry and empties the index.
    void setDataStart(int start);
    int getDataStart() const { return dataStart_; }
    // Room for this many entries without growing.
    void reserve(int entries);
    // Gives back room beyond the entries held when it is much more than they need.
    void shrink();
    // Adds an entry that follows the last one (or starts at the data start).
    void add(int size, const uString& timestamp);
    void add(int size, const char* timestamp, std::size_t length);
    // The entry at a position; an empty entry {0, 0, ""} outside 0..count-1.
    LogIndexEntry at(int pos) const;
    int offset(int pos) const;
    int size(int pos) const;
    // Whether the entry's timestamp is at or after a time text, ignoring case; false outside.
    bool atOrAfter(int pos, const uString& time) const;
    // Offset just past the last entry.
    int end() const;

    // Task keys (logTaskKey) of the entries from the first on, filled on demand by the log;
    // emptied with the index.
    int keyedCount() const { return static_cast<int>(taskKeys_.size()); }
    void addTaskKey(std::uint64_t key) { taskKeys_.push_back(key); }
    std::uint64_t taskKey(int pos) const { return taskKeys_[static_cast<std::size_t>(pos)]; }

private:
    static constexpr std::size_t kInlineStamp = 23;  // the length of every generated timestamp
    static constexpr std::uint8_t kStampAside = 0xFF;
    struct Slot {
        std::int32_t offset;
        std::int32_t size;
        std::uint8_t stampLength;  // kStampAside: the text is in longStamps_
        char stamp[kInlineStamp];
    };
    static_assert(sizeof(Slot) == 32, "an index slot is 32 bytes");
    std::string stampOf(int pos) const;
    const char* stampText(int pos, std::size_t& length) const;

    std::vector<Slot> slots_;
    std::map<int, std::string> longStamps_;  // by position
    std::vector<std::uint64_t> taskKeys_;
    int dataStart_ = 0;
};

// The key of a record's task for the selection of a task's entries: the hash (logTextKey) of
// the string value of the record's one "taskid" element, or kAnyTaskKey when the record holds
// that element in a form not read here (several of them, attributes, markup or references
// other than the predefined and numeric ones, a carriage return), so that it is never left out.
constexpr std::uint64_t kAnyTaskKey = 0;
std::uint64_t logTaskKey(const char* record, std::size_t length);
// A 64-bit hash of a text, never kAnyTaskKey.
std::uint64_t logTextKey(const char* text, std::size_t length);

// Entry ids to index positions, filled while a log is indexed: ids in file order, then sorted
// once when they were not in order already. A later entry with the same id wins.
class LogIdMap {
public:
    void clear();
    void reserve(int entries) { ids_.reserve(static_cast<std::size_t>(entries)); }
    void add(const char* id, std::size_t length, int pos);
    // Readies the map for find after the adds.
    void finish();
    // The position of the entry with this id, or -1.
    int find(const uString& id) const;
    // An entry appended after the map was readied; find does not see it.
    void addLater(const char* id, std::size_t length, int pos);
    // In file order, the positions of every entry (added or added later) whose id attribute
    // may read as this text: those with this id as written, and those whose id holds a
    // reference or a white-space character that attribute reading changes.
    std::vector<int> findAll(const std::string& id) const;

private:
    void noteOdd(const char* id, std::size_t length, int pos);

    std::vector<std::pair<std::string, int>> ids_;
    std::vector<std::pair<std::string, int>> later_;  // in file order
    std::vector<int> odd_;                            // in file order
    bool sorted_ = true;
};

// A fixed-width field of a record head: prefixLength bytes skipped, valueLength bytes read.
struct LogField {
    LogField(const char* prefix, const char* placeholder);
    LogField(const char* prefix, int valueLength);

    int prefixLength;
    int valueLength;
    std::string value;  // as read, up to its first NUL
};

class LogFieldList {
public:
    int add(const LogField& field);
    void clear() { fields_.clear(); }
    int totalLength() const;
    uString value(int pos) const;
    // The value as read, without a copy; empty outside the list.
    const std::string& text(int pos) const;
    // Reads every field from the current position. Returns the position of the field after
    // which end-of-file was met, or -1 when every field was read.
    int read(FILE* fp);
    // The same over bytes in memory: reads from `data` (at most `length` bytes).
    int read(const char* data, int length);

private:
    std::vector<LogField> fields_;
};
