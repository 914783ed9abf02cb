#include "agent/core/requestxml.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "foundation/base64.h"
#include "foundation/domparserpool.h"
#include "foundation/outsidexml.h"

namespace RequestXml {
namespace {

// Request documents up to this size leave their parser to the next request.
constexpr std::size_t kReusedParserLimit = 64 * 1024;

// The request document is a caller's body, read by the reader of XML from outside.
std::unique_ptr<xercesc::SAXParser> makeDocumentParser() {
    auto parser = std::make_unique<Xml::OutsideSaxParser>(Xml::OutsideSource::kCaller);
    parser->setValidationScheme(xercesc::SAXParser::Val_Auto);
    parser->setDoNamespaces(false);
    return parser;
}

// Validity errors are ignored; a document that is not well-formed ends the reading.
class FatalOnly : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void resetErrors() override {}
};

// The base64 text of a name, value or block decoded as it arrives, kept as little as its decoding
// needs. base64Decode reads the text's UTF-8 form (each unit on its own, up to a NUL) in whole
// groups of four, as many as the form's length holds, and stops at the first character outside
// the alphabet: so only the run of alphabet characters the text starts with is decoded, and the
// rest only counted. Whole groups of the run are decoded a piece at a time as they come (each
// group decodes alone); the last piece waits for the length.
class Base64Text {
public:
    void assign(const XMLCh* chars, XMLSize_t length) {
        run_.clear();
        decoded_.clear();
        decodedGroups_ = 0;
        bytes_ = 0;
        inRun_ = true;
        ended_ = false;
        append(chars, length);
    }
    void append(const XMLCh* chars, XMLSize_t length) {
        static const Alphabet alphabet;
        for (XMLSize_t i = 0; i < length && !ended_; ++i) {
            const char16_t c = chars[i];
            if (c == 0) {
                ended_ = true;
                break;
            }
            bytes_ += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
            if (inRun_ && c < 0x80 && alphabet.holds[c]) {
                run_ += static_cast<char>(c);
                if (run_.size() == kPiece) decodePiece();
            } else {
                inRun_ = false;
            }
        }
    }
    bool empty() const { return bytes_ == 0; }

    // The decoded bytes; the text is spent.
    std::string decode() {
        // The groups read: every whole one within the form's length. A run shorter than them ends
        // in the first character outside the alphabet ("=" stands for it).
        const std::size_t read = bytes_ / 4 * 4 - decodedGroups_ * 4;
        if (run_.size() >= read) {
            run_.resize(read);
        } else {
            run_.append(4 - run_.size() % 4, '=');
        }
        decodePiece();
        return std::move(decoded_);
    }

private:
    // Characters of the run decoded at once: whole groups.
    static constexpr std::size_t kPiece = 64 * 1024;
    // The ASCII characters base64Decode reads, looked up once.
    struct Alphabet {
        bool holds[0x80];
        Alphabet() {
            for (unsigned c = 0; c < 0x80; ++c)
                holds[c] = base64Value(static_cast<unsigned char>(c)) >= 0;
        }
    };

    void decodePiece() {
        const byteBufSmartPtr_t bytes = base64Decode(run_.c_str());
        if (!bytes.isNull())
            decoded_.append(reinterpret_cast<const char*>(bytes.get()), bytes.size());
        decodedGroups_ += run_.size() / 4;
        run_.clear();
    }

    std::string run_;                // alphabet characters not decoded yet
    std::string decoded_;            // bytes of the groups decoded
    std::size_t decodedGroups_ = 0;  // groups of four characters decoded
    std::size_t bytes_ = 0;          // of the text's UTF-8 form up to a NUL
    bool inRun_ = true;              // no character outside the alphabet yet
    bool ended_ = false;             // a NUL was read
};

// Follows the parser's events the way a tree of the document would be built, keeping only what
// the request needs: for each "var" and "data" element below the root, its "name" attribute and
// the text of its first child node. A child is a text node (adjacent character data, ignorable
// white space included, joined until another node starts), a CDATA section, a comment, a
// processing instruction (its data), an element or an entity reference (no text).
class DocumentReader : public xercesc::XMLDocumentHandler {
public:
    struct Entry {
        bool isVar;
        Base64Text name;
        Base64Text value;
        bool ended = false;  // its element's end was read
    };
    std::vector<Entry> entries;  // in document order

    void resetDocument() override {
        entries.clear();
        open_.clear();
        inText_ = false;
        textEntry_ = kNone;
        withinElement_ = false;
    }
    void startDocument() override { open_.assign(1, Open{kNone, false}); }
    void endDocument() override {}
    void XMLDecl(const XMLCh*, const XMLCh*, const XMLCh*, const XMLCh*) override {}

    void startElement(const xercesc::XMLElementDecl& decl, const unsigned int, const XMLCh* const,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrs,
                      const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override {
        addChild(nullptr, 0);
        int entry = kNone;
        const XMLCh* name = decl.getFullName();
        const bool isVar = xercesc::XMLString::equals(name, u"var");
        if (!isRoot && (isVar || xercesc::XMLString::equals(name, u"data"))) {
            entry = static_cast<int>(entries.size());
            entries.push_back(Entry{isVar, {}, {}, false});
            if (isVar) {
                for (XMLSize_t i = 0; i < attrCount; ++i) {
                    const xercesc::XMLAttr* attr = attrs.elementAt(i);
                    if (xercesc::XMLString::equals(attr->getName(), u"name")) {
                        const XMLCh* value = attr->getValue();
                        entries.back().name.assign(value, xercesc::XMLString::stringLen(value));
                        break;
                    }
                }
            }
        }
        open_.push_back(Open{entry, false});
        inText_ = false;
        withinElement_ = true;
        if (isEmpty) closeElement();
    }
    void endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool,
                    const XMLCh* const) override {
        closeElement();
    }

    void docCharacters(const XMLCh* const chars, const XMLSize_t length,
                       const bool cdataSection) override {
        if (!withinElement_) return;
        if (cdataSection) {
            addChild(chars, length);
            inText_ = false;
        } else {
            text(chars, length);
        }
    }
    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length,
                             const bool) override {
        if (withinElement_) text(chars, length);
    }
    void docComment(const XMLCh* const comment) override {
        addChild(comment, xercesc::XMLString::stringLen(comment));
        inText_ = false;
    }
    void docPI(const XMLCh* const, const XMLCh* const data) override {
        addChild(data, xercesc::XMLString::stringLen(data));
        inText_ = false;
    }
    void startEntityReference(const xercesc::XMLEntityDecl&) override {
        addChild(nullptr, 0);
        open_.push_back(Open{kNone, false});
        inText_ = false;
    }
    void endEntityReference(const xercesc::XMLEntityDecl&) override {
        if (open_.size() > 1) open_.pop_back();
        inText_ = false;
    }

private:
    static constexpr int kNone = -1;
    // An open element or entity reference (the document first): the entry it fills, if any,
    // and whether it has a child yet.
    struct Open {
        int entry;
        bool hasChild;
    };

    // A new child node of the innermost open node, with its text (null for none); the entry
    // whose value it became, or kNone.
    int addChild(const XMLCh* chars, XMLSize_t length) {
        Open& parent = open_.back();
        if (parent.hasChild) return kNone;
        parent.hasChild = true;
        if (parent.entry == kNone) return kNone;
        if (chars) entries[parent.entry].value.assign(chars, length);
        return parent.entry;
    }
    void text(const XMLCh* chars, XMLSize_t length) {
        if (inText_) {
            if (textEntry_ != kNone) entries[textEntry_].value.append(chars, length);
            return;
        }
        textEntry_ = addChild(chars, length);
        inText_ = true;
    }
    void closeElement() {
        if (open_.size() > 1) {
            if (open_.back().entry != kNone) entries[open_.back().entry].ended = true;
            open_.pop_back();
        }
        inText_ = false;
        if (open_.size() == 1) withinElement_ = false;
    }

    std::vector<Open> open_;
    bool inText_ = false;  // the last node started is a text node, still growing
    int textEntry_ = kNone;
    bool withinElement_ = false;
};

// Parses text into reader with a lent parser, which serves the next request when the text was
// small and well-formed. Throws what the parser throws.
void parseInto(std::string_view text, DocumentReader& reader) {
    Xml::LentSaxParser parser(&makeDocumentParser);
    // The request document is read before any rights are known: the parser holds no more than
    // a caller's body of its size may make it hold.
    Xml::budgetOf(*parser)->setLimit(Xml::callerBudget(text.size()));
    FatalOnly errors;
    parser->setErrorHandler(&errors);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                      "request");
    source.setCopyBufToStream(false);  // the document outlives the parse
    {
        const Xml::InstalledHandler installed(*parser, reader);
        parser->parse(source);
    }
    // A parser keeps buffers as large as the largest text it read: only small documents let it
    // serve the next request.
    if (text.size() <= kReusedParserLimit) parser.reusable();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> readLeadingVariables(std::string_view head) {
    DocumentReader reader;
    try {
        parseInto(head, reader);
    } catch (...) {
        // Cut short or not well-formed: the variables that ended before count.
    }
    std::vector<std::pair<std::string, std::string>> variables;
    for (DocumentReader::Entry& entry : reader.entries)
        if (entry.isVar && entry.ended && !entry.name.empty())
            variables.emplace_back(entry.name.decode(), entry.value.decode());
    return variables;
}

void readRequestDocument(const std::string& text, RequestContent& content) {
    DocumentReader reader;
    parseInto(text, reader);

    RequestContent read;
    for (DocumentReader::Entry& entry : reader.entries) {
        if (!entry.isVar)
            read.blocks.push_back(entry.value.decode());
        else if (!entry.name.empty())
            read.variables.emplace_back(entry.name.decode(), entry.value.decode());
    }
    content = std::move(read);
}

}  // namespace RequestXml
