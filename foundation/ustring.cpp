/*
 * uString keeps each text in two forms in step: narrow_, bytes in a UTF-8 form of at most three
 * bytes per character, and wide_, wchar_t characters. Every constructor and change fills one side
 * and re-derives the whole other side through deriveNarrow or deriveWide. A zero character ends
 * the text on both sides, and characters above 0xFFFF become U+FFFD. Searches, substr, erase and
 * replace count bytes of the narrow side; case changes and comparisons work on the wide side.
 */
#include "foundation/ustring.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

// Encoder fallback for characters the three-byte form cannot carry.
constexpr wchar_t kReplacementChar = 0xFFFD;

bool isSpaceByte(char b) {
    switch (b) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return true;
        default:
            return false;
    }
}

}  // namespace

uString::uString(const std::wstring& w) : wide_(w) { deriveNarrow(); }

uString::uString(const wchar_t* w) {
    if (w && *w) {
        wide_ = w;
        deriveNarrow();
    }
}

uString::uString(const wchar_t* w, int n) {
    if (w && n > 0) {
        wide_.assign(w, static_cast<std::size_t>(n));
        deriveNarrow();
    }
}

uString::uString(wchar_t c) {
    if (c != 0) {
        wide_.assign(1, c);
        deriveNarrow();
    }
}

uString::uString(const char16_t* x) {
    if (!x) return;
    // Each 16-bit unit is taken as one character, so a surrogate pair becomes two characters, each
    // encoded in three bytes.
    for (; *x; ++x) wide_ += static_cast<wchar_t>(static_cast<std::uint16_t>(*x));
    deriveNarrow();
}

uString::uString(const std::string& s) : narrow_(s) { deriveWide(); }

uString::uString(const char* s) {
    if (s && *s) {
        narrow_ = s;
        deriveWide();
    }
}

uString::uString(const char* s, int n) {
    if (s && n > 0) {
        narrow_.assign(s, static_cast<std::size_t>(n));
        deriveWide();
    }
}

uString::uString(char c) {
    if (c != 0) {
        narrow_.assign(1, c);
        deriveWide();
    }
}

// Example: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void uString::deriveNarrow() {
    std::string out;
    out.reserve(wide_.size() * 3 + 4);
    std::size_t i = 0;
    for (; i < wide_.size(); ++i) {
        std::int32_t c = static_cast<std::int32_t>(wide_[i]);
        if (c == 0) break;
        if (c > 0xFFFF) c = kReplacementChar;
        if (c <= 0x7F) {
            const char b = static_cast<char>(c & 0x7F);
            if (b == 0) break;  // a negative value that maps to 0 ends the text
            out += b;
        } else if (c <= 0x7FF) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // A character 0 ends the text on both sides, so the sides stay in step.
    if (i < wide_.size()) wide_.resize(i);
    narrow_.swap(out);
}

void uString::deriveWide() {
    std::string cleaned;
    cleaned.reserve(narrow_.size());
    // Bytes 0xFF and 0xFE are dropped from narrow_ itself before decoding, so the stored bytes
    // change too.
    for (char b : narrow_) {
        if (static_cast<unsigned char>(b) != 0xFF) cleaned += b;
    }
    narrow_.clear();
    for (char b : cleaned) {
        if (static_cast<unsigned char>(b) != 0xFE) narrow_ += b;
    }
    wide_.clear();
    if (narrow_.empty()) return;

    // The walk reads the terminating zero as a "next" byte, as at the end of a C string.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(narrow_.c_str());
    const std::size_t end = narrow_.size();
    std::size_t pos = 0;
    while (pos <= end && p[pos] != 0) {
        const unsigned char b = p[pos++];
        wchar_t c;
        // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Continuation bytes are masked with 0x3F
        // without checking their top bits.
        if (b <= 0x7F) {
            c = b;
        } else if (b >= 0xC0 && b <= 0xDF) {
            c = static_cast<wchar_t>(((b & 0x1F) << 6) | (p[pos++] & 0x3F));
        } else if (b >= 0xE0 && b <= 0xEF) {
            std::uint32_t v = ((b & 0x0F) << 12) | ((p[pos++] & 0x3F) << 6);
            // A three-byte lead as the very last byte ends decoding here, after reading the
            // terminator as its second byte.
            if (pos > end) break;
            v |= (p[pos++] & 0x3F);
            c = static_cast<wchar_t>(v);
        } else {
            break;  // not a lead byte: keep what was decoded so far
        }
        if (c == 0) break;
        wide_ += c;
        if (pos > end) break;
    }
}

uString& uString::operator+=(const uString& other) {
    wide_ += other.wide_;
    deriveNarrow();
    return *this;
}

uString& uString::operator+=(wchar_t c) {
    if (c != 0) {
        wide_ += c;
        deriveNarrow();
    }
    return *this;
}

uString& uString::operator+=(char c) {
    if (c != 0) {
        narrow_ += c;
        deriveWide();
    }
    return *this;
}

uString& uString::erase(std::size_t pos, std::size_t count) {
    // pos and count are byte offsets into narrow_; cutting inside a multi-byte character changes
    // what deriveWide decodes.
    narrow_.erase(pos, count);
    deriveWide();
    return *this;
}

uString& uString::replace(std::size_t pos, std::size_t count, const std::string& bytes) {
    narrow_.replace(pos, count, bytes);
    deriveWide();
    return *this;
}

// For each i from 1, replaces only the first "%i" not followed by another digit with args[i-1];
// e.g. in "%12 %1" the "%1" at 0 is skipped and the one at 4 is replaced. The passes run in order,
// so text put in by argument 1 can itself be filled by a later pass.
uString& uString::substituteArgs(const std::vector<uString>& args) {
    if (args.empty()) return *this;
    for (std::size_t i = 1; i <= args.size(); ++i) {
        const std::string placeholder = "%" + std::to_string(i);
        std::size_t at = narrow_.find(placeholder);
        while (at != std::string::npos) {
            const std::size_t after = at + placeholder.size();
            if (after >= narrow_.size() || !(narrow_[after] >= '0' && narrow_[after] <= '9')) {
                break;
            }
            at = narrow_.find(placeholder, at + 1);
        }
        if (at != std::string::npos) narrow_.replace(at, placeholder.size(), args[i - 1].str());
    }
    deriveWide();
    return *this;
}

std::size_t uString::find(char c, std::size_t start) const { return narrow_.find(c, start); }

std::size_t uString::find(const std::string& text, std::size_t start) const {
    return narrow_.find(text, start);
}

uString uString::substr(std::size_t pos, std::size_t count) const {
    // The length stops at the first zero byte of narrow_. For example, substr(2, 3) of "abcdef"
    // gives "cde", and a pos at or past the length gives an empty text.
    const std::size_t len = std::strlen(narrow_.c_str());
    if (pos >= len) return uString();
    std::size_t take = len - pos;
    if (count != npos && count < take) take = count;
    return uString(narrow_.c_str() + pos, static_cast<int>(take));
}

uString uString::operator+(const uString& other) const { return uString(wide_ + other.wide_); }

// Only the six ASCII whitespace bytes are trimmed.
uString uString::trimLeft() const {
    std::size_t i = 0;
    while (i < narrow_.size() && isSpaceByte(narrow_[i])) ++i;
    return uString(narrow_.substr(i));
}

uString uString::trimRight() const {
    std::size_t n = narrow_.size();
    while (n > 0 && isSpaceByte(narrow_[n - 1])) --n;
    return uString(narrow_.substr(0, n));
}

uString uString::toUpper() const {
    std::wstring w = wide_;
    // towupper follows the current C locale.
    for (wchar_t& c : w) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return uString(w);
}

uString uString::toLower() const {
    std::wstring w = wide_;
    for (wchar_t& c : w) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return uString(w);
}

uString uString::fromULong(unsigned long value, bool hex) {
    char buf[32];
    if (hex) {
        // Only the low 32 bits are shown, as eight zero-padded hex digits: 255 gives 0x000000FF.
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<std::uint32_t>(value));
    } else {
        std::snprintf(buf, sizeof buf, "%lu", value);
    }
    return uString(buf);
}

uString uString::fromInt(int value, bool hex) {
    char buf[32];
    if (hex) {
        // Example: -1 gives 0xFFFFFFFF.
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<std::uint32_t>(value));
    } else {
        std::snprintf(buf, sizeof buf, "%d", value);
    }
    return uString(buf);
}

// Case-insensitive through wcscasecmp, e.g. "Abc" equals "aBC"; an empty text equals only another
// empty one.
bool uString::operator==(const uString& other) const {
    if (narrow_.empty() || other.narrow_.empty()) return narrow_.empty() && other.narrow_.empty();
    return wcscasecmp(wide_.c_str(), other.wide_.c_str()) == 0;
}

// Empty sorts first; otherwise the order is a case-sensitive wcscmp, so two texts equal under ==
// can still be ordered.
bool uString::operator<(const uString& other) const {
    if (narrow_.empty()) return !other.narrow_.empty();
    if (other.narrow_.empty()) return false;
    return std::wcscmp(wide_.c_str(), other.wide_.c_str()) < 0;
}

// left is read only up to its first zero byte.
std::string operator+(const std::string& left, const uString& right) {
    return (uString(left.c_str()) + right).str();
}

std::wstring operator+(const std::wstring& left, const uString& right) {
    return (uString(left.c_str()) + right).wstr();
}
