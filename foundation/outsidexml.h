// The one reader of XML from outside the agent (request documents, XML method and CIM bodies,
// repository answers, downloaded manifests and catalogs): the Xerces parsers with the limits
// enforced inside their own reading, on their own events, so that the encoding is decided once,
// by the parser that builds the tree. Nothing external is ever loaded and entity expansion is
// bounded; an element deeper than kMaxNesting levels (entity references count as levels) or
// with more than kMaxAttributes attributes ends the parse as a document that is not well-formed:
// through the error handler (which may throw) and the error count, as any malformed document
// does. For kCaller, a document type declaration with an internal subset ends it too. A parser
// serves one parse at a time; Xerces must be started.
#pragma once

#include <cstddef>
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

namespace Xml {

// Deepest element nesting a document from outside may have; far above any designed document.
constexpr std::size_t kMaxNesting = 256;
// Most attributes one element of a document from outside may carry.
constexpr std::size_t kMaxAttributes = 512;
// Entity references a document may expand in all: a caller's body, a peer's answer.
constexpr unsigned kCallerEntityExpansionLimit = 100;
constexpr unsigned kPeerEntityExpansionLimit = 1000;

enum class OutsideSource {
    kCaller,  // a body a caller sent: no internal DTD subset, entity expansion kept small
    kPeer,    // a repository's answer or a downloaded file: read in every form a peer may use
};

// Depth and attribute counting over a parser's element events.
class OutsideLimits {
public:
    explicit OutsideLimits(OutsideSource source) : source_(source) {}
    OutsideSource source() const { return source_; }
    void reset() { depth_ = 0; }
    std::size_t depth() const { return depth_; }
    // A new level (an element or an entity reference); false beyond kMaxNesting.
    bool enter() { return ++depth_ <= kMaxNesting; }
    void leave() {
        if (depth_ > 0) --depth_;
    }
    bool internalSubsetAllowed() const { return source_ == OutsideSource::kPeer; }

private:
    OutsideSource source_;
    std::size_t depth_ = 0;  // open elements and entity references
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
    void startIntSubset() override;
    void resetDocument() override;

protected:
    explicit LimitedParser(OutsideSource source);

private:
    const xercesc::XMLScanner& scanner() const;
    // Ends the parse as the scanner ends it for a document that is not well-formed.
    [[noreturn]] void refuse(const char* text);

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
