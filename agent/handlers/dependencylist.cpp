/*
 * Turns rpm's trial-install messages and the repository's XML dependency answer into marked
 * entries of a caller-owned selection list, then writes that list back out as the selection XML
 * document. Each entry starts with a package key. It then gets either a three-character marker
 * ("#0#", "#2#", "#3#") that settles it, or ";"-separated dependent keys that readDependencyList
 * appends. selectionDocument splits the entries again with splitList and turns each one into a
 * `selected` element. The list is the only data the functions share, and they keep no state of
 * their own.
 */
#include "agent/handlers/dependencylist.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>

#include "foundation/domwalk.h"
#include "foundation/outsidexml.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"

namespace DepList {

namespace {

constexpr char kNeededBy[] = "is needed by";
constexpr std::size_t kNeededByLength = 13;  // "is needed by" and the blank after it
constexpr char kConflictsWith[] = "conflicts with";
constexpr char kAlreadyInstalled[] = "is already installed";
constexpr char kIsNewerThan[] = "is newer than";
constexpr char kNewerThan[] = "newer than";
constexpr std::size_t kNewerThanLength = 11;  // "newer than" and the blank after it

// The repository's dependency list.
constexpr char16_t kSelected[] = u"selected";
constexpr char16_t kDependent[] = u"dependent";
constexpr char16_t kDependencyAttr[] = u"dependency";
constexpr char16_t kKeyAttr[] = u"key";
// The system id handed to the parser with the answer's text.
constexpr char kAnswerId[] = "dependency list";

// Written first in every selection document, ahead of the "<xml>" root.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The first n characters, none when n is negative.
std::string head(const std::string& text, std::size_t at, std::size_t drop) {
    // For example, head("foo >= 1.2", 4, 1) is "foo", the text before the blank that precedes the
    // operator; head(t, 0, 1) is "".
    return at >= drop ? text.substr(0, at - drop) : std::string();
}

// The selection document's attribute values have always kept '>' as it is.
std::string escapeAttribute(const std::string& value) {
    constexpr OsUtil::XmlForm kSelectionAttribute{false, true, false, false};
    return OsUtil::xmlEscaped(value, kSelectionAttribute);
}

// The descendants of `parent` (the element itself included) whose name, without a prefix, is
// `name`, in document order.
std::vector<const xercesc::DOMElement*> elementsNamed(const xercesc::DOMElement* parent,
                                                      const char16_t* name) {
    std::vector<const xercesc::DOMElement*> out;
    const std::u16string wanted(name);
    const auto matches = [&](const xercesc::DOMElement* e) {
        std::u16string tag(e->getTagName());
        // Only the part after the last colon is compared, so "dl:selected" and "selected" both
        // match.
        const std::size_t colon = tag.rfind(u':');
        if (colon != std::u16string::npos) tag = tag.substr(colon + 1);
        return tag == wanted;
    };
    // The parent is tested before the walk below it so that it comes first, keeping document
    // order.
    if (matches(parent)) out.push_back(parent);
    Xml::forEachElementBelow(parent, [&](const xercesc::DOMElement* e) {
        if (matches(e)) out.push_back(e);
        return true;
    });
    return out;
}

std::string attributeText(const xercesc::DOMElement* element, const char16_t* name) {
    // A missing attribute reads as "", the same as an empty one; readDependencyList uses
    // hasAttribute where the two must differ.
    return Xml::fromXmlCh(element->getAttribute(name)).str();
}

}  // namespace

std::vector<std::string> splitList(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    std::string rest = text;
    // The loop ends once the rest is empty, so "a;b;" gives "a","b", ";a" gives "","a", and ""
    // gives no pieces; an empty delimiter gives the whole text as one piece.
    while (!rest.empty()) {
        const std::size_t at = delimiter.empty() ? std::string::npos : rest.find(delimiter);
        if (at == std::string::npos) {
            pieces.push_back(rest);
            break;
        }
        pieces.push_back(rest.substr(0, at));
        rest = rest.substr(at + 1);
    }
    return pieces;
}

bool isSettled(const std::string& entry) {
    return contains(entry, kMarkUnmet) || contains(entry, kMarkConflict) ||
           contains(entry, kMarkInstalled);
}

bool appendToFirstHolder(std::vector<std::string>& selection, const std::string& key,
                         const std::string& text) {
    for (std::string& entry : selection) {
        // The key is matched anywhere in the entry, so key "foo" also matches an earlier entry
        // "foobar"; only the first match in list order changes.
        if (entry.find(key) != std::string::npos) {
            entry += text;
            return true;
        }
    }
    return false;
}

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name[0] == '-') return false;
    // Bytes are read unsigned, so UTF-8 bytes of 0x80 and above pass; "-x", "a/b" and a name with
    // a tab fail.
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string percentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The unreserved characters of RFC 3986 pass through unchanged.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // A blank (0x20) becomes "%20": 0x20 >> 4 is 2 and 0x20 & 15 is 0.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

RpmLine readRpmLine(const std::string& rawLine) {
    RpmLine r;
    // The tabs are dropped first so that every search below sees blanks only, and `line` keeps
    // this cleaned text.
    for (char c : rawLine)
        if (c != '\t') r.line += c;
    const std::string& line = r.line;

    // For example, "foo >= 1.2 is needed by bar-1.0" gives n = 11 and requirement "foo >= 1.2",
    // and the description starts at 11 + 13, giving "bar-1.0".
    const std::size_t n = line.find(kNeededBy);
    if (n != std::string::npos) {
        r.kind = RpmLine::kRequirement;
        const std::string requirement = head(line, n, 1);
        Requirement& q = r.requirement;
        q.description = n + kNeededByLength <= line.size() ? line.substr(n + kNeededByLength) : "";
        // The two-character operators are tried before ">" and "<", so ">= 1.2" gives "GTE" with
        // name "foo" and version ">= 1.2" instead of being read as "GT".
        static const char* const kOperators[][2] = {
            {"<=", "LTE"}, {">=", "GTE"}, {">", "GT"}, {"<", "LT"}, {"=", "EQ"}};
        for (const auto& op : kOperators) {
            const std::size_t p = requirement.find(op[0]);
            if (p == std::string::npos) continue;
            q.name = head(requirement, p, 1);
            q.condition = op[1];
            q.version = requirement.substr(p);
            return r;
        }
        // A requirement with no operator, such as "libx is needed by y", gets "*" as both its
        // condition and its version.
        q.name = requirement;
        q.condition = "*";
        q.version = "*";
        return r;
    }
    if (contains(line, kConflictsWith)) {
        r.kind = RpmLine::kConflict;
        // The key is the last blank-separated word, so "a conflicts with b-2.0" gives "b-2.0".
        const std::size_t blank = line.rfind(' ');
        r.key = blank == std::string::npos ? line : line.substr(blank + 1);
        return r;
    }
    const std::size_t a = line.find(kAlreadyInstalled);
    if (a != std::string::npos) {
        if (!contains(line, kIsNewerThan)) {
            // For "package foo-1.0 is already installed", s is "package foo-1.0" and the key is
            // the text after its first blank, "foo-1.0".
            const std::string s = head(line, a, 1);
            const std::size_t blank = s.find(' ');
            r.key = blank == std::string::npos ? s : s.substr(blank + 1);
            r.kind = RpmLine::kInstalled;
            return r;
        }
        // For "package foo-2.0 (which is newer than foo-1.0) is already installed", the text is
        // cut at the ")" and the key is what follows "newer than ", here "foo-1.0"; without a ")"
        // or "newer than" the line stays kOther.
        const std::size_t close = line.find(')');
        if (close == std::string::npos) return r;
        const std::string s = line.substr(0, close);
        const std::size_t m = s.find(kNewerThan);
        if (m == std::string::npos) return r;
        r.key = m + kNewerThanLength <= s.size() ? s.substr(m + kNewerThanLength) : "";
        r.kind = RpmLine::kInstalled;
    }
    return r;
}

std::string readDependencyList(const std::string& text, std::vector<std::string>& selection) {
    std::string deps;
    // An empty text returns "" and leaves the selection untouched.
    if (text.empty()) return deps;
    // The scope is declared before the document, so it is destroyed after it and Xerces stays
    // started while the DOM below is read.
    Xml::XercesScope xerces;
    Xml::OutsideReading reading;
    reading.systemId = kAnswerId;
    const Xml::OutsideDocument doc = Xml::readOutsideXml(text, Xml::OutsideSource::kPeer, reading);
    if (!doc) return deps;

    // Nested `selected` elements are found as well, because the search covers all descendants of
    // the root.
    for (const xercesc::DOMElement* element : elementsNamed(doc.root(), kSelected)) {
        const std::string key = attributeText(element, kKeyAttr);
        // Without hasAttribute, a missing `dependency` would read as "" and fall through both
        // tests anyway; elements with no key are skipped.
        if (key.empty() || !element->hasAttribute(kDependencyAttr)) continue;
        const std::string value = attributeText(element, kDependencyAttr);
        // The value "0" is tested first, so a value holding both digits, such as "10", counts as
        // unmet.
        if (contains(value, "0")) {
            appendToFirstHolder(selection, key, kMarkUnmet);
        } else if (contains(value, "1")) {
            std::string acc;
            for (const xercesc::DOMElement* dependent : elementsNamed(element, kDependent)) {
                const std::string name = attributeText(dependent, kKeyAttr);
                if (name.empty()) continue;
                acc += name + ";";
                deps += name + ",";
            }
            // Dependents "a" and "b" turn entry "foo" into "foo;a;b;", which selectionDocument
            // splits into "foo", "a", "b"; deps gains "a,b,".
            if (!acc.empty()) appendToFirstHolder(selection, key, ";" + acc);
        }
    }
    return deps;
}

std::string selectionDocument(const std::vector<std::string>& selection,
                              const std::vector<std::string>& inventoryLines) {
    std::string out = std::string(kDeclaration) + "<xml>";
    for (const std::string& entry : selection) {
        const std::vector<std::string> pieces = splitList(entry, ";");
        const std::string first = pieces.empty() ? std::string() : pieces[0];
        // An unmet entry writes only its first piece as the key; "foo#0#" loses its last three
        // characters, the marker, and becomes "foo".
        if (contains(entry, kMarkUnmet)) {
            std::string key = first;
            if (contains(key, kMarkUnmet)) key = head(key, key.size(), 3);
            out += "<selected dependency=\"0\" key=\"" + escapeAttribute(key) + "\"></selected>";
            continue;
        }
        const char* marker = contains(entry, kMarkConflict)    ? kMarkConflict
                             : contains(entry, kMarkInstalled) ? kMarkInstalled
                                                               : nullptr;
        if (marker) {
            // The key is the text before the marker and the tip is the text after its three
            // characters: "foo#2#bar" gives key "foo" and tip "bar".
            const std::size_t at = entry.find(marker);
            out += "<selected dependency=\"0\" key=\"" + escapeAttribute(entry.substr(0, at)) +
                   "\" tip=\"" + escapeAttribute(entry.substr(at + 3)) + "\"></selected>";
            continue;
        }
        out += "<selected dependency=\"1\" key=\"" + escapeAttribute(first) + "\">";
        // Empty pieces, such as those produced by ";;", add no `dependent` element.
        for (std::size_t i = 1; i < pieces.size(); ++i)
            if (!pieces[i].empty())
                out += "<dependent key=\"" + escapeAttribute(pieces[i]) + "\"></dependent>";
        out += "</selected>";
    }
    // The inventory lines are appended as given, with no escaping, between the last `selected`
    // element and "</xml>".
    for (const std::string& line : inventoryLines) out += line;
    out += "</xml>";
    return out;
}

}  // namespace DepList
