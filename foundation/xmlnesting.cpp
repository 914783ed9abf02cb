#include "foundation/xmlnesting.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <vector>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>

#include "foundation/xmlplatform.h"

namespace Xml {
namespace {

// Internal entities may reference one another this deep; a longer chain counts as too deep.
constexpr int kMaxEntityChain = 64;
// Parameter entities may bring in declarations this deep.
constexpr int kMaxParameterChain = 16;
// A reference name longer than this is no reference the parser would expand.
constexpr std::size_t kMaxNameLength = 1024;
// How much of a document's start may hold its XML declaration.
constexpr std::size_t kMaxDeclarationLength = 512;

template <typename U>
struct View {
    const U* s;
    std::size_t n;
    char32_t at(std::size_t i) const { return i < n ? static_cast<char32_t>(s[i]) : 0; }
};

template <typename U>
View<U> viewOf(const std::basic_string<U>& text) {
    return View<U>{text.data(), text.size()};
}

bool isSpace(char32_t c) { return c == 0x20 || c == 0x09 || c == 0x0D || c == 0x0A; }

template <typename U>
bool startsAt(const View<U>& v, std::size_t i, const char* literal) {
    for (; *literal; ++literal, ++i)
        if (v.at(i) != static_cast<char32_t>(static_cast<unsigned char>(*literal))) return false;
    return true;
}

// Index just past the first `literal` at or after i; the end when there is none.
template <typename U>
std::size_t skipPast(const View<U>& v, std::size_t i, const char* literal) {
    for (; i < v.n; ++i)
        if (startsAt(v, i, literal)) return i + std::char_traits<char>::length(literal);
    return v.n;
}

// Index just past the next ">" that no quoted value holds; the end when there is none.
template <typename U>
std::size_t skipTag(const View<U>& v, std::size_t i) {
    char32_t quote = 0;
    for (; i < v.n; ++i) {
        const char32_t c = v.at(i);
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return v.n;
}

template <typename U>
std::u32string unitsOf(const View<U>& v, std::size_t from, std::size_t to) {
    std::u32string out;
    for (std::size_t i = from; i < to && i < v.n; ++i) out += v.at(i);
    return out;
}

// The name of the reference that starts after the "&" or "%" at i; false when none ends with ";"
// before a blank or markup. `end` is the index of the ";".
template <typename U>
bool referenceAt(const View<U>& v, std::size_t i, std::u32string& name, std::size_t& end) {
    std::size_t j = i + 1;
    while (j < v.n && j - i <= kMaxNameLength) {
        const char32_t c = v.at(j);
        if (c == ';' || c == '<' || c == '&' || c == '%' || c == '"' || c == '\'' || isSpace(c))
            break;
        ++j;
    }
    if (v.at(j) != ';' || j == i + 1) return false;
    name = unitsOf(v, i + 1, j);
    end = j;
    return true;
}

// An entity literal as the parser keeps it: character references resolved, nothing else.
template <typename U>
std::u32string literalValue(const View<U>& v, std::size_t from, std::size_t to) {
    std::u32string out;
    for (std::size_t i = from; i < to; ++i) {
        const char32_t c = v.at(i);
        if (c == '&' && v.at(i + 1) == '#') {
            const bool hex = v.at(i + 2) == 'x';
            std::size_t j = i + (hex ? 3 : 2);
            std::uint32_t code = 0;
            bool digits = false;
            for (; j < to && code <= 0x10FFFF; ++j) {
                const char32_t d = v.at(j);
                int value = -1;
                if (d >= '0' && d <= '9') value = static_cast<int>(d - '0');
                if (hex && d >= 'a' && d <= 'f') value = static_cast<int>(d - 'a' + 10);
                if (hex && d >= 'A' && d <= 'F') value = static_cast<int>(d - 'A' + 10);
                if (value < 0) break;
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
                digits = true;
            }
            if (digits && v.at(j) == ';' && j < to) {
                out += static_cast<char32_t>(code);
                i = j;
                continue;
            }
        }
        out += c;
    }
    return out;
}

struct Entity {
    std::u32string value;  // replacement text of an internal entity
    bool external = false;
    enum { kOpen, kBusy, kDone } state = kOpen;
    std::size_t gain = 0;  // deepest nesting the replacement text brings in
};

class Scanner {
public:
    explicit Scanner(std::size_t bound) : bound_(bound), over_(bound + 1) {}

    template <typename U>
    bool within(const View<U>& v) {
        return content(v, 0, 0, true) <= bound_ && !refused_;
    }

private:
    // Scans markup and text of v from `depth` on; the deepest level reached, or over_.
    template <typename U>
    std::size_t content(const View<U>& v, std::size_t depth, int chain, bool topLevel) {
        std::size_t deepest = depth;
        std::size_t i = 0;
        while (i < v.n) {
            const char32_t c = v.at(i);
            if (c == '<') {
                if (startsAt(v, i, "<!--")) {
                    i = skipPast(v, i + 4, "-->");
                } else if (startsAt(v, i, "<![CDATA[")) {
                    i = skipPast(v, i + 9, "]]>");
                } else if (startsAt(v, i, "<?")) {
                    i = skipPast(v, i + 2, "?>");
                } else if (topLevel && startsAt(v, i, "<!DOCTYPE")) {
                    i = doctype(v, i + 9);
                    if (refused_) return over_;
                } else if (startsAt(v, i, "<!")) {
                    i = skipTag(v, i + 2);
                } else if (v.at(i + 1) == '/') {
                    i = skipTag(v, i + 2);
                    if (depth > 0) --depth;
                } else {
                    const std::size_t end = skipTag(v, i + 1);
                    const bool empty = end >= i + 3 && v.at(end - 1) == '>' && v.at(end - 2) == '/';
                    i = end;
                    // An empty element lies one level down but leaves the depth as it was.
                    if (depth + 1 > bound_) return over_;
                    deepest = std::max(deepest, depth + 1);
                    if (!empty) ++depth;
                }
            } else if (c == '&') {
                std::u32string name;
                std::size_t end = 0;
                if (referenceAt(v, i, name, end)) {
                    if (name[0] != '#') {
                        const std::size_t g = gain(name, chain);
                        if (g >= over_ || depth + g > bound_) return over_;
                        deepest = std::max(deepest, depth + g);
                    }
                    i = end + 1;
                } else {
                    ++i;
                }
            } else {
                ++i;
            }
        }
        return deepest;
    }

    // Nesting that a reference to the general entity `name` brings in.
    std::size_t gain(const std::u32string& name, int chain) {
        if (name == U"lt" || name == U"gt" || name == U"amp" || name == U"apos" || name == U"quot")
            return 0;
        auto it = general_.find(name);
        if (it == general_.end() || it->second.external) return 0;  // nothing the parser reads
        Entity& entity = it->second;
        if (entity.state == Entity::kDone) return entity.gain;
        if (entity.state == Entity::kBusy || chain >= kMaxEntityChain) return over_;
        entity.state = Entity::kBusy;
        const std::size_t g = content(viewOf(entity.value), 0, chain + 1, false);
        // The map does not move its elements: the reference stays valid.
        entity.gain = g;
        entity.state = Entity::kDone;
        return g;
    }

    // From after "<!DOCTYPE" to just past the declaration's ">".
    template <typename U>
    std::size_t doctype(const View<U>& v, std::size_t i) {
        char32_t quote = 0;
        for (; i < v.n; ++i) {
            const char32_t c = v.at(i);
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return i + 1;
            } else if (c == '[') {
                i = subset(v, i + 1, 0);
                return skipTag(v, i);
            }
        }
        return v.n;
    }

    // Declarations of an internal subset (or of a parameter entity's text) from i; the index
    // just past the closing "]", or the end.
    template <typename U>
    std::size_t subset(const View<U>& v, std::size_t i, int chain) {
        while (i < v.n) {
            const char32_t c = v.at(i);
            if (c == ']') return i + 1;
            if (startsAt(v, i, "<!--")) {
                i = skipPast(v, i + 4, "-->");
            } else if (startsAt(v, i, "<?")) {
                i = skipPast(v, i + 2, "?>");
            } else if (startsAt(v, i, "<!ENTITY")) {
                i = entityDeclaration(v, i + 8);
            } else if (c == '<') {
                i = skipTag(v, i + 1);
            } else if (c == '%') {
                std::u32string name;
                std::size_t end = 0;
                if (!referenceAt(v, i, name, end)) {
                    ++i;
                    continue;
                }
                i = end + 1;
                auto it = parameter_.find(name);
                if (it == parameter_.end() || it->second.external) continue;
                if (chain >= kMaxParameterChain) {
                    refused_ = true;
                    return v.n;
                }
                // A copy: declarations it brings in may add parameter entities.
                const std::u32string text = it->second.value;
                subset(viewOf(text), 0, chain + 1);
                if (refused_) return v.n;
            } else {
                ++i;
            }
        }
        return v.n;
    }

    // From after "<!ENTITY" to just past the declaration's ">"; the first declaration of a name
    // is the one that holds.
    template <typename U>
    std::size_t entityDeclaration(const View<U>& v, std::size_t i) {
        while (isSpace(v.at(i))) ++i;
        bool isParameter = false;
        if (v.at(i) == '%' && isSpace(v.at(i + 1))) {
            isParameter = true;
            ++i;
            while (isSpace(v.at(i))) ++i;
        }
        const std::size_t nameStart = i;
        while (i < v.n && !isSpace(v.at(i)) && v.at(i) != '>' && v.at(i) != '"' && v.at(i) != '\'')
            ++i;
        const std::u32string name = unitsOf(v, nameStart, i);
        while (isSpace(v.at(i))) ++i;
        Entity entity;
        const char32_t quote = v.at(i);
        if (quote == '"' || quote == '\'') {
            std::size_t close = i + 1;
            while (close < v.n && v.at(close) != quote) ++close;
            entity.value = literalValue(v, i + 1, close);
            i = close + 1;
        } else {
            entity.external = true;
        }
        if (!name.empty()) (isParameter ? parameter_ : general_).emplace(name, std::move(entity));
        return skipTag(v, i);
    }

    const std::size_t bound_;
    const std::size_t over_;
    bool refused_ = false;
    std::map<std::u32string, Entity> general_;
    std::map<std::u32string, Entity> parameter_;
};

template <typename U>
bool scan(const std::basic_string<U>& text, std::size_t bound) {
    return Scanner(bound).within(viewOf(text));
}

// Units of 2 or 4 bytes, in either byte order.
template <typename U>
std::basic_string<U> wideUnits(const unsigned char* b, std::size_t size, bool bigEndian) {
    std::basic_string<U> out;
    out.reserve(size / sizeof(U));
    for (std::size_t i = 0; i + sizeof(U) <= size; i += sizeof(U)) {
        std::uint32_t unit = 0;
        for (std::size_t k = 0; k < sizeof(U); ++k)
            unit |= static_cast<std::uint32_t>(b[i + k])
                    << (8 * (bigEndian ? sizeof(U) - 1 - k : k));
        out += static_cast<U>(unit);
    }
    return out;
}

// The parser's own reading of bytes in a named encoding; false when it has no such encoding
// or the bytes are not of it (the parse fails then too).
bool transcode(const std::string& encoding, const unsigned char* b, std::size_t size,
               std::u16string& out) {
    try {
        XercesScope xerces;
        constexpr XMLSize_t kBlock = 16 * 1024;
        xercesc::XMLTransService::Codes code = xercesc::XMLTransService::Ok;
        std::unique_ptr<xercesc::XMLTranscoder> transcoder(
            xercesc::XMLPlatformUtils::fgTransService->makeNewTranscoderFor(encoding.c_str(), code,
                                                                            kBlock));
        if (!transcoder || code != xercesc::XMLTransService::Ok) return false;
        std::vector<XMLCh> chars(kBlock);
        std::vector<unsigned char> sizes(kBlock);
        std::size_t done = 0;
        while (done < size) {
            XMLSize_t eaten = 0;
            const XMLSize_t got = transcoder->transcodeFrom(b + done, size - done, chars.data(),
                                                            kBlock, eaten, sizes.data());
            out.append(chars.data(), got);
            if (eaten == 0) break;
            done += eaten;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// The encoding a declaration names, in upper case; "" when it names none.
template <typename U>
std::string declaredEncoding(const View<U>& v) {
    if (!startsAt(v, 0, "<?xml")) return "";
    const std::size_t end = std::min(skipPast(v, 0, "?>"), kMaxDeclarationLength);
    for (std::size_t i = 5; i + 8 < end; ++i) {
        if (!startsAt(v, i, "encoding")) continue;
        i += 8;
        while (isSpace(v.at(i))) ++i;
        if (v.at(i) != '=') return "";
        ++i;
        while (isSpace(v.at(i))) ++i;
        const char32_t quote = v.at(i);
        if (quote != '"' && quote != '\'') return "";
        std::string name;
        for (++i; i < end && v.at(i) != quote; ++i) {
            const char32_t c = v.at(i);
            if (c > 0x7E) return "";
            name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        return name;
    }
    return "";
}

// Encodings in which every byte below 0x80 is the ASCII character and no byte of a multi-byte
// character is: markup reads the same byte by byte.
bool isAsciiTransparent(const std::string& name) {
    static const char* const kExact[] = {"UTF-8",  "UTF8",   "US-ASCII", "ASCII",
                                         "LATIN1", "EUC-JP", "EUC-KR"};
    for (const char* exact : kExact)
        if (name == exact) return true;
    static const char* const kFamilies[] = {"ISO-8859-", "ISO8859-", "ISO_8859-", "WINDOWS-125",
                                            "CP125"};
    for (const char* family : kFamilies)
        if (name.rfind(family, 0) == 0) return true;
    return false;
}

bool startsWithBytes(const unsigned char* b, std::size_t size,
                     std::initializer_list<unsigned char> bytes) {
    if (size < bytes.size()) return false;
    return std::equal(bytes.begin(), bytes.end(), b);
}

}  // namespace

bool nestingWithin(const char* data, std::size_t size, std::size_t bound) {
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    // The first bytes tell the parser how to read the rest (UCS-4 and UTF-16 with or without
    // a byte order mark, EBCDIC); so they tell this scan.
    if (startsWithBytes(b, size, {0, 0, 0xFE, 0xFF}) || startsWithBytes(b, size, {0, 0, 0, '<'}))
        return scan(wideUnits<char32_t>(b, size, true), bound);
    if (startsWithBytes(b, size, {0xFF, 0xFE, 0, 0}) || startsWithBytes(b, size, {'<', 0, 0, 0}))
        return scan(wideUnits<char32_t>(b, size, false), bound);
    if (startsWithBytes(b, size, {0xFE, 0xFF}) || startsWithBytes(b, size, {0, '<', 0, '?'}))
        return scan(wideUnits<char16_t>(b, size, true), bound);
    if (startsWithBytes(b, size, {0xFF, 0xFE}) || startsWithBytes(b, size, {'<', 0, '?', 0}))
        return scan(wideUnits<char16_t>(b, size, false), bound);
    if (startsWithBytes(b, size, {0x4C, 0x6F, 0xA7, 0x94})) {
        // EBCDIC: the declaration in the basic code page names the page of the rest.
        std::size_t end = 0;
        while (end + 1 < size && end < kMaxDeclarationLength &&
               !(b[end] == 0x6F && b[end + 1] == 0x6E))
            ++end;
        end = std::min(end + 2, size);
        std::u16string head, rest;
        if (!transcode("IBM037", b, end, head)) return false;
        std::string encoding = declaredEncoding(viewOf(head));
        if (encoding.empty()) encoding = "IBM037";
        if (!transcode(encoding, b + end, size - end, rest)) return false;
        return scan(head + rest, bound);
    }

    std::size_t start = startsWithBytes(b, size, {0xEF, 0xBB, 0xBF}) ? 3 : 0;
    const View<unsigned char> bytes{b + start, size - start};
    const std::string encoding = declaredEncoding(bytes);
    if (encoding.empty() || isAsciiTransparent(encoding)) return Scanner(bound).within(bytes);
    // Any other encoding is read as the parser reads it from the end of its declaration on.
    const std::size_t end = skipPast(bytes, 0, "?>");
    std::u16string rest;
    if (!transcode(encoding, bytes.s + end, bytes.n - end, rest)) return false;
    return scan(rest, bound);
}

bool nestingWithin(const std::string& text, std::size_t bound) {
    return nestingWithin(text.data(), text.size(), bound);
}

xercesc::SAXParseException nestingError(const std::string& systemId) {
    const std::u16string message = toXmlCh(
        uString("Elements are nested deeper than " + std::to_string(kMaxNesting) + " levels."));
    const std::u16string id = toXmlCh(uString(systemId));
    return xercesc::SAXParseException(message.c_str(), u"", id.c_str(), 0, 0);
}

bool fileNestingWithin(const std::string& path, std::size_t bound) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return true;
    return nestingWithin(text, bound);
}

}  // namespace Xml
