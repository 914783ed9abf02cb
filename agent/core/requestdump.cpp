#include "agent/core/requestdump.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>
#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/util/XMLString.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/requestbody.h"
#include "agent/core/urlencodeddata.h"
#include "foundation/base64.h"
#include "foundation/ktlog.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"

namespace RequestDump {
namespace {

// True when the media type of a content type (without its parameters, case ignored) is `type`.
bool isMediaType(const std::string& contentType, const char* type) {
    std::string media = contentType.substr(0, contentType.find(';'));
    const std::size_t first = media.find_first_not_of(" \t");
    const std::size_t last = media.find_last_not_of(" \t");
    media = first == std::string::npos ? std::string() : media.substr(first, last - first + 1);
    return strcasecmp(media.c_str(), type) == 0;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Value of a digit in base 10 or 16; -1 for another character.
int digitValue(char c, int base) {
    if (base == 10) return c >= '0' && c <= '9' ? c - '0' : -1;
    return OsUtil::hexDigitValue(c);
}

// A numeric character reference "&#...;" or "&#x...;" at text[at] (the "&"), any number of
// leading zeros, and the forms the number reading of earlier rounds took (white space, a sign,
// "0x" after "&#x"). Its code and the bytes it takes; false when there is none. Reads each byte
// once: a failed reference leaves only digits behind it.
bool numericReference(std::string_view text, std::size_t at, std::uint32_t& code,
                      std::size_t& length) {
    constexpr std::uint32_t kLargest = 0x10FFFF;
    std::size_t i = at + 1;
    if (i >= text.size() || text[i] != '#') return false;
    ++i;
    int base = 10;
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    }
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (base == 16 && i + 2 < text.size() && text[i] == '0' &&
        (text[i + 1] == 'x' || text[i + 1] == 'X') && digitValue(text[i + 2], 16) >= 0)
        i += 2;
    const std::size_t digits = i;
    std::uint32_t value = 0;
    for (; i < text.size() && digitValue(text[i], base) >= 0; ++i) {
        value = value * static_cast<std::uint32_t>(base) +
                static_cast<std::uint32_t>(digitValue(text[i], base));
        if (value > kLargest) return false;
    }
    if (i == digits || i >= text.size() || text[i] != ';' || (negative && value != 0)) return false;
    code = value;
    length = i + 1 - at;
    return true;
}

// A predefined entity reference at text[at] (the "&"): its character and length.
bool predefinedReference(std::string_view text, std::size_t at, char& value, std::size_t& length) {
    static const std::pair<std::string_view, char> kPredefined[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
    for (const auto& [name, c] : kPredefined) {
        if (text.compare(at, name.size(), name) == 0) {
            value = c;
            length = name.size();
            return true;
        }
    }
    return false;
}

// A "\uXXXX" escape at text[at] (the backslash): its UTF-16 unit.
bool unicodeEscape(std::string_view text, std::size_t at, std::uint32_t& unit) {
    if (at + 5 >= text.size() || text[at + 1] != 'u') return false;
    unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int v = digitValue(text[i], 16);
        if (v < 0) return false;
        unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
}

// Appends UTF-16 units as UTF-8, a surrogate pair as its one character.
class Utf16Appender {
public:
    explicit Utf16Appender(std::string& out) : out_(out) {}
    ~Utf16Appender() { flush(); }
    void add(std::uint32_t unit) {
        if (high_ && unit >= 0xDC00 && unit <= 0xDFFF) {
            OsUtil::appendUtf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
            high_ = 0;
            return;
        }
        flush();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high_ = unit;
        } else {
            OsUtil::appendUtf8(out_, unit);
        }
    }
    void flush() {
        if (high_) OsUtil::appendUtf8(out_, high_);
        high_ = 0;
    }

private:
    std::string& out_;
    std::uint32_t high_ = 0;
};

// A UTF-7 run "+...-" at text[at] (the "+"), decoded onto out; the bytes it takes, 0 for none.
std::size_t utf7Run(std::string_view text, std::size_t at, std::string& out) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '-') {
        out += '+';
        return 2;
    }
    Utf16Appender units(out);
    std::uint32_t bits = 0;
    int count = 0;  // bits held
    for (; i < text.size() && base64Value(static_cast<unsigned char>(text[i])) >= 0; ++i) {
        bits = (bits << 6 |
                static_cast<std::uint32_t>(base64Value(static_cast<unsigned char>(text[i])))) &
               0x3FFFFF;
        count += 6;
        if (count >= 16) {
            count -= 16;
            units.add((bits >> count) & 0xFFFF);
        }
    }
    if (i == at + 1) return 0;
    if (i < text.size() && text[i] == '-') ++i;
    return i - at;
}

// One round of the decodings a reader may apply to a name: "%xx" escapes, character references
// (any number of leading zeros), the predefined entities, "\uXXXX" escapes and, with utf7, UTF-7
// runs. NUL bytes are dropped, so that the letters of UTF-16 and UTF-32 text read as ASCII.
std::string decodeOnce(std::string_view text, bool utf7) {
    std::string out;
    out.reserve(text.size());
    Utf16Appender escapes(out);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::uint32_t code = 0;
        std::size_t length = 0;
        char value = 0;
        if (c != '\\') escapes.flush();
        if (c == '\0') continue;
        if (c == '%' && i + 2 < text.size() && OsUtil::hexDigitValue(text[i + 1]) >= 0 &&
            OsUtil::hexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(OsUtil::hexDigitValue(text[i + 1]) * 16 +
                                     OsUtil::hexDigitValue(text[i + 2]));
            i += 2;
        } else if (c == '&' && numericReference(text, i, code, length)) {
            OsUtil::appendUtf8(out, code);
            i += length - 1;
        } else if (c == '&' && predefinedReference(text, i, value, length)) {
            out += value;
            i += length - 1;
        } else if (c == '\\' && unicodeEscape(text, i, code)) {
            escapes.add(code);
            i += 5;
        } else if (c == '+' && utf7 && (length = utf7Run(text, i, out)) != 0) {
            i += length - 1;
        } else {
            escapes.flush();
            out += c;
        }
    }
    escapes.flush();
    return out;
}

// True when text holds a secret field's name in plain letters (case ignored), or declares
// entities, which may spell any name.
bool mentionsSecret(std::string_view text) {
    static const std::string_view kWords[] = {"passw", "passphrase", "<!entity"};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (c != 'p' && c != '<') continue;
        for (const std::string_view word : kWords) {
            if (word[0] != c || text.size() - i < word.size()) continue;
            std::size_t k = 1;
            while (k < word.size() &&
                   std::tolower(static_cast<unsigned char>(text[i + k])) == word[k])
                ++k;
            if (k == word.size()) return true;
        }
    }
    return false;
}

// True when text names a secret field in a spelling the rounds decode, or holds escapes still
// undecoded after the last round (so that it may spell any name).
bool namesSecretDecoding(std::string_view text, bool utf7) {
    constexpr int kRounds = 4;
    if (mentionsSecret(text)) return true;
    // Text without a character an escape starts with decodes to itself.
    const std::string_view starts("%&\\\0+", utf7 ? 5 : 4);
    if (text.find_first_of(starts) == std::string_view::npos) return false;
    std::string current;
    for (int round = 0; round < kRounds; ++round) {
        const std::string_view from = round == 0 ? text : std::string_view(current);
        std::string next = decodeOnce(from, utf7);
        if (mentionsSecret(next)) return true;
        if (next == from) return false;
        current = std::move(next);
    }
    return decodeOnce(current, utf7) != current;
}

// True when text names a secret field in any spelling: letter case, "%xx" escapes, character
// and entity references, "\u" escapes, UTF-7, nested; or holds an escape the rounds leave
// undecoded. UTF-7 is decoded on a reading of its own: its runs take up letters that another
// reading would decode otherwise.
bool namesSecret(std::string_view text) {
    return namesSecretDecoding(text, false) || namesSecretDecoding(text, true);
}

// True for the text a form encoder writes: the characters of "name=value&..." pairs.
bool formShaped(std::string_view body) {
    static const char kPunctuation[] = "-._~*%+=&!$'(),;:@/?";
    if (body.find('=') == std::string::npos) return false;
    for (const char c : body) {
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            (c == '\0' || !std::strchr(kPunctuation, c)))
            return false;
    }
    return true;
}

// The text of a dump as it is made: the first bytes a log entry may take of it are kept, the rest
// only counted, so that writing a large body back costs no memory beyond the bound.
class DumpText {
public:
    void put(std::string_view text) {
        total_ += text.size();
        if (head_.size() < kHead) head_.append(text.substr(0, kHead - head_.size()));
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    // True once further text is only counted.
    bool full() const { return head_.size() >= kHead; }
    const std::string& head() const { return head_; }
    std::size_t total() const { return total_; }

private:
    // Past the bound by a character's bytes: where a cut at the bound falls is seen.
    static constexpr std::size_t kHead = kBodyBound + 8;
    std::string head_;
    std::size_t total_ = 0;
};

// Writes a url-encoded body into out with the values of secret fields replaced. A pair is decoded
// whole before it is cut at its first "=", as the form reader does, so an encoded "=" hides no
// name. With checkRest, `restNamesSecret` tells whether a pair left as it was names a secret in
// another spelling.
void redactForm(std::string_view body, bool checkRest, bool& restNamesSecret, DumpText& out) {
    restNamesSecret = false;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string_view raw = body.substr(start, end - start);
        if (start > 0) out.put('&');
        start = end + 1;
        // A pair past what the entry keeps matters only for its length, unless it names a secret.
        const std::string decoded = CURLEncodedData::Decode(std::string(raw));
        const std::string name = decoded.substr(0, decoded.find('='));
        if (isSecretName(name) && decoded.find('=') == std::string::npos) {
            out.put(Dispatch::kRedacted);  // a name alone, which may hold what was typed
        } else if (isSecretName(name)) {
            const std::size_t eq = raw.find('=');
            const bool rawName = eq != std::string::npos &&
                                 CURLEncodedData::Decode(std::string(raw.substr(0, eq))) == name;
            out.put(rawName ? std::string(raw.substr(0, eq))
                            : OsUtil::urlEncode(name.c_str(), true));
            out.put('=');
            out.put(Dispatch::kRedacted);
        } else {
            if (checkRest && !restNamesSecret && namesSecret(raw)) restNamesSecret = true;
            out.put(raw);
        }
    }
}

// The part of a qualified name after its prefix.
std::u16string_view localPart(std::u16string_view name) {
    const std::size_t colon = name.rfind(u':');
    return colon == std::u16string_view::npos ? name : name.substr(colon + 1);
}

bool isSecretName16(std::u16string_view name) {
    return RequestDump::isSecretName(Xml::fromXmlCh(name.data(), name.size()).str());
}

bool isNamespaceDeclaration(std::u16string_view name) {
    return name.substr(0, 5) == u"xmlns" && (name.size() == 5 || name[5] == u':');
}

// True for an attribute that names its element's content ("NAME" of a PROPERTY, PARAMVALUE,
// IPARAMVALUE..., "name" of the XML methods) as a secret.
bool namesSecretContent(const xercesc::XMLAttr& attribute) {
    const std::u16string_view local = localPart(attribute.getQName());
    return local.size() == 4 && (local[0] | 0x20) == u'n' && (local[1] | 0x20) == u'a' &&
           (local[2] | 0x20) == u'm' && (local[3] | 0x20) == u'e' &&
           isSecretName16(attribute.getValue());
}

// Writes the events of a well-formed body back as text, as the tree of the body would be written,
// with every secret value replaced: everything inside a secret element (one named like a password,
// or one whose name attribute names one) at any depth (text, CDATA, comments, processing
// instructions, the attributes of elements inside it), every attribute of a secret element but
// the one naming it (namespace declarations are kept), attributes named like a password, and the
// data of processing instructions whose target is named so. Elements without children close at once
// ("<a/>"); adjacent character data is one text; the document's type and declaration are not
// written.
class RedactingWriter : public xercesc::XMLDocumentHandler {
public:
    explicit RedactingWriter(DumpText& out) : out_(out) {}

    // Whether anything was replaced.
    bool redacted() const { return redacted_; }

    void startElement(const xercesc::XMLElementDecl& decl, const unsigned int, const XMLCh* prefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrs, const XMLSize_t count,
                      const bool isEmpty, const bool) override {
        endText();
        childStarts();
        const std::u16string name = qualifiedName(decl, prefix);
        out_.put('<');
        putName(name);
        const bool inside = secretLevel_ != kNone;
        bool namedSecret = false;
        bool secret = !inside && isSecretName16(localPart(name));
        for (XMLSize_t i = 0; !inside && i < count; ++i) {
            if (namesSecretContent(*attrs.elementAt(i))) namedSecret = secret = true;
        }
        // In the order the tree keeps them: by name.
        std::vector<const xercesc::XMLAttr*> sorted(count);
        for (XMLSize_t i = 0; i < count; ++i) sorted[i] = attrs.elementAt(i);
        std::sort(
            sorted.begin(), sorted.end(), [](const xercesc::XMLAttr* a, const xercesc::XMLAttr* b) {
                return std::u16string_view(a->getQName()) < std::u16string_view(b->getQName());
            });
        for (const xercesc::XMLAttr* sortedAttr : sorted) {
            const xercesc::XMLAttr& attr = *sortedAttr;
            out_.put(' ');
            putName(attr.getQName());
            out_.put("=\"");
            // The attribute naming the secret and namespace declarations are no values.
            const bool kept = (namedSecret && namesSecretContent(attr)) ||
                              isNamespaceDeclaration(attr.getQName());
            if (isSecretName16(localPart(attr.getQName())) || ((inside || secret) && !kept)) {
                redacted_ = true;
                out_.put(Dispatch::kRedacted);
            } else {
                putText(attr.getValue(), xercesc::XMLString::stringLen(attr.getValue()), true);
                flushSurrogate();
            }
            out_.put('"');
        }
        levels_.push_back(Level{true, false});
        if (secret) secretLevel_ = levels_.size() - 1;
        withinElement_ = true;
        if (isEmpty) closeLevel(name);
    }
    void endElement(const xercesc::XMLElementDecl& decl, const unsigned int, const bool,
                    const XMLCh* const prefix) override {
        endText();
        closeLevel(qualifiedName(decl, prefix));
    }
    void docCharacters(const XMLCh* const chars, const XMLSize_t length,
                       const bool cdataSection) override {
        if (!withinElement_) return;
        if (!cdataSection) {
            text(chars, length);
            return;
        }
        endText();
        childStarts();
        out_.put("<![CDATA[");
        if (!secretValue()) {
            putText(chars, length, false, false);
            flushSurrogate();
        }
        out_.put("]]>");
    }
    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length,
                             const bool) override {
        if (withinElement_) text(chars, length);
    }
    void docComment(const XMLCh* const comment) override {
        endText();
        childStarts();
        out_.put("<!--");
        if (!secretValue()) {
            putText(comment, xercesc::XMLString::stringLen(comment), false, false);
            flushSurrogate();
        }
        out_.put("-->");
    }
    void docPI(const XMLCh* const target, const XMLCh* const data) override {
        endText();
        childStarts();
        out_.put("<?");
        putName(target);
        if (secretLevel_ != kNone || isSecretName16(target)) {
            redacted_ = true;
            out_.put(' ');
            out_.put(Dispatch::kRedacted);
        } else if (data && *data) {
            out_.put(' ');
            putText(data, xercesc::XMLString::stringLen(data), false, false);
            flushSurrogate();
        }
        out_.put("?>");
    }
    // A reference's replacement text stands for it.
    void startEntityReference(const xercesc::XMLEntityDecl&) override {
        endText();
        childStarts();
        levels_.push_back(Level{false, false});
    }
    void endEntityReference(const xercesc::XMLEntityDecl&) override {
        endText();
        if (!levels_.empty() && !levels_.back().element) levels_.pop_back();
    }
    void resetDocument() override {}
    void startDocument() override {}
    void endDocument() override {}
    void XMLDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                 const XMLCh* const) override {}

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // An open element or entity reference, and whether anything was written inside it.
    struct Level {
        bool element;
        bool hasChild;
    };

    // The element's name as the tree names it: the prefix as written and the local name.
    static std::u16string qualifiedName(const xercesc::XMLElementDecl& decl, const XMLCh* prefix) {
        std::u16string name;
        if (prefix && *prefix) {
            name = prefix;
            name += u':';
        }
        name += decl.getBaseName();
        return name;
    }

    // A node starts inside the innermost open element: its start tag ends first.
    void childStarts() {
        if (levels_.empty()) return;
        Level& parent = levels_.back();
        if (parent.element && !parent.hasChild) out_.put('>');
        parent.hasChild = true;
    }

    void closeLevel(const std::u16string& name) {
        if (levels_.empty()) return;
        if (levels_.back().hasChild) {
            out_.put("</");
            putName(name);
            out_.put('>');
        } else {
            out_.put("/>");
        }
        levels_.pop_back();
        if (secretLevel_ == levels_.size()) secretLevel_ = kNone;
        if (levels_.empty()) withinElement_ = false;
        inText_ = false;
    }

    // The marker for the value of a node inside a secret element; false outside one.
    bool secretValue() {
        if (secretLevel_ == kNone) return false;
        redacted_ = true;
        out_.put(Dispatch::kRedacted);
        return true;
    }

    void text(const XMLCh* chars, XMLSize_t length) {
        if (!inText_) {
            childStarts();
            inText_ = true;
            if (secretValue()) return;
        }
        if (secretLevel_ == kNone) putText(chars, length, false);
    }
    void endText() {
        if (inText_) flushSurrogate();
        inText_ = false;
    }

    void putName(std::u16string_view name) { putText(name.data(), name.size(), false, false); }

    // Text in UTF-8 as the agent's text type writes it (a surrogate pair as U+FFFD, any other
    // unit on its own; XML holds no NUL), escaped as the tree's writer escapes it unless
    // `escaped` is false. A high surrogate that ends the piece waits for the next piece of the
    // same text.
    void putText(const XMLCh* chars, std::size_t length, bool inAttribute, bool escaped = true) {
        // A piece at a time, so that a long text is never held whole: transcoded, then escaped
        // by the one escaper (the characters it replaces are single bytes in UTF-8).
        auto flush = [&] {
            if (escaped) {
                escapedPiece_.clear();
                OsUtil::appendXmlEscaped(escapedPiece_, utf8Piece_,
                                         inAttribute ? OsUtil::kXmlAttribute : OsUtil::kXmlText);
                out_.put(escapedPiece_);
            } else {
                out_.put(utf8Piece_);
            }
            utf8Piece_.clear();
        };
        for (std::size_t i = 0; i < length; ++i) {
            if (utf8Piece_.size() >= kPieceBytes) flush();
            const std::uint32_t c = chars[i];
            if (pendingHigh_) {
                const bool pair = c >= 0xDC00 && c <= 0xDFFF;
                OsUtil::appendUtf8(utf8Piece_, pair ? 0xFFFD : pendingHigh_);
                pendingHigh_ = 0;
                if (pair) continue;
            }
            if (c >= 0xD800 && c <= 0xDBFF) {
                pendingHigh_ = c;
                continue;
            }
            OsUtil::appendUtf8(utf8Piece_, c);
        }
        flush();
    }
    // The end of a text: a high surrogate waiting stands alone.
    void flushSurrogate() {
        if (pendingHigh_) {
            OsUtil::appendUtf8(utf8Piece_, pendingHigh_);
            out_.put(utf8Piece_);
            utf8Piece_.clear();
        }
        pendingHigh_ = 0;
    }
    DumpText& out_;
    std::vector<Level> levels_;
    std::size_t secretLevel_ = kNone;  // the level of the outermost secret element open
    bool withinElement_ = false;       // the root has started and not ended
    bool inText_ = false;              // the last node written is a text still growing
    bool redacted_ = false;
    std::uint32_t pendingHigh_ = 0;  // a high surrogate ending the last piece of a text
    static constexpr std::size_t kPieceBytes = 256;
    std::string utf8Piece_;     // text transcoded, not yet written
    std::string escapedPiece_;  // the same escaped
};

// Bytes of a log entry that the first `keep` bytes of text take there.
std::size_t entryBytes(std::string_view text, std::size_t keep) {
    return logDataText(uString(std::string(text.substr(0, keep)))).length();
}

// The start of text cut back to a character's first byte.
std::size_t characterStart(std::string_view text, std::size_t at) {
    const std::size_t lowest = at > 3 ? at - 3 : 0;
    while (at > lowest && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

bool continuation(std::string_view text, std::size_t at, unsigned char low = 0x80,
                  unsigned char high = 0xBF) {
    if (at >= text.size()) return false;
    const auto b = static_cast<unsigned char>(text[at]);
    return b >= low && b <= high;
}

// Bytes at the start of text that the log's text type reads as the characters they encode: UTF-8
// of one to three bytes, no NUL, no surrogate, nothing over long.
std::size_t decodablePrefix(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto b = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        if (b >= 0x01 && b <= 0x7F) {
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = continuation(text, at + 1) ? 2 : 0;
        } else if (b >= 0xE0 && b <= 0xEF) {
            const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = b == 0xED ? 0x9F : 0xBF;
            length = continuation(text, at + 1, low, high) && continuation(text, at + 2) ? 3 : 0;
        }
        if (length == 0) break;
        at += length;
    }
    return at;
}

// The dump of a text of `total` bytes whose first bytes are `text` (all of it, or past the
// bound): cut so that a log entry holds no more than the bound of it, never inside a character,
// and (for text as it came from outside) at its first byte the log cannot carry, with the count
// of bytes left out.
std::string bounded(std::string_view text, std::size_t total, bool fromOutside) {
    if (fromOutside) text = text.substr(0, decodablePrefix(text));
    std::size_t keep = characterStart(text, std::min(text.size(), kBodyBound));
    if (entryBytes(text, keep) > kBodyBound) {
        // Escapes make the entry longer than the text: the longest start that fits.
        std::size_t fits = 0;
        std::size_t over = keep;
        while (over - fits > 1) {
            const std::size_t middle = characterStart(text, fits + (over - fits) / 2);
            if (middle <= fits) break;
            if (entryBytes(text, middle) <= kBodyBound) {
                fits = middle;
            } else {
                over = middle;
            }
        }
        keep = fits;
    }
    std::string out(text.substr(0, keep));
    if (keep == total) return out;
    out += "\r\n[" + std::to_string(total - keep) + " more bytes left out]";
    return out;
}

std::string bounded(const DumpText& text, bool fromOutside) {
    return bounded(text.head(), text.total(), fromOutside);
}

// What stands for a body left out whole.
std::string leftOut(std::size_t size) {
    return "[body of " + std::to_string(size) + " bytes left out]";
}

}  // namespace

bool isSecretName(const std::string& name) {
    const std::string lower = lowerAscii(name);  // the whole name, a NUL in it too
    return lower.find("passw") != std::string::npos ||
           lower.find("passphrase") != std::string::npos;
}

std::string bodyText(RequestBody& request) {
    const std::string_view body(request.data(), request.size());
    bool restNamesSecret = false;
    if (isMediaType(request.contentType(), Dispatch::kFormContentType)) {
        // Read as a form whatever its shape; one the form reader may not read as a browser's
        // form keeps its text only when no other pair names a secret.
        const bool shaped = formShaped(body);
        DumpText form;
        redactForm(body, !shaped, restNamesSecret, form);
        if (restNamesSecret) return leftOut(body.size());
        return bounded(form, true);
    }
    DumpText written;
    RedactingWriter writer(written);
    if (request.readEvents(writer)) {
        // Read: written back from the reading with the secret values left out, or as it came
        // when the reading holds none.
        return writer.redacted() ? bounded(written, false) : bounded(body, body.size(), true);
    }
    if (formShaped(body)) {
        DumpText form;
        redactForm(body, false, restNamesSecret, form);
        return bounded(form, true);
    }
    if (namesSecret(body)) return leftOut(body.size());
    return bounded(body, body.size(), true);
}

std::string bodyText(const std::string& body, const std::string& contentType) {
    RequestBody request(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                        contentType);
    return bodyText(request);
}

std::string outsideText(std::string_view text) { return bounded(text, text.size(), true); }

}  // namespace RequestDump
