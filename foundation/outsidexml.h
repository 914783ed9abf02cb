// The one reader of XML from outside the agent (request documents, XML method and CIM bodies,
// repository answers, downloaded manifests and catalogs): the Xerces parsers with the limits
// enforced inside their own reading, on their own events, so that the encoding is decided once,
// by the parser that builds the tree. Nothing external is ever loaded. A document ends as one
// that is not well-formed (through the error handler, which may throw, and the error count, as
// any malformed document does) when it has:
//  - an element deeper than kMaxNesting levels (entity references count as levels), or with more
//    than kMaxAttributes attributes;
//  - more than kMaxDistinctNames distinct names (element and attribute names as written, and the
//    names of the namespaces it declares), or more than kMaxNamespaceDeclarations namespace
//    declarations in scope at one element: the tree keeps names in a table, and prefixes are
//    looked up along the declarations in scope, at a cost that would grow with their number;
//  - more entity expansions than its source allows, an entity whose replacement text is longer
//    than kMaxEntityValue characters, or attribute defaults adding more than
//    kMaxDefaultedCharacters characters in all: so what its declarations make the parser
//    produce (text and attribute values) is bounded in size, not only in count;
//  - for kCaller, a document type declaration with an internal subset; for kPeer, an internal
//    subset of more than kMaxDeclarations markup declarations;
//  - for kCaller, more than kMaxCallerNodes nodes in all (elements, attributes, text nodes,
//    CDATA sections, comments, processing instructions, entity references), each counted at its
//    event before the tree grows, a text node once per run of character data between other
//    nodes as the tree joins it: so that the tree of a caller's body stays small whatever its
//    shape.
// Each bound is far above any designed document, and together they keep the work of a parse
// linear in the document's size whatever its shape. A parser serves one parse at a time; Xerces
// must be started.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

namespace Xml {

// Deepest element nesting a document from outside may have; far above any designed document.
constexpr std::size_t kMaxNesting = 256;
// Most attributes one element of a document from outside may carry.
constexpr std::size_t kMaxAttributes = 512;
// Distinct element, attribute and namespace names one document may use (designed documents use
// fewer than a hundred).
constexpr std::size_t kMaxDistinctNames = 1024;
// Namespace declarations (xmlns attributes) in scope at one element, its own and its ancestors'.
constexpr std::size_t kMaxNamespaceDeclarations = 256;
// Entity references a document may expand in all: a caller's body, a peer's answer.
constexpr unsigned kCallerEntityExpansionLimit = 100;
constexpr unsigned kPeerEntityExpansionLimit = 1000;
// Characters of one entity's replacement text: an expansion adds at most this much, so a peer's
// answer grows by at most kPeerEntityExpansionLimit * kMaxEntityValue (4 M) characters through
// its entities, in text and attribute values alike. (A caller's body declares no entities.)
constexpr std::size_t kMaxEntityValue = 4096;
// Characters that attribute defaults of a document type may add to one document in all.
constexpr std::size_t kMaxDefaultedCharacters = 1 << 20;
// Markup declarations (elements, attribute lists' attributes, entities, notations) in a peer's
// internal subset.
constexpr std::size_t kMaxDeclarations = 1024;
// Nodes of a caller's body. The largest designed one, another host's whole inventory, has 9 per
// installed component (6 elements and attributes, 3 texts) and 7 per ignored one (4 and 3):
// some 80,000 for 5,000 components and as many ignored, 13 times less (140,000 if it came
// indented, a text of white space beside each element). The tree at the bound holds some 200 MB
// whatever its shape, where a 16 MB body of nodes of a few bytes each would build a gigabyte.
// (A peer's answer is not bounded so.)
constexpr std::size_t kMaxCallerNodes = 1 << 20;

enum class OutsideSource {
    kCaller,  // a body a caller sent: no internal DTD subset, entity expansion kept small
    kPeer,    // a repository's answer or a downloaded file: read in every form a peer may use
};

// The distinct names one document has used, in a table of fixed size (no document may use
// more than kMaxDistinctNames).
class NameSet {
public:
    // Adds "prefix:local" (local alone when prefix is empty); false when the name is new and
    // the set is full.
    bool add(std::u16string_view prefix, std::u16string_view local);
    void clear();

private:
    struct Entry {
        std::size_t offset;  // in text_
        std::size_t length;
        std::size_t slot;
        std::uint64_t hash;
    };
    std::vector<std::uint32_t> slots_;  // entry index + 1, 0 when free; allocated on first use
    std::vector<Entry> entries_;
    std::u16string text_;  // the names, one after another
    std::u16string key_;   // a prefixed name being added
};

// The counts of one document behind every limit, over a parser's events.
class OutsideLimits {
public:
    explicit OutsideLimits(OutsideSource source);
    OutsideSource source() const { return source_; }
    void reset();
    std::size_t depth() const { return scopes_.size(); }
    // A new level (an element with its namespace declarations, or an entity reference); false
    // beyond kMaxNesting levels or kMaxNamespaceDeclarations declarations in scope.
    bool enter(std::size_t declarations = 0);
    void leave();
    // A name the document uses; false past kMaxDistinctNames.
    bool useName(std::u16string_view prefix, std::u16string_view local) {
        return names_.add(prefix, local);
    }
    // True when the element declaration at `decl` was seen here before; notes it otherwise.
    bool countedElement(const void* decl);
    // Characters an attribute default added; false past kMaxDefaultedCharacters in all.
    bool addDefaulted(std::size_t characters);
    // A markup declaration of the internal subset; false past kMaxDeclarations.
    bool declare() { return ++declarations_ <= kMaxDeclarations; }
    bool internalSubsetAllowed() const { return source_ == OutsideSource::kPeer; }
    // Nodes of the tree, false past kMaxCallerNodes in all for kCaller: an element with its
    // attributes; character data, a text node when it begins a run (any other node, and the
    // start or end of a level, ends a run); another node.
    bool addElement(std::size_t attributes);
    bool addCharacters();
    bool addNode();

private:
    OutsideSource source_;
    std::array<const void*, 16> counted_{};  // element declarations whose names were counted
    std::vector<std::size_t> scopes_;        // namespace declarations of each open level
    std::size_t inScope_ = 0;                // their sum
    std::size_t defaulted_ = 0;              // characters
    std::size_t declarations_ = 0;
    std::size_t nodes_ = 0;
    bool inText_ = false;  // the last node counted is a text node the next characters join
    NameSet names_;
};

// Sets a parser up for XML from outside (no external DTD or entity, bounded expansion).
void secureOutsideParser(xercesc::XercesDOMParser& parser, OutsideSource source);

// A Xerces parser (Base) with the limits enforced on its own events.
template <class Base>
class LimitedParser : public Base {
public:
    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                      const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                      const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override;
    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                    const bool isRoot, const XMLCh* const elemPrefix) override;
    void startEntityReference(const xercesc::XMLEntityDecl& entDecl) override;
    void endEntityReference(const xercesc::XMLEntityDecl& entDecl) override;
    void docCharacters(const XMLCh* const chars, const XMLSize_t length,
                       const bool cdataSection) override;
    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length,
                             const bool cdataSection) override;
    void docComment(const XMLCh* const comment) override;
    void docPI(const XMLCh* const target, const XMLCh* const data) override;
    void startIntSubset() override;
    void elementDecl(const xercesc::DTDElementDecl& decl, const bool isIgnored) override;
    void attDef(const xercesc::DTDElementDecl& elemDecl, const xercesc::DTDAttDef& attDef,
                const bool ignoring) override;
    void entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl,
                    const bool isIgnored) override;
    void notationDecl(const xercesc::XMLNotationDecl& notDecl, const bool isIgnored) override;
    void resetDocument() override;

protected:
    explicit LimitedParser(OutsideSource source);

private:
    const xercesc::XMLScanner& scanner() const;
    // Ends the parse as the scanner ends it for a document that is not well-formed.
    [[noreturn]] void refuse(const char* text);
    // The names and namespace declarations of an element's start; refuses past a limit.
    std::size_t checkNames(const xercesc::XMLElementDecl& elemDecl, const XMLCh* elemPrefix,
                           const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                           XMLSize_t attrCount);

    OutsideLimits limits_;
};

template <>
const xercesc::XMLScanner& LimitedParser<xercesc::XercesDOMParser>::scanner() const;
template <>
const xercesc::XMLScanner& LimitedParser<xercesc::SAXParser>::scanner() const;
extern template class LimitedParser<xercesc::XercesDOMParser>;
extern template class LimitedParser<xercesc::SAXParser>;

class OutsideDomParser : public LimitedParser<xercesc::XercesDOMParser> {
public:
    explicit OutsideDomParser(OutsideSource source) : LimitedParser(source) {}
};

// The parser hears the scanner's events only while some handler is installed: one of its own
// stays installed for its whole life, so the limits hold with or without the user's handlers.
class OutsideSaxParser : public LimitedParser<xercesc::SAXParser> {
public:
    explicit OutsideSaxParser(OutsideSource source);
    ~OutsideSaxParser() override;
    OutsideSaxParser(const OutsideSaxParser&) = delete;
    OutsideSaxParser& operator=(const OutsideSaxParser&) = delete;

private:
    class Listener : public xercesc::XMLDocumentHandler {
    public:
        void docCharacters(const XMLCh* const, const XMLSize_t, const bool) override {}
        void docComment(const XMLCh* const) override {}
        void docPI(const XMLCh* const, const XMLCh* const) override {}
        void endDocument() override {}
        void endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool,
                        const XMLCh* const) override {}
        void endEntityReference(const xercesc::XMLEntityDecl&) override {}
        void ignorableWhitespace(const XMLCh* const, const XMLSize_t, const bool) override {}
        void resetDocument() override {}
        void startDocument() override {}
        void startElement(const xercesc::XMLElementDecl&, const unsigned int, const XMLCh* const,
                          const xercesc::RefVectorOf<xercesc::XMLAttr>&, const XMLSize_t,
                          const bool, const bool) override {}
        void startEntityReference(const xercesc::XMLEntityDecl&) override {}
        void XMLDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                     const XMLCh* const) override {}
    };

    Listener listener_;
};

}  // namespace Xml
