/*
 * Serialises a DOM tree to a stream through a Xerces XMLFormatter, looks elements up by
 * slash-separated paths, and saves a document by replacing its file. Write builds formatter_ and
 * encoding_ for one call only, and WriteNode recurses through the tree, writing each node with the
 * escaping its kind needs; every name and value passes through Clean first. The three lookups
 * share splitPath and follow the first matching element at each level. saveDocument serialises
 * into memory, writes a temporary file beside the target and renames it over the target last.
 */
#include "foundation/domwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <xercesc/util/XMLString.hpp>

#include "foundation/paths.h"
#include "foundation/xmlplatform.h"

using xercesc::DOMNode;
using xercesc::XMLFormatter;

namespace {

const int kMsgSerialisationFailed = 971;

bool isEmpty(const XMLCh* s) { return s == nullptr || *s == 0; }

// DOM text with every unpaired surrogate replaced by '?': the formatter loops forever on a high
// surrogate at the end of a piece, and no encoding can represent one anyway.
class Clean {
public:
    // text_ points at the caller's string, and fixed_ is copied only at the first unpaired
    // surrogate, so text without one costs no allocation; a Clean lives until the end of its
    // output statement, and so does the pointer it yields.
    explicit Clean(const XMLCh* s) : text_(s ? s : u"") {
        for (std::size_t i = 0; text_[i]; ++i) {
            const XMLCh c = text_[i];
            const bool high = c >= 0xD800 && c <= 0xDBFF;
            const bool low = c >= 0xDC00 && c <= 0xDFFF;
            // Reading text_[i + 1] stays in range: at the last character it is the terminator,
            // which is no low surrogate, so a high surrogate ending the text, as in "A" then
            // 0xD800, becomes "A?".
            const bool pairedHigh = high && text_[i + 1] >= 0xDC00 && text_[i + 1] <= 0xDFFF;
            if (pairedHigh) {
                ++i;
            } else if (high || low) {
                if (fixed_.empty()) fixed_.assign(text_);
                fixed_[i] = u'?';
            }
        }
    }
    operator const XMLCh*() const { return fixed_.empty() ? text_ : fixed_.c_str(); }

private:
    const XMLCh* text_;
    std::u16string fixed_;
};

}  // namespace

DOMPrintFormatTarget::DOMPrintFormatTarget() : stream_(&std::cout) {}

DOMPrintFormatTarget::DOMPrintFormatTarget(std::ostream* stream) : stream_(stream) {}

void DOMPrintFormatTarget::writeChars(const XMLByte* const toWrite, const XMLSize_t count,
                                      xercesc::XMLFormatter* const) {
    stream_->write(reinterpret_cast<const char*>(toWrite), static_cast<std::streamsize>(count));
}

DomWriter::DomWriter() : out_(&std::cout) {}

DomWriter::DomWriter(std::ostream* out) : out_(out) {}

DomWriter::~DomWriter() = default;

bool DomWriter::Write(xercesc::DOMDocument* doc, const XMLCh* encoding) {
    if (!doc || !out_) {
        errorText_ = "no document or no stream to write to";
        return false;
    }
    DOMPrintFormatTarget target(out_);
    // The document's declared encoding wins, then the argument, then UTF-8: a document declaring
    // ISO-8859-1 saved with "UTF-8" is written in ISO-8859-1.
    const XMLCh* chosen = isEmpty(encoding) ? u"UTF-8" : encoding;
    const XMLCh* declared = doc->getXmlEncoding();
    if (!isEmpty(declared)) chosen = declared;

    XMLSize_t len = xercesc::XMLString::stringLen(chosen);
    // The name is copied into encoding_, which is released only after the formatter.
    encoding_.reset(new XMLCh[len + 1]);
    std::copy(chosen, chosen + len + 1, encoding_.get());

    bool ok = true;
    try {
        formatter_ = std::make_unique<XMLFormatter>(
            encoding_.get(), u"1.0", &target, XMLFormatter::NoEscapes, XMLFormatter::UnRep_CharRef);
        WriteNode(doc);
    } catch (const xercesc::XMLException& e) {
        errorText_ = uString(e.getMessage());
        ok = false;
    } catch (...) {
        formatter_.reset();
        encoding_.reset();
        throw;
    }
    formatter_.reset();
    encoding_.reset();
    return ok;
}

void DomWriter::WriteNode(const DOMNode* node) {
    XMLFormatter& f = *formatter_;
    const XMLCh* name = node->getNodeName();
    const XMLCh* value = node->getNodeValue();
    switch (node->getNodeType()) {
        case DOMNode::DOCUMENT_NODE:
            for (const DOMNode* c = node->getFirstChild(); c; c = c->getNextSibling()) WriteNode(c);
            break;
        case DOMNode::ELEMENT_NODE: {
            // Names go out unescaped; each piece sets its own mode, and attribute values use
            // AttrEscapes.
            f << XMLFormatter::NoEscapes << u"<" << Clean(name);
            if (const xercesc::DOMNamedNodeMap* attrs = node->getAttributes()) {
                for (XMLSize_t i = 0; i < attrs->getLength(); ++i) {
                    const DOMNode* a = attrs->item(i);
                    f << XMLFormatter::NoEscapes << u" " << Clean(a->getNodeName()) << u"=\"";
                    f << XMLFormatter::AttrEscapes << Clean(a->getNodeValue());
                    f << XMLFormatter::NoEscapes << u"\"";
                }
            }
            // Any child node, a comment included, gives an open and a close tag; with none the
            // element is written as "<name/>".
            if (node->getFirstChild()) {
                f << XMLFormatter::NoEscapes << u">";
                for (const DOMNode* c = node->getFirstChild(); c; c = c->getNextSibling()) {
                    WriteNode(c);
                }
                f << XMLFormatter::NoEscapes << u"</" << Clean(name) << u">";
            } else {
                f << XMLFormatter::NoEscapes << u"/>";
            }
            break;
        }
        case DOMNode::TEXT_NODE:
            f << XMLFormatter::CharEscapes << Clean(value);
            break;
        case DOMNode::CDATA_SECTION_NODE:
            f << XMLFormatter::NoEscapes << u"<![CDATA[" << Clean(value) << u"]]>";
            break;
        case DOMNode::ENTITY_REFERENCE_NODE:
            // Only the reference is written, not the nodes it contains.
            f << XMLFormatter::NoEscapes << u"&" << Clean(name) << u";";
            break;
        case DOMNode::PROCESSING_INSTRUCTION_NODE:
            f << XMLFormatter::NoEscapes << u"<?" << Clean(name);
            if (!isEmpty(value)) f << u" " << Clean(value);
            f << u"?>";
            break;
        case DOMNode::COMMENT_NODE:
            f << XMLFormatter::NoEscapes << u"<!--" << Clean(value) << u"-->";
            break;
        case DOMNode::DOCUMENT_TYPE_NODE: {
            auto* type = static_cast<const xercesc::DOMDocumentType*>(node);
            const XMLCh* publicId = type->getPublicId();
            const XMLCh* systemId = type->getSystemId();
            const XMLCh* subset = type->getInternalSubset();
            f << XMLFormatter::NoEscapes << u"<!DOCTYPE " << Clean(name);
            // A public id brings the system id after it without a keyword; SYSTEM is written only
            // when there is no public id.
            if (!isEmpty(publicId)) {
                f << u" PUBLIC \"" << Clean(publicId) << u"\"";
                if (!isEmpty(systemId)) f << u" \"" << Clean(systemId) << u"\"";
            } else if (!isEmpty(systemId)) {
                f << u" SYSTEM \"" << Clean(systemId) << u"\"";
            }
            if (!isEmpty(subset)) f << u"[" << Clean(subset) << u"]";
            f << u">";
            break;
        }
        default:  // attributes, fragments, notations, entities
            break;
    }
}

namespace {

// The components of a lookup path; see findNode.
std::vector<uString> splitPath(const uString& path) {
    // One leading slash is dropped and each piece between slashes is kept, empty ones too:
    // "/a//b/" gives "a", "", "b", while "" and "/" give none.
    std::vector<uString> parts;
    std::string p = path.str();
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = p.find('/', start);
        if (slash == std::string::npos) {
            if (start < p.size()) parts.emplace_back(p.substr(start));
            break;
        }
        parts.emplace_back(p.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool nameMatches(const DOMNode* node, const uString& name) {
    // Only elements match, on their full node name, prefix included.
    return node->getNodeType() == DOMNode::ELEMENT_NODE && uString(node->getNodeName()) == name;
}

// The node itself or its first following sibling element with the name.
xercesc::DOMElement* matchFrom(DOMNode* node, const uString& name) {
    for (; node; node = node->getNextSibling()) {
        if (nameMatches(node, name)) return static_cast<xercesc::DOMElement*>(node);
    }
    return nullptr;
}

DOMNode* firstElementChild(DOMNode* node) {
    for (DOMNode* c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (c->getNodeType() == DOMNode::ELEMENT_NODE) return c;
    }
    return nullptr;
}

}  // namespace

xercesc::DOMElement* findNode(xercesc::DOMDocument* doc, const uString& path) {
    std::vector<uString> parts = splitPath(path);
    if (!doc || parts.empty()) return nullptr;
    DOMNode* current = doc->getDocumentElement();
    // parts[i] stays in range because the loop returns once the last part is matched. At each
    // level only the first matching sibling is followed: with two b children of a and a c only
    // under the second, "a/b/c" gives null.
    for (std::size_t i = 0; current; ++i) {
        xercesc::DOMElement* match = matchFrom(current, parts[i]);
        if (!match || i + 1 == parts.size()) return match;
        current = firstElementChild(match);
    }
    return nullptr;
}

std::vector<xercesc::DOMElement*> findNodes(xercesc::DOMDocument* doc, const uString& path) {
    std::vector<xercesc::DOMElement*> found;
    std::vector<uString> parts = splitPath(path);
    if (!doc || parts.empty() || !doc->getDocumentElement()) return found;
    if (parts.size() == 1) {
        if (xercesc::DOMElement* root = matchFrom(doc->getDocumentElement(), parts[0])) {
            if (root == doc->getDocumentElement()) found.push_back(root);
        }
        return found;
    }
    DOMNode* current = doc->getDocumentElement();
    DOMNode* parent = nullptr;
    // Follows the first match through all but the last part; parent ends as the last element
    // matched.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        xercesc::DOMElement* match = matchFrom(current, parts[i]);
        if (!match) return found;
        parent = match;
        current = firstElementChild(match);
        if (!current) break;
    }
    const uString& last = parts.back();
    // From parent and each sibling after it, the first child named by the last part is collected,
    // at most one per sibling: for <r><s><k/></s><s><k/><k/></s></r>, "r/s/k" gives two elements.
    for (DOMNode* n = parent; n; n = n->getNextSibling()) {
        for (DOMNode* c = n->getFirstChild(); c; c = c->getNextSibling()) {
            if (nameMatches(c, last)) {
                found.push_back(static_cast<xercesc::DOMElement*>(c));
                break;
            }
        }
    }
    return found;
}

xercesc::DOMElement* findNodeWithText(xercesc::DOMDocument* doc, const uString& path,
                                      const uString& value) {
    // Only the first text child of each element is compared, exactly; an element without a text
    // child is passed over.
    for (xercesc::DOMElement* e : findNodes(doc, path)) {
        for (DOMNode* c = e->getFirstChild(); c; c = c->getNextSibling()) {
            if (c->getNodeType() != DOMNode::TEXT_NODE) continue;
            if (uString(c->getNodeValue()) == value) return e;
            break;
        }
    }
    return nullptr;
}

namespace {

// Loops because write may take only part of the data; an interrupted call is retried and any other
// error gives false.
bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool saveDocument(const uString& path, xercesc::DOMDocument* doc) {
    if (!doc) return false;
    std::string target = path.str();
    std::string temp;
    int fd = OsUtil::createTempBeside(target, temp);
    if (fd < 0) return false;

    std::ostringstream text;
    DomWriter writer(&text);
    // The whole text is built in memory first, so a serialisation error writes nothing to the
    // file.
    bool ok = writer.Write(doc, u"UTF-8");
    if (!ok) Xml::reportToLog(kMsgSerialisationFailed, writer.GetErrorText());

    // A replaced file keeps its permissions; a new one keeps mkstemp's owner-only mode.
    struct stat old;
    // Only the permission bits of the file being replaced are copied.
    if (ok && ::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    ok = ok && writeAll(fd, text.str()) && ::fsync(fd) == 0;
    // close runs even after an earlier failure, being left of the &&, so the descriptor is always
    // released.
    ok = (::close(fd) == 0) && ok;
    // The rename comes last, after fsync: until then the target is untouched, and on POSIX the
    // rename replaces it in one step.
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    // After a successful rename the temporary name no longer exists, so it is removed only on
    // failure.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}
