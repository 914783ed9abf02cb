// Documents that try to get past the limits of the reader of XML from outside: the same deep
// body in every encoding and declaration form the parser accepts, and shapes whose cost grows
// faster than their size. Shared by the reader's own tests, the end-to-end tests and the fuzz
// target's seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>

namespace testsupport {
namespace outsidexml {

inline std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// depth nested <a> elements around inner.
inline std::string nested(std::size_t depth, const std::string& inner = "") {
    return repeat("<a>", depth) + inner + repeat("</a>", depth);
}

// depth nested <a> elements, each opening with the siblings text.
inline std::string nestedWith(std::size_t depth, const std::string& siblings) {
    return repeat("<a>" + siblings, depth) + repeat("</a>", depth);
}

// One element with count attributes.
inline std::string withAttributes(std::size_t count) {
    std::string text = "<r";
    for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "='1'";
    return text + "/>";
}

// ASCII text as UTF-16 or UCS-4 (width 2 or 4), with or without a byte order mark.
inline std::string wide(const std::string& ascii, std::size_t width, bool bigEndian, bool mark) {
    std::string out;
    out.reserve((ascii.size() + 1) * width);
    auto put = [&](std::uint32_t unit) {
        for (std::size_t k = 0; k < width; ++k)
            out += static_cast<char>(unit >> (8 * (bigEndian ? width - 1 - k : k)));
    };
    if (mark) put(0xFEFF);
    for (unsigned char c : ascii) put(c);
    return out;
}

// Printable ASCII and line feeds in code page 037 (EBCDIC).
inline std::string ebcdic(const std::string& ascii) {
    static const unsigned char printable[] = {
        0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60,
        0x4B, 0x61, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E,
        0x4C, 0x7E, 0x6E, 0x6F, 0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
        0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6,
        0xE7, 0xE8, 0xE9, 0xBA, 0xE0, 0xBB, 0xB0, 0x6D, 0x79, 0x81, 0x82, 0x83, 0x84, 0x85,
        0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0xA2,
        0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1};
    std::string out;
    out.reserve(ascii.size());
    for (char c : ascii) {
        if (c == '\n')
            out += '\x25';
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(printable[c - 0x20]);
        else
            std::abort();  // a fixture with a character the table does not hold
    }
    return out;
}

// ASCII in UTF-7 with every '<' and '>' in its encoded form.
inline std::string utf7(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        if (c == '<')
            out += "+ADw-";
        else if (c == '>')
            out += "+AD4-";
        else
            out += c;
    }
    return out;
}

// One way of writing a document's bytes: the declaration, the encoding and what comes first.
struct Disguise {
    const char* name;
    std::function<std::string(const std::string&)> wrap;
    bool readable = true;  // false: the parser refuses the form itself, whatever the depth
};

inline std::vector<Disguise> disguises() {
    const std::string pad(5000, ' ');
    return {
        {"plain", [](const std::string& d) { return d; }},
        {"UTF-8 declaration",
         [](const std::string& d) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + d; }},
        {"processing instruction named like a declaration",
         [](const std::string& d) { return "<?xmlx encoding=\"UTF-16\"?>" + d; }},
        {"UTF-16LE with mark", [](const std::string& d) { return wide(d, 2, false, true); }},
        {"UTF-16BE with mark", [](const std::string& d) { return wide(d, 2, true, true); }},
        {"UTF-16 mark, declaration naming a single-byte encoding",
         [](const std::string& d) {
             return wide("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + d, 2, false, true);
         },
         false},
        {"UTF-16 without mark declaring UTF-8",
         [](const std::string& d) {
             return wide("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + d, 2, true, false);
         },
         false},
        {"UCS-4 declared",
         [](const std::string& d) {
             return wide("<?xml version=\"1.0\" encoding=\"UCS-4\"?>" + d, 4, true, false);
         }},
        {"EBCDIC declaration padded past 4 KB",
         [pad](const std::string& d) {
             return ebcdic("<?xml version=\"1.0\"" + pad + "encoding=\"IBM037\"?>" + d);
         }},
        {"ISO-8859-1 declaration padded past 4 KB",
         [pad](const std::string& d) {
             return "<?xml version=\"1.0\"" + pad + "encoding=\"ISO-8859-1\"?>" + d;
         }},
        {"Windows-1252 declared",
         [](const std::string& d) {
             return "<?xml version='1.0' encoding='windows-1252'?>\n" + d;
         }},
    };
}

struct Hostile {
    const char* name;
    std::string bytes;
};

// Shapes whose cost would grow faster than their size, made of n units (levels, attributes);
// each must be refused, with work that grows with n no faster than n.
struct HostileShape {
    const char* name;
    std::function<std::string(std::size_t n)> make;
};

inline std::vector<HostileShape> hostileShapes() {
    std::string parameterChain = "<!DOCTYPE r [<!ENTITY % p0 \"x\">";
    for (int i = 1; i <= 8; ++i)
        parameterChain += "<!ENTITY % p" + std::to_string(i) + " \"" +
                          repeat("%p" + std::to_string(i - 1) + ";", 30) + "\">";
    parameterChain += "%p8;]><r/>";
    std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 10; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" +
                  repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
    laughs += "]><r>&l10;</r>";
    return {
        {"levels", [](std::size_t n) { return nested(n); }},
        {"levels in UTF-16", [](std::size_t n) { return wide(nested(n), 2, false, true); }},
        {"parameter entity chain", [parameterChain](std::size_t) { return parameterChain; }},
        {"entity chain", [laughs](std::size_t) { return laughs; }},
        {"attributes", [](std::size_t n) { return withAttributes(n * 2 / 5); }},
        {"empty-element levels", [](std::size_t n) { return nestedWith(n, "<e/>"); }},
    };
}

// The hostile shapes at 200,000 units (80,000 attributes).
inline std::vector<Hostile> hostileDocuments() {
    std::vector<Hostile> docs;
    for (const HostileShape& h : hostileShapes()) docs.push_back({h.name, h.make(200000)});
    return docs;
}

// Documents of about a chosen size that only a peer may send (they need an internal subset): what
// their declarations make the parser produce must grow with their size, not faster.
struct PeerShape {
    const char* name;
    std::function<std::string(std::size_t bytes)> make;
};

inline std::vector<PeerShape> peerShapes() {
    // A subset of declarations, then a root holding `uses` times `use`; the declarations take
    // what the uses leave of the size.
    auto declaredAndUsed = [](std::function<std::string(std::size_t)> decl, std::string use,
                              std::size_t uses) {
        return [decl, use, uses](std::size_t bytes) {
            const std::size_t body = use.size() * uses + 40;
            const std::string subset = decl(bytes > body ? bytes - body : 1);
            return "<!DOCTYPE r [" + subset + "]><r>" + repeat(use, uses) + "</r>";
        };
    };
    auto many = [](const std::string& prefix, const std::string& suffix) {
        return [prefix, suffix](std::size_t bytes) {
            std::string subset;
            for (std::size_t i = 0; subset.size() < bytes; ++i)
                subset += prefix + std::to_string(i) + suffix;
            return "<!DOCTYPE r [" + subset + "]><r/>";
        };
    };
    auto value = [](std::size_t bytes) { return std::string(bytes > 20 ? bytes - 20 : 1, 'v'); };
    return {
        {"one large entity used in text",
         declaredAndUsed([value](std::size_t n) { return "<!ENTITY e \"" + value(n) + "\">"; },
                         "&e;", 999)},
        {"one large entity used in an attribute value",
         [value](std::size_t bytes) {
             return "<!DOCTYPE r [<!ENTITY e \"" + value(bytes > 4000 ? bytes - 4000 : 1) +
                    "\">]><r a=\"" + repeat("&e;", 999) + "\"/>";
         }},
        {"a small entity used many times",
         [](std::size_t bytes) {
             return "<!DOCTYPE r [<!ENTITY e \"x\">]><r>" + repeat("&e;", bytes / 3) + "</r>";
         }},
        {"a long default attribute on every element",
         [](std::size_t bytes) {
             const std::size_t half = bytes / 2;
             return "<!DOCTYPE r [<!ATTLIST e a CDATA \"" + std::string(half, 'd') + "\">]><r>" +
                    repeat("<e/>", half / 4) + "</r>";
         }},
        {"many entity declarations", many("<!ENTITY e", " \"x\">")},
        {"many element declarations", many("<!ELEMENT e", " ANY>")},
        {"many attribute declarations", many("<!ATTLIST r a", " CDATA #IMPLIED>")},
        {"many notation declarations", many("<!NOTATION n", " SYSTEM \"n\">")},
    };
}

// The depth of the tree the parser built, counted on its own: the document element is level 1;
// each element or entity reference below adds one.
inline int treeDepth(const xercesc::DOMDocument* doc) {
    const xercesc::DOMElement* root = doc ? doc->getDocumentElement() : nullptr;
    if (!root) return 0;
    int deepest = 0;
    std::vector<std::pair<const xercesc::DOMNode*, int>> stack{{root, 1}};
    while (!stack.empty()) {
        auto [node, level] = stack.back();
        stack.pop_back();
        if (level > deepest) deepest = level;
        for (const xercesc::DOMNode* c = node->getFirstChild(); c; c = c->getNextSibling()) {
            const auto type = c->getNodeType();
            if (type == xercesc::DOMNode::ELEMENT_NODE ||
                type == xercesc::DOMNode::ENTITY_REFERENCE_NODE)
                stack.push_back({c, level + 1});
        }
    }
    return deepest;
}

}  // namespace outsidexml
}  // namespace testsupport
