/*
 * Implements the shared text helpers. Number-to-text goes through one sprintf template, case
 * changes use ASCII rules or towlower/towupper, and URL coding works byte by byte. The XML escaper
 * is written once as a template for char and wchar_t: overloads of codeOf, allowedUnit, utf8Length
 * and continuationByte supply what differs per code unit. Every xmlEscaped and appendXmlEscaped
 * entry point ends in that template. No state is shared between calls.
 */
#include "foundation/strutil.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

// The reserved characters that urlEncode codes on request.
constexpr char kUrlReserved[] = ";/?:@&=+$,";

// "%d"-style text for radix 10, "%x"-style for 16 and 0; null otherwise.
template <typename T>
char* formatRadix(T value, char* buf, int radix, const char* decimal, const char* hex) {
    // Radix 0 takes the hexadecimal branch, like 16. The caller picks format strings that match T,
    // since sprintf cannot check them.
    if (!buf) return nullptr;
    if (radix == 10) {
        std::sprintf(buf, decimal, value);
        return buf;
    }
    if (radix == 16 || radix == 0) {
        std::sprintf(buf, hex, value);
        return buf;
    }
    return nullptr;
}

}  // namespace

int OsUtil::hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* itoa(int value, char* buf, int radix) {
    // %x needs an unsigned argument, so a negative value prints as its two's-complement bits: with
    // 32-bit int, itoa(-1, buf, 16) gives "ffffffff", while radix 10 keeps "-1".
    if (radix == 16 || radix == 0)
        return formatRadix(static_cast<unsigned int>(value), buf, radix, "%u", "%x");
    return formatRadix(value, buf, radix, "%d", "%x");
}

char* ultoa(unsigned long value, char* buf, int radix) {
    return formatRadix(value, buf, radix, "%lu", "%lx");
}

char* ltoa(long value, char* buf, int radix) {
    if (radix == 16 || radix == 0)
        return formatRadix(static_cast<unsigned long>(value), buf, radix, "%lu", "%lx");
    return formatRadix(value, buf, radix, "%ld", "%lx");
}

// Plain range tests, so the result never depends on the C locale the way std::tolower's does.
char tolower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char toupper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

char* strlwr(char* text) {
    if (!text) return nullptr;
    for (char* p = text; *p; ++p) *p = tolower(*p);
    return text;
}

char* strupr(char* text) {
    if (!text) return nullptr;
    for (char* p = text; *p; ++p) *p = toupper(*p);
    return text;
}

wchar_t* wcslwr(wchar_t* text) {
    if (!text) return nullptr;
    for (wchar_t* p = text; *p; ++p) *p = static_cast<wchar_t>(std::towlower(*p));
    return text;
}

wchar_t* wcsupr(wchar_t* text) {
    if (!text) return nullptr;
    for (wchar_t* p = text; *p; ++p) *p = static_cast<wchar_t>(std::towupper(*p));
    return text;
}

int stricmp(const char* a, const char* b) { return strcasecmp(a, b); }

int strnicmp(const char* a, const char* b, std::size_t count) { return strncasecmp(a, b, count); }

bool safeWcstombs(const wchar_t* text, char* buf, std::size_t size) {
    if (!text || !buf || size == 0) return false;
    // Zero-filling first leaves every byte past the converted text as a terminator.
    std::memset(buf, 0, size);
    const std::size_t n = std::wcstombs(buf, text, size);
    // wcstombs writes no terminator when the result fills all size bytes, so the last byte is
    // forced to zero; such text then loses its final byte.
    buf[size - 1] = '\0';
    return n != static_cast<std::size_t>(-1);
}

char16_t* charToXMLCh(const char* text) {
    if (!text) return nullptr;
    const std::size_t n = std::strlen(text);
    char16_t* out = new char16_t[n + 1];
    // Going through unsigned char stops bytes above 127 from sign-extending. Byte 0xE9 becomes
    // U+00E9: each byte is widened as Latin-1, not decoded as UTF-8.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[n] = 0;
    return out;
}

namespace OsUtil {

std::string urlEncode(const char* text, bool encodeReserved) {
    std::string out;
    if (!text) return out;
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = text; *p; ++p) {
        const unsigned char b = static_cast<unsigned char>(*p);
        // Below 33 includes the space, so "a b" becomes "a%20b". b is never 0 inside the loop, so
        // strchr cannot match the set's terminator.
        if (b < 33 || b > 126 || (encodeReserved && std::strchr(kUrlReserved, b))) {
            out += '%';
            // Digits come out lower case: '/' (0x2F) with encodeReserved becomes "%2f".
            out += kHex[b >> 4];
            out += kHex[b & 0x0f];
        } else {
            out += *p;
        }
    }
    return out;
}

std::string urlDecode(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        if (*p == '%') {
            const int hi = OsUtil::hexDigitValue(p[1]);
            // p[2] is read only when p[1] was a hex digit, so a '%' at the end never reads past
            // the terminator.
            const int lo = hi < 0 ? -1 : OsUtil::hexDigitValue(p[2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Together with the loop's ++p this skips all three characters: "%4A" gives 'J'.
                // "%zz" copies '%' and leaves both 'z' to the following turns.
                p += 2;
            } else {
                out += '%';
            }
        } else if (*p == '+') {
            out += ' ';
        } else {
            out += *p;
        }
    }
    return out;
}

std::string toLowerCase(const char* text) {
    if (!text) return std::string();
    return toLowerCase(std::string(text));
}

std::string toLowerCase(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = tolower(c);
    return out;
}

// Lead byte bits give the sequence length: 0xE9 gives C3 A9, 0x20AC gives E2 82 AC. Values of
// 0x110000 and above are not checked.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool isXmlChar(std::uint32_t c) {
    if (c == 0x9 || c == 0xA || c == 0xD) return true;
    if (c < 0x20) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    return c <= 0x10FFFF;
}

namespace {

std::uint32_t codeOf(char c) { return static_cast<unsigned char>(c); }
std::uint32_t codeOf(wchar_t c) { return static_cast<std::uint32_t>(c); }

// Whether a code unit stands for a character XML allows; a UTF-8 byte is judged alone, so only
// control bytes are refused.
bool allowedUnit(char c) { return isXmlChar(codeOf(c)) || codeOf(c) >= 0x80; }
bool allowedUnit(wchar_t c) { return isXmlChar(codeOf(c)); }

// Bytes of UTF-8 a code unit becomes: one per byte; a wide character as uString encodes it.
std::size_t utf8Length(char) { return 1; }
std::size_t utf8Length(wchar_t c) {
    const std::uint32_t v = codeOf(c);
    return v < 0x80 ? 1 : v < 0x800 ? 2 : 3;
}

bool continuationByte(char c) { return (codeOf(c) & 0xC0) == 0x80; }
bool continuationByte(wchar_t) { return false; }

template <class Char>
std::size_t appendEscaped(std::basic_string<Char>& out, std::basic_string_view<Char> text,
                          XmlForm form, std::size_t limit) {
    // start bounds the later backing-up, so bytes out held before this call are never removed.
    const std::size_t start = out.size();
    std::size_t used = 0;  // bytes of UTF-8 appended
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const Char c = text[i];
        const char* reference = nullptr;
        switch (codeOf(c)) {
            case '&':
                reference = "&amp;";
                break;
            case '<':
                reference = "&lt;";
                break;
            case '>':
                if (form.greater) reference = "&gt;";
                break;
            case '"':
                if (form.quote) reference = "&quot;";
                break;
            case '\'':
                if (form.apostrophe) reference = "&#39;";
                break;
            default:
                break;
        }
        // A character that became a reference is never also replaced. A replacement always costs
        // one byte, for its '?'.
        const bool replaced = !reference && form.replaceDisallowed && !allowedUnit(c);
        const std::size_t cost = reference ? std::strlen(reference) : replaced ? 1 : utf8Length(c);
        // used never exceeds limit, so the subtraction cannot wrap. With limit 4, "a&b" writes 'a'
        // (1 byte), then "&amp;" (5) exceeds the 3 left; the call returns 1.
        if (cost > limit - used) break;
        used += cost;
        if (reference) {
            out.append(reference, reference + std::strlen(reference));
        } else {
            out += replaced ? Char('?') : c;
        }
    }
    // A cut inside a UTF-8 sequence goes back to its first byte, at most three bytes (copied as
    // they were): a run of stray continuation bytes is no character to keep whole.
    for (int back = 0; back < 3 && i < text.size() && i > 0 && continuationByte(text[i]) &&
                       out.size() > start && out.back() == text[i - 1];
         ++back) {
        --i;
        out.pop_back();
    }
    return i;
}

}  // namespace

std::size_t appendXmlEscaped(std::string& out, std::string_view text, XmlForm form,
                             std::size_t limit) {
    return appendEscaped(out, text, form, limit);
}

std::size_t appendXmlEscaped(std::wstring& out, std::wstring_view text, XmlForm form,
                             std::size_t limit) {
    return appendEscaped(out, text, form, limit);
}

std::string xmlEscaped(std::string_view text, XmlForm form) {
    std::string out;
    // The escaped text is never shorter than the input, so this size is a lower bound.
    out.reserve(text.size());
    appendXmlEscaped(out, text, form);
    return out;
}

std::wstring xmlEscaped(std::wstring_view text, XmlForm form) {
    std::wstring out;
    out.reserve(text.size());
    appendXmlEscaped(out, text, form);
    return out;
}

// Either form leaves the apostrophe as it is; only '"' differs between the two.
std::string xmlEscaped(const std::string& text, bool inAttribute) {
    return xmlEscaped(std::string_view(text), inAttribute ? kXmlAttribute : kXmlText);
}

}  // namespace OsUtil
