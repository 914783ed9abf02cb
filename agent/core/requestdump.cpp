#include "agent/core/requestdump.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/requesthandler.h"
#include "agent/core/urlencodeddata.h"
#include "foundation/outsidexml.h"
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

// One round of the decodings a reader may apply to a name: "%xx" escapes, character references
// and the predefined entities. NUL bytes are dropped, so that the letters of UTF-16 and UTF-32
// text read as ASCII.
std::string decodeOnce(const std::string& text) {
    static const std::pair<const char*, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    constexpr std::size_t kLongestReference = 12;  // "&#x10FFFF;" and a few leading zeros
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') continue;
        if (c == '%' && i + 2 < text.size() && OsUtil::hexDigitValue(text[i + 1]) >= 0 &&
            OsUtil::hexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(OsUtil::hexDigitValue(text[i + 1]) * 16 +
                                     OsUtil::hexDigitValue(text[i + 2]));
            i += 2;
            continue;
        }
        // Only as far as the longest reference: a long run without ";" is read once.
        const std::size_t semi =
            c == '&' ? text.substr(i, kLongestReference + 1).find(';') : std::string::npos;
        if (semi == std::string::npos) {
            out += c;
            continue;
        }
        const std::string ref = text.substr(i + 1, semi - 1);
        bool known = false;
        if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            const std::string digits = ref.substr(hex ? 2 : 1);
            char* stop = nullptr;
            const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            if (!digits.empty() && stop && *stop == '\0' && code <= 0x10FFFF) {
                OsUtil::appendUtf8(out, static_cast<std::uint32_t>(code));
                known = true;
            }
        } else {
            for (const auto& [name, value] : kPredefined) {
                if (ref == name) {
                    out += value;
                    known = true;
                }
            }
        }
        if (known) {
            i += semi;
        } else {
            out += c;
        }
    }
    return out;
}

// True when text names a secret field in any spelling: letter case, "%xx" escapes, character
// and entity references, nested. A body that declares entities of its own may spell any name.
bool namesSecret(const std::string& text) {
    constexpr int kRounds = 4;
    std::string current = text;
    for (int round = 0; round < kRounds; ++round) {
        std::string next = decodeOnce(current);
        const std::string lower = lowerAscii(next);
        if (lower.find("passw") != std::string::npos ||
            lower.find("passphrase") != std::string::npos ||
            lower.find("<!entity") != std::string::npos)
            return true;
        if (next == current) break;
        current = std::move(next);
    }
    return false;
}

// True for the text a form encoder writes: the characters of "name=value&..." pairs.
bool formShaped(const std::string& body) {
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
std::string redactForm(const std::string& body, bool checkRest, bool& restNamesSecret) {
    restNamesSecret = false;
    std::string out;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(start, end - start);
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
// tree without recursion. `redacted` tells whether anything was replaced.
class RedactingWriter {
public:
    std::string write(const xercesc::DOMDocument* doc, bool& redacted) {
        out_.clear();
        redacted_ = false;
        const xercesc::DOMNode* node = doc->getFirstChild();
        while (node) {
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
        redacted = redacted_;
        return out_;
    }

private:
    // The value of a node's content: the marker inside a secret element.
    std::string value(const XMLCh* text) {
        if (!secretScope_) return utf8(text);
        redacted_ = true;
        return Dispatch::kRedacted;
    }

    // Writes what comes before a node's children; true when there are children to visit.
    bool open(const xercesc::DOMNode* node) {
        switch (node->getNodeType()) {
            case xercesc::DOMNode::ELEMENT_NODE: {
                const auto* element = static_cast<const xercesc::DOMElement*>(node);
                out_ += '<' + utf8(element->getTagName());
                const xercesc::DOMNamedNodeMap* attributes = element->getAttributes();
                for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                    const xercesc::DOMNode* attribute = attributes->item(i);
                    const std::string name = utf8(attribute->getNodeName());
                    out_ += ' ' + name + "=\"";
                    if (isSecretName(localPart(name))) {
                        out_ += Dispatch::kRedacted;
                        redacted_ = true;
                    } else {
                        out_ += OsUtil::xmlEscaped(utf8(attribute->getNodeValue()), true);
                    }
                    out_ += '"';
                }
                if (!secretScope_ && holdsSecret(element)) secretScope_ = node;
                if (!node->hasChildNodes()) {
                    out_ += "/>";
                    if (secretScope_ == node) secretScope_ = nullptr;
                    return false;
                }
                out_ += '>';
                return true;
            }
            case xercesc::DOMNode::TEXT_NODE:
                out_ += OsUtil::xmlEscaped(value(node->getNodeValue()));
                return false;
            case xercesc::DOMNode::CDATA_SECTION_NODE:
                out_ += "<![CDATA[" + value(node->getNodeValue()) + "]]>";
                return false;
            case xercesc::DOMNode::COMMENT_NODE:
                out_ += "<!--" + value(node->getNodeValue()) + "-->";
                return false;
            case xercesc::DOMNode::PROCESSING_INSTRUCTION_NODE: {
                out_ += "<?" + utf8(node->getNodeName());
                const std::string data = value(node->getNodeValue());
                if (!data.empty()) out_ += ' ' + data;
                out_ += "?>";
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
        out_ += "</" + utf8(static_cast<const xercesc::DOMElement*>(node)->getTagName()) + '>';
        if (secretScope_ == node) secretScope_ = nullptr;
    }

    std::string out_;
    bool redacted_ = false;
    const xercesc::DOMNode* secretScope_ = nullptr;  // the outermost secret element open
};

// Reads the body as the request's own parse does: the reader of a caller's XML, validity errors
// ignored. False when it is no well-formed document.
bool readXml(const std::string& body, std::string& dumped) {
    postXmlErrHandler errors;
    Xml::OutsideDomParser parser(Xml::OutsideSource::kCaller);
    parser.setErrorHandler(&errors);
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
    parser.setDoNamespaces(true);
    try {
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(body.data()),
                                          body.size(), Dispatch::kRequestSourceName, false);
        parser.parse(source);
    } catch (...) {
        return false;
    }
    const xercesc::DOMDocument* doc = parser.getDocument();
    if (!doc || !doc->getDocumentElement()) return false;
    bool redacted = false;
    RedactingWriter writer;
    std::string text = writer.write(doc, redacted);
    // Nothing secret read: the body stands as it came.
    dumped = redacted ? std::move(text) : body;
    return true;
}

// The text cut to the bound (never inside a UTF-8 sequence) with the count of bytes left out.
std::string bounded(std::string text) {
    if (text.size() <= kBodyBound) return text;
    std::size_t keep = kBodyBound;
    while (keep > kBodyBound - 3 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    const std::size_t left = text.size() - keep;
    text.resize(keep);
    text += "\r\n[" + std::to_string(left) + " more bytes left out]";
    return text;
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

std::string bodyText(const std::string& body, const std::string& contentType) {
    bool restNamesSecret = false;
    if (isMediaType(contentType, Dispatch::kFormContentType)) {
        // Read as a form whatever its shape; one the form reader may not read as a browser's
        // form keeps its text only when no other pair names a secret.
        const bool shaped = formShaped(body);
        std::string form = redactForm(body, !shaped, restNamesSecret);
        if (restNamesSecret) return leftOut(body.size());
        return bounded(std::move(form));
    }
    std::string dumped;
    if (readXml(body, dumped)) return bounded(std::move(dumped));
    if (formShaped(body)) return bounded(redactForm(body, false, restNamesSecret));
    if (namesSecret(body)) return leftOut(body.size());
    return bounded(body);
}

}  // namespace RequestDump
