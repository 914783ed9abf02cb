#include "agent/core/requestdump.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <xercesc/dom/DOM.hpp>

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

// A url-encoded body with the values of secret fields replaced. A pair is decoded whole before
// it is cut at its first "=", as the form reader does, so an encoded "=" hides no name.
// With checkRest, `restNamesSecret` tells whether a pair left as it was names a secret in
// another spelling.
std::string redactForm(std::string_view body, bool checkRest, bool& restNamesSecret) {
    restNamesSecret = false;
    std::string out;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string pair(body.substr(start, end - start));
        const std::string decoded = CURLEncodedData::Decode(pair);
        const std::string name = decoded.substr(0, decoded.find('='));
        if (isSecretName(name) && decoded.find('=') == std::string::npos) {
            pair = Dispatch::kRedacted;  // a name alone, which may hold what was typed
        } else if (isSecretName(name)) {
            const std::size_t eq = pair.find('=');
            const bool rawName =
                eq != std::string::npos && CURLEncodedData::Decode(pair.substr(0, eq)) == name;
            pair = (rawName ? pair.substr(0, eq) : OsUtil::urlEncode(name.c_str(), true)) + "=" +
                   Dispatch::kRedacted;
        } else if (checkRest && !restNamesSecret && namesSecret(pair)) {
            restNamesSecret = true;
        }
        if (start > 0) out += '&';
        out += pair;
        start = end + 1;
    }
    return out;
}

std::string utf8(const XMLCh* text) { return text ? Xml::fromXmlCh(text).str() : std::string(); }

// The part of a qualified name after its prefix.
std::string localPart(const std::string& name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// An element whose content is secret: one named like a password, or one whose name attribute
// ("NAME" of a PROPERTY, PARAMVALUE, IPARAMVALUE..., "name" of the XML methods) names one.
bool holdsSecret(const xercesc::DOMElement* element) {
    if (isSecretName(localPart(utf8(element->getTagName())))) return true;
    const xercesc::DOMNamedNodeMap* attributes = element->getAttributes();
    for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
        const xercesc::DOMNode* attribute = attributes->item(i);
        if (strcasecmp(localPart(utf8(attribute->getNodeName())).c_str(), "name") == 0 &&
            isSecretName(utf8(attribute->getNodeValue())))
            return true;
    }
    return false;
}

// Writes a parsed document back as text with every secret value replaced: the whole content of
// a secret element (text, CDATA, comments and processing instructions, at any depth, for a
// handler may read any of them as the value) and attributes named like a password. Walks the
// tree without recursion.
class RedactingWriter {
public:
    std::string write(const xercesc::DOMDocument* doc) {
        walk(doc);
        return std::move(out_);
    }

    // Whether write would replace anything: the same walk, writing nothing, to the first
    // replacement.
    bool redacts(const xercesc::DOMDocument* doc) {
        dryRun_ = true;
        walk(doc);
        dryRun_ = false;
        return redacted_;
    }

private:
    void walk(const xercesc::DOMDocument* doc) {
        out_.clear();
        redacted_ = false;
        secretScope_ = nullptr;
        const xercesc::DOMNode* node = doc->getFirstChild();
        while (node && !(dryRun_ && redacted_)) {
            if (open(node)) {
                node = node->getFirstChild();
                continue;
            }
            for (;;) {
                if (const xercesc::DOMNode* next = node->getNextSibling()) {
                    node = next;
                    break;
                }
                node = node->getParentNode();
                if (!node || node == doc) {
                    node = nullptr;
                    break;
                }
                close(node);
            }
        }
    }

    // The value of a node's content: the marker inside a secret element; nothing on a dry run.
    std::string value(const XMLCh* text) {
        if (secretScope_) {
            redacted_ = true;
            return Dispatch::kRedacted;
        }
        return dryRun_ ? std::string() : utf8(text);
    }

    void put(const std::string& text) {
        if (!dryRun_) out_ += text;
    }

    // Writes what comes before a node's children; true when there are children to visit.
    bool open(const xercesc::DOMNode* node) {
        switch (node->getNodeType()) {
            case xercesc::DOMNode::ELEMENT_NODE: {
                const auto* element = static_cast<const xercesc::DOMElement*>(node);
                if (!dryRun_) out_ += '<' + utf8(element->getTagName());
                const xercesc::DOMNamedNodeMap* attributes = element->getAttributes();
                for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                    const xercesc::DOMNode* attribute = attributes->item(i);
                    const std::string name = utf8(attribute->getNodeName());
                    if (isSecretName(localPart(name))) {
                        redacted_ = true;
                        put(' ' + name + "=\"" + Dispatch::kRedacted + '"');
                    } else if (!dryRun_) {
                        out_ += ' ' + name + "=\"" +
                                OsUtil::xmlEscaped(utf8(attribute->getNodeValue()), true) + '"';
                    }
                }
                if (!secretScope_ && holdsSecret(element)) secretScope_ = node;
                if (!node->hasChildNodes()) {
                    put("/>");
                    if (secretScope_ == node) secretScope_ = nullptr;
                    return false;
                }
                put(">");
                return true;
            }
            case xercesc::DOMNode::TEXT_NODE:
                put(OsUtil::xmlEscaped(value(node->getNodeValue())));
                return false;
            case xercesc::DOMNode::CDATA_SECTION_NODE:
                put("<![CDATA[" + value(node->getNodeValue()) + "]]>");
                return false;
            case xercesc::DOMNode::COMMENT_NODE:
                put("<!--" + value(node->getNodeValue()) + "-->");
                return false;
            case xercesc::DOMNode::PROCESSING_INSTRUCTION_NODE: {
                if (!dryRun_) out_ += "<?" + utf8(node->getNodeName());
                const std::string data = value(node->getNodeValue());
                if (!data.empty()) put(' ' + data);
                put("?>");
                return false;
            }
            case xercesc::DOMNode::ENTITY_REFERENCE_NODE:
                return node->hasChildNodes();  // its replacement text stands for it
            default:
                return false;  // the document type: nothing of it is read from a caller
        }
    }

    // Writes what comes after the children of a node opened with children.
    void close(const xercesc::DOMNode* node) {
        if (node->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) return;
        if (!dryRun_)
            out_ += "</" + utf8(static_cast<const xercesc::DOMElement*>(node)->getTagName()) + '>';
        if (secretScope_ == node) secretScope_ = nullptr;
    }

    std::string out_;
    bool dryRun_ = false;
    bool redacted_ = false;
    const xercesc::DOMNode* secretScope_ = nullptr;  // the outermost secret element open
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

// The text cut so that a log entry holds no more than the bound of it (never inside a UTF-8
// sequence), with the count of bytes left out.
std::string bounded(std::string_view text) {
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
    if (keep == text.size()) return out;
    out += "\r\n[" + std::to_string(text.size() - keep) + " more bytes left out]";
    return out;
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
        std::string form = redactForm(body, !shaped, restNamesSecret);
        if (restNamesSecret) return leftOut(body.size());
        return bounded(form);
    }
    if (const xercesc::DOMDocument* doc = request.document()) {
        // Read: written back from the reading with the secret values left out, or as it came
        // (and not written out again) when the reading holds none.
        RedactingWriter writer;
        if (!writer.redacts(doc)) return bounded(body);
        return bounded(writer.write(doc));
    }
    if (formShaped(body)) return bounded(redactForm(body, false, restNamesSecret));
    if (namesSecret(body)) return leftOut(body.size());
    return bounded(body);
}

std::string bodyText(const std::string& body, const std::string& contentType) {
    RequestBody request(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                        contentType);
    return bodyText(request);
}

}  // namespace RequestDump
