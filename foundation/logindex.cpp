#include "foundation/logindex.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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
    dataStart_ = start;
    slots_.clear();
    longStamps_.clear();
}

void LogIndex::reserve(int entries) {
    if (entries > 0) slots_.reserve(static_cast<std::size_t>(entries));
}

void LogIndex::shrink() {
    if (slots_.capacity() > 2 * slots_.size() + 1024) slots_.shrink_to_fit();
}

void LogIndex::add(int size, const uString& timestamp) {
    add(size, timestamp.c_str(), timestamp.str().size());
}

void LogIndex::add(int size, const char* timestamp, std::size_t length) {
    Slot slot;
    slot.offset = end();
    slot.size = size;
    if (length <= kInlineStamp) {
        slot.stampLength = static_cast<std::uint8_t>(length);
        std::memcpy(slot.stamp, timestamp, length);
    } else {
        slot.stampLength = kStampAside;
        longStamps_[count()] = std::string(timestamp, length);
    }
    slots_.push_back(slot);
}

const char* LogIndex::stampText(int pos, std::size_t& length) const {
    const Slot& slot = slots_[static_cast<std::size_t>(pos)];
    if (slot.stampLength != kStampAside) {
        length = slot.stampLength;
        return slot.stamp;
    }
    const std::string& text = longStamps_.at(pos);
    length = text.size();
    return text.c_str();
}

std::string LogIndex::stampOf(int pos) const {
    std::size_t length = 0;
    const char* text = stampText(pos, length);
    return std::string(text, length);
}

LogIndexEntry LogIndex::at(int pos) const {
    LogIndexEntry entry;
    if (pos < 0 || pos >= count()) return entry;
    entry.offset = offset(pos);
    entry.size = size(pos);
    entry.timestamp = uString(stampOf(pos));
    return entry;
}

int LogIndex::offset(int pos) const {
    return pos < 0 || pos >= count() ? 0 : slots_[static_cast<std::size_t>(pos)].offset;
}

int LogIndex::size(int pos) const {
    return pos < 0 || pos >= count() ? 0 : slots_[static_cast<std::size_t>(pos)].size;
}

bool LogIndex::atOrAfter(int pos, const uString& time) const {
    if (pos < 0 || pos >= count()) return false;
    const Slot& slot = slots_[static_cast<std::size_t>(pos)];
    if (slot.stampLength == kStampAside)
        return strcasecmp(longStamps_.at(pos).c_str(), time.c_str()) >= 0;
    char text[kInlineStamp + 1];
    std::memcpy(text, slot.stamp, slot.stampLength);
    text[slot.stampLength] = '\0';
    return strcasecmp(text, time.c_str()) >= 0;
}

int LogIndex::end() const {
    if (slots_.empty()) return dataStart_;
    return slots_.back().offset + slots_.back().size;
}

void LogIdMap::clear() {
    ids_.clear();
    sorted_ = true;
}

void LogIdMap::add(const char* id, std::size_t length, int pos) {
    if (!ids_.empty() && sorted_ && ids_.back().first.compare(0, std::string::npos, id, length) > 0)
        sorted_ = false;
    ids_.emplace_back(std::string(id, length), pos);
}

void LogIdMap::finish() {
    if (sorted_) return;
    // Stable, so that of equal ids the later entry stays last.
    std::stable_sort(ids_.begin(), ids_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted_ = true;
}

int LogIdMap::find(const uString& id) const {
    const std::string& key = id.str();
    auto it = std::upper_bound(ids_.begin(), ids_.end(), key,
                               [](const std::string& k, const auto& e) { return k < e.first; });
    if (it == ids_.begin() || std::prev(it)->first != key) return -1;
    return std::prev(it)->second;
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
    return uString(fields_[static_cast<size_t>(pos)].value);
}

const std::string& LogFieldList::text(int pos) const {
    static const std::string empty;
    if (pos < 0 || pos >= static_cast<int>(fields_.size())) return empty;
    return fields_[static_cast<size_t>(pos)].value;
}

int LogFieldList::read(FILE* fp) {
    std::vector<char> buf;
    for (size_t i = 0; i < fields_.size(); ++i) {
        LogField& f = fields_[i];
        if (f.prefixLength > 0) std::fseek(fp, f.prefixLength, SEEK_CUR);
        buf.assign(static_cast<size_t>(f.valueLength) + 1, '\0');
        size_t got = std::fread(buf.data(), 1, static_cast<size_t>(f.valueLength), fp);
        f.value.assign(buf.data());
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
        f.value.assign(start, textLength > 0 ? static_cast<size_t>(textLength) : 0);
        pos += f.valueLength;
        if (got < f.valueLength) return static_cast<int>(i);
    }
    return -1;
}
