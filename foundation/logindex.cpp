#include "foundation/logindex.h"

#include <strings.h>

#include <cstring>
#include <vector>

namespace {

int compareIgnoringCase(const uString& a, const uString& b) {
    return strcasecmp(a.c_str(), b.c_str());
}

}  // namespace

bool LogIndexEntry::operator<(const uString& time) const {
    return compareIgnoringCase(timestamp, time) < 0;
}
bool LogIndexEntry::operator>(const uString& time) const {
    return compareIgnoringCase(timestamp, time) > 0;
}
bool LogIndexEntry::operator<=(const uString& time) const {
    return compareIgnoringCase(timestamp, time) <= 0;
}
bool LogIndexEntry::operator>=(const uString& time) const {
    return compareIgnoringCase(timestamp, time) >= 0;
}

void LogIndex::setDataStart(int start) {
    dataStart = start;
    entries.clear();
}

void LogIndex::add(int size, const uString& timestamp) {
    LogIndexEntry e;
    e.offset = end();
    e.size = size;
    e.timestamp = timestamp;
    entries.push_back(std::move(e));
}

const LogIndexEntry& LogIndex::at(int pos) const {
    static const LogIndexEntry empty;
    if (pos < 0 || pos >= count()) return empty;
    return entries[static_cast<size_t>(pos)];
}

int LogIndex::end() const {
    if (entries.empty()) return dataStart;
    return entries.back().offset + entries.back().size;
}

LogField::LogField(const char* prefix, const char* placeholder)
    : prefixLength(static_cast<int>(std::strlen(prefix))),
      valueLength(static_cast<int>(std::strlen(placeholder))) {}

LogField::LogField(const char* prefix, int length)
    : prefixLength(static_cast<int>(std::strlen(prefix))), valueLength(length) {}

int LogFieldList::add(const LogField& field) {
    fields_.push_back(field);
    return static_cast<int>(fields_.size()) - 1;
}

int LogFieldList::totalLength() const {
    int total = 0;
    for (const LogField& f : fields_) total += f.prefixLength + f.valueLength;
    return total;
}

uString LogFieldList::value(int pos) const {
    if (pos < 0 || pos >= static_cast<int>(fields_.size())) return uString();
    return fields_[static_cast<size_t>(pos)].value;
}

int LogFieldList::read(FILE* fp) {
    std::vector<char> buf;
    for (size_t i = 0; i < fields_.size(); ++i) {
        LogField& f = fields_[i];
        if (f.prefixLength > 0) std::fseek(fp, f.prefixLength, SEEK_CUR);
        buf.assign(static_cast<size_t>(f.valueLength) + 1, '\0');
        size_t got = std::fread(buf.data(), 1, static_cast<size_t>(f.valueLength), fp);
        f.value = uString(buf.data());
        if (got < static_cast<size_t>(f.valueLength) || std::feof(fp)) return static_cast<int>(i);
    }
    return -1;
}

int LogFieldList::read(const char* data, int length) {
    int pos = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
        LogField& f = fields_[i];
        pos += f.prefixLength;
        int avail = length - pos;
        if (avail < 0) avail = 0;
        const int got = avail < f.valueLength ? avail : f.valueLength;
        const char* start = data + (got > 0 ? pos : 0);
        const void* zero = got > 0 ? std::memchr(start, '\0', static_cast<size_t>(got)) : nullptr;
        const int textLength =
            zero ? static_cast<int>(static_cast<const char*>(zero) - start) : got;
        f.value = textLength > 0 ? uString(start, textLength) : uString();
        pos += f.valueLength;
        if (got < f.valueLength) return static_cast<int>(i);
    }
    return -1;
}
