/*
 * Builds a compact, file-ordered index of event-log entries, an id-to-position map, readers for
 * fixed-width record heads, and the task key of a record. LogIndex derives each new entry's offset
 * from the end of the previous one (or the data start), so setDataStart comes first and entries
 * must then be added in file order. LogIdMap collects ids with add and must be readied with finish
 * before find or findAll. Entries appended after that go through addLater into a separate list.
 * logTaskKey scans a record's raw text for its one taskid element and hashes the value a parser
 * would read, giving kAnyTaskKey for any form it does not resolve.
 */
#include "foundation/logindex.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// A case-insensitive byte comparison of the NUL-terminated texts, so a NUL inside a uString ends
// the comparison there.
int compareIgnoringCase(const uString& a, const uString& b) {
    return strcasecmp(a.c_str(), b.c_str());
}

// The id of a map entry or an id looked for, for the equal range.
const std::string& keyOf(const std::string& id) { return id; }
// The two overloads let one comparator for equal_range take its arguments in either order, since
// the key looked for is a plain string while the elements are pairs.
const std::string& keyOf(const std::pair<std::string, int>& entry) { return entry.first; }

// UTF-8 of a code point; false for one XML does not allow.
bool appendUtf8(unsigned long c, std::string& out) {
    // Zero, the UTF-16 surrogate range and values above the Unicode maximum are refused. Any other
    // value is encoded in one to four bytes according to its range; e.g. 0xE9 takes the two-byte
    // branch and gives C3 A9.
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return true;
}

// A decimal or hex digit's value, or -1.
int digitValue(char c, bool hex) {
    // When hex is false, letters give -1.
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Character data with its references resolved, as a parser reads it; false for a form not
// read here.
bool readCharacterData(const char* text, std::size_t length, std::string& out) {
    // Only the five predefined names are known, each matched together with its semicolon. Any
    // other named reference makes the whole text unreadable here.
    static const std::pair<const char*, char> kEntities[] = {
        {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    out.clear();
    // i advances past one plain byte or one whole reference at a time. Bytes other than '&' and
    // '\r' are copied unchanged, including multi-byte UTF-8.
    for (std::size_t i = 0; i < length;) {
        const char c = text[i];
        if (c == '\r') return false;  // line ends are normalised by the parser
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        const char* rest = text + i + 1;
        const std::size_t left = length - i - 1;
        bool known = false;
        for (const auto& [name, character] : kEntities) {
            const std::size_t n = std::strlen(name);
            if (left >= n && std::memcmp(rest, name, n) == 0) {
                out += character;
                i += 1 + n;
                known = true;
                break;
            }
        }
        if (known) continue;
        // A numeric reference needs at least "#", one digit and ";", hence three bytes after the
        // '&'. Only a lowercase 'x' selects hex; "&#X41;" fails because 'X' is not a decimal
        // digit.
        if (left < 3 || rest[0] != '#') return false;
        const bool hex = rest[1] == 'x';
        std::size_t j = hex ? 2 : 1;
        unsigned long code = 0;
        const std::size_t digitsFrom = j;
        for (; j < left && rest[j] != ';'; ++j) {
            const int digit = digitValue(rest[j], hex);
            // At most nine digits are taken (j - digitsFrom reaches 9 at the tenth), and leading
            // zeros count. This bounds code before appendUtf8 refuses anything over 0x10FFFF.
            if (digit < 0 || j - digitsFrom > 8) return false;
            code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
        }
        // Fails when there is no semicolon (the scan reached the end), no digits as in "&#;" or
        // "&#x;", or a code point appendUtf8 refuses.
        if (j >= left || j == digitsFrom || !appendUtf8(code, out)) return false;
        // Skips the '&', the j bytes from '#' up to the semicolon, and the semicolon. For "&#65;"
        // j is 3, so i moves 5 after 'A' was appended.
        i += 1 + j + 1;
    }
    return true;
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

// The long stamps and task keys are keyed by position, so they are emptied with the slots rather
// than left describing entries that no longer exist.
void LogIndex::setDataStart(int start) {
    dataStart_ = start;
    slots_.clear();
    longStamps_.clear();
    taskKeys_.clear();
}

void LogIndex::reserve(int entries) {
    // A non-positive count is ignored rather than cast to a huge size_t.
    if (entries > 0) slots_.reserve(static_cast<std::size_t>(entries));
}

void LogIndex::shrink() {
    // Shrinks only when the spare room exceeds the used slots plus 1024. For example, 1000 slots
    // in a capacity of 4000 (above 3024) are shrunk, but in a capacity of 2500 they are not.
    if (slots_.capacity() > 2 * slots_.size() + 1024) slots_.shrink_to_fit();
}

void LogIndex::add(int size, const uString& timestamp) {
    // Passes the full string length, so the stamp is stored by length rather than up to a NUL.
    add(size, timestamp.c_str(), timestamp.str().size());
}

void LogIndex::add(int size, const char* timestamp, std::size_t length) {
    Slot slot;
    // The offset is the previous entry's end, so entries must arrive in file order with no gap
    // between them.
    slot.offset = end();
    slot.size = size;
    // The inline text is not NUL-terminated; stampLength carries its length, and at most 23 it can
    // never equal the kStampAside marker.
    if (length <= kInlineStamp) {
        slot.stampLength = static_cast<std::uint8_t>(length);
        std::memcpy(slot.stamp, timestamp, length);
    } else {
        slot.stampLength = kStampAside;
        // count() is still the position the slot is about to take, so the long stamp must be
        // stored before push_back.
        longStamps_[count()] = std::string(timestamp, length);
    }
    slots_.push_back(slot);
}

const char* LogIndex::stampText(int pos, std::size_t& length) const {
    // No bounds check here; callers pass a position already checked against count(). at() throws
    // out_of_range for an aside slot with no stored text.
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
    // Copies the stamp out, since the slot holds it as bytes plus a length, not as a string.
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
    // strcasecmp needs a terminator, which the inline stamp lacks, so it is copied into a buffer
    // one byte longer than the largest inline stamp.
    char text[kInlineStamp + 1];
    std::memcpy(text, slot.stamp, slot.stampLength);
    text[slot.stampLength] = '\0';
    return strcasecmp(text, time.c_str()) >= 0;
}

int LogIndex::end() const {
    // An empty index ends at the data start, so the first add places its entry there.
    if (slots_.empty()) return dataStart_;
    return slots_.back().offset + slots_.back().size;
}

void LogIdMap::clear() {
    ids_.clear();
    later_.clear();
    odd_.clear();
    // An empty map counts as sorted.
    sorted_ = true;
}

void LogIdMap::noteOdd(const char* id, std::size_t length, int pos) {
    for (std::size_t i = 0; i < length; ++i) {
        const char c = id[i];
        // These are the bytes that attribute-value reading changes: references are resolved, and
        // tab and line ends become spaces. Such an id may therefore match a text that differs from
        // it as written, so each such entry is recorded once, by position.
        if (c == '&' || c == '\t' || c == '\n' || c == '\r') {
            odd_.push_back(pos);
            return;
        }
    }
}

void LogIdMap::add(const char* id, std::size_t length, int pos) {
    // Only the new id and the last one are compared. A single descent anywhere clears sorted_ for
    // good, while equal neighbours keep it, so finish sorts at most once.
    if (!ids_.empty() && sorted_ && ids_.back().first.compare(0, std::string::npos, id, length) > 0)
        sorted_ = false;
    ids_.emplace_back(std::string(id, length), pos);
    noteOdd(id, length, pos);
}

void LogIdMap::addLater(const char* id, std::size_t length, int pos) {
    later_.emplace_back(std::string(id, length), pos);
    noteOdd(id, length, pos);
}

std::vector<int> LogIdMap::findAll(const std::string& id) const {
    // Starts from every odd position, since those ids cannot be compared as written.
    std::vector<int> found(odd_);
    // The binary search relies on ids_ being sorted, which holds only after finish or when add
    // never saw a descent.
    const auto range =
        std::equal_range(ids_.begin(), ids_.end(), id,
                         [](const auto& a, const auto& b) { return keyOf(a) < keyOf(b); });
    for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
    // The later entries are unsorted, so they are scanned linearly for an exact match.
    for (const auto& entry : later_)
        if (entry.first == id) found.push_back(entry.second);
    // Positions grow with file order, so sorting restores file order, and unique drops an odd
    // position that also matched by id.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

void LogIdMap::finish() {
    // When no descent was seen, equal ids already sit in file order and nothing needs sorting.
    if (sorted_) return;
    // Stable, so that of equal ids the later entry stays last.
    std::stable_sort(ids_.begin(), ids_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted_ = true;
}

int LogIdMap::find(const uString& id) const {
    const std::string& key = id.str();
    // upper_bound finds the first id greater than the key, and the one before it is the last equal
    // id. After the stable sort that is the latest in the file: for
    // [("a",1),("b",3),("b",7),("c",9)], "b" gives 7.
    auto it = std::upper_bound(ids_.begin(), ids_.end(), key,
                               [](const std::string& k, const auto& e) { return k < e.first; });
    // An empty map, or a key below every id, leaves the iterator at begin.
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
    // The returned index is the position later passed to value and text.
    return static_cast<int>(fields_.size()) - 1;
}

int LogFieldList::totalLength() const {
    int total = 0;
    // The number of bytes a whole record head spans.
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
        // The prefix is skipped relative to the current position, so fields are read in list
        // order, each starting right after the previous value.
        if (f.prefixLength > 0) std::fseek(fp, f.prefixLength, SEEK_CUR);
        // One extra zero byte keeps the buffer terminated, so assign stops at the first NUL in the
        // value or just after the bytes actually read.
        buf.assign(static_cast<size_t>(f.valueLength) + 1, '\0');
        size_t got = std::fread(buf.data(), 1, static_cast<size_t>(f.valueLength), fp);
        f.value.assign(buf.data());
        // A short read leaves the field with what was read and returns its index; the fields after
        // it keep their previous values.
        if (got < static_cast<size_t>(f.valueLength) || std::feof(fp)) return static_cast<int>(i);
    }
    return -1;
}

int LogFieldList::read(const char* data, int length) {
    int pos = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
        LogField& f = fields_[i];
        // pos advances by each prefix and full value width even beyond the data, so every field
        // keeps its fixed offset. With length 10 and fields (2,5),(1,4), the first reads bytes
        // 2..6, the second only bytes 8..9, and read returns 1.
        pos += f.prefixLength;
        int avail = length - pos;
        if (avail < 0) avail = 0;
        const int got = avail < f.valueLength ? avail : f.valueLength;
        // With nothing available the pointer stays at data, so no pointer past the buffer is
        // formed; got is 0 then.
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

std::uint64_t logTextKey(const char* text, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 1099511628211ULL;
    }
    // A hash of zero would equal kAnyTaskKey, so it is moved to 1. The empty text hashes to the
    // FNV offset basis itself.
    return hash == kAnyTaskKey ? 1 : hash;
}

std::uint64_t logTaskKey(const char* record, std::size_t length) {
    // The opening name has no '>', so that attributes, white space or "/>" can follow it. A
    // closing tag starts with "</" and is never matched.
    static const char kOpen[] = "<taskid";
    static const char kClose[] = "</taskid>";
    const std::size_t openLength = sizeof kOpen - 1;
    const std::size_t closeLength = sizeof kClose - 1;
    const char* end = record + length;
    const char* element = nullptr;
    // Every occurrence in the record is examined, so a second taskid element is found even after
    // the first one's content. A name at the very end of the record also counts as an element.
    for (const char* p = record; p < end;) {
        const void* hit = memmem(p, static_cast<std::size_t>(end - p), kOpen, openLength);
        if (!hit) break;
        const char* at = static_cast<const char*>(hit);
        const char* after = at + openLength;
        p = after;
        // "<taskids" is another name; anything else after the name starts this element.
        if (after < end && !std::strchr(">/ \t\r\n", *after)) continue;
        // Two taskid elements cannot be reduced to one value, so the record is kept for every
        // task.
        if (element) return kAnyTaskKey;
        element = at;
    }
    if (!element) return logTextKey("", 0);  // no such element: its string value is ""
    const char* text = element + openLength;
    // Attributes, white space before '>', an empty-element tag "<taskid/>", or a record ending
    // after the name all give kAnyTaskKey.
    if (text >= end || *text != '>') return kAnyTaskKey;
    ++text;
    // The content runs to the first '<', which must begin exactly "</taskid>". A child element,
    // comment or CDATA section there gives kAnyTaskKey.
    const void* lt = std::memchr(text, '<', static_cast<std::size_t>(end - text));
    if (!lt) return kAnyTaskKey;
    const char* textEnd = static_cast<const char*>(lt);
    if (static_cast<std::size_t>(end - textEnd) < closeLength ||
        std::memcmp(textEnd, kClose, closeLength) != 0)
        return kAnyTaskKey;
    std::string value;
    // References are resolved as a parser would resolve them, so "a&amp;b" and "a&#38;b" both hash
    // as "a&b".
    if (!readCharacterData(text, static_cast<std::size_t>(textEnd - text), value))
        return kAnyTaskKey;
    return logTextKey(value.data(), value.size());
}
