// Where each entry of an event log lies in its file (LogIndex), and the fixed-width record
// heads read while the file is indexed (LogFieldList). Plain values owned by the log; not
// safe to share between threads without the log's lock.
#pragma once

#include <cstdio>
#include <vector>

#include "foundation/ustring.h"

// One entry record: its byte range in the file and its timestamp text.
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

class LogIndex {
public:
    int count() const { return static_cast<int>(entries.size()); }
    // Sets the offset of the first entry and empties the index.
    void setDataStart(int start);
    int getDataStart() const { return dataStart; }
    // Adds an entry that follows the last one (or starts at the data start).
    void add(int size, const uString& timestamp);
    // The entry at a position; a shared empty entry {0, 0, ""} outside 0..count-1.
    const LogIndexEntry& at(int pos) const;
    // Offset just past the last entry.
    int end() const;

    std::vector<LogIndexEntry> entries;
    int dataStart = 0;
};

// A fixed-width field of a record head: prefixLength bytes skipped, valueLength bytes read.
struct LogField {
    LogField(const char* prefix, const char* placeholder);
    LogField(const char* prefix, int valueLength);

    int prefixLength;
    int valueLength;
    uString value;
};

class LogFieldList {
public:
    int add(const LogField& field);
    void clear() { fields_.clear(); }
    int totalLength() const;
    uString value(int pos) const;
    // Reads every field from the current position. Returns the position of the field after
    // which end-of-file was met, or -1 when every field was read.
    int read(FILE* fp);
    // The same over bytes in memory: reads from `data` (at most `length` bytes).
    int read(const char* data, int length);

private:
    std::vector<LogField> fields_;
};
