// Fuzz target of the reader of XML from outside. For each source, every document the reader
// accepts must have a tree within the limits, counted independently of the reader; every document
// a plain parser with the same settings reads within the limits must be accepted alike; the SAX
// reader must agree with the DOM reader. Any disagreement aborts, which the fuzzer reports as a
// finding.
#include <cstdint>
#include <cstdlib>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "foundation/outsidexml.h"
#include "tests/support/outsidexmlfixtures.h"

namespace {

using Xml::OutsideSource;

struct Xerces {
    Xerces() { xercesc::XMLPlatformUtils::Initialize(); }
};

bool attributesWithin(const xercesc::DOMElement* root) {
    std::vector<const xercesc::DOMNode*> stack{root};
    while (!stack.empty()) {
        const xercesc::DOMNode* node = stack.back();
        stack.pop_back();
        const xercesc::DOMNamedNodeMap* attrs = node->getAttributes();
        if (attrs && attrs->getLength() > Xml::kMaxAttributes) return false;
        for (const xercesc::DOMNode* c = node->getFirstChild(); c; c = c->getNextSibling())
            stack.push_back(c);
    }
    return true;
}

// A parser without limits that notes whether the document had an internal subset (the
// subset's text in the tree may be empty even when it had one).
class PlainParser : public xercesc::XercesDOMParser {
public:
    bool sawSubset = false;
    void startIntSubset() override {
        sawSubset = true;
        XercesDOMParser::startIntSubset();
    }
    void resetDocument() override {
        sawSubset = false;
        XercesDOMParser::resetDocument();
    }
};

bool hasInternalSubset(const xercesc::XercesDOMParser& parser) {
    const auto* plain = dynamic_cast<const PlainParser*>(&parser);
    return plain && plain->sawSubset;
}

// -1 when refused, else the tree's depth (and the attribute bound checked on the tree).
template <class Parser>
int domRead(Parser& parser, const uint8_t* data, size_t size, bool& subset) {
    parser.resetDocumentPool();  // a parser keeps every document it built until then
    xercesc::MemBufInputSource input(data, size, "fuzz");
    try {
        parser.parse(input);
    } catch (...) {
        return -1;
    }
    const xercesc::DOMDocument* doc = parser.getDocument();
    if (parser.getErrorCount() != 0 || !doc || !doc->getDocumentElement()) return -1;
    if (!attributesWithin(doc->getDocumentElement())) return 1 << 30;
    subset = hasInternalSubset(parser);
    return testsupport::outsidexml::treeDepth(doc);
}

bool saxReads(Xml::OutsideSaxParser& parser, const uint8_t* data, size_t size) {
    xercesc::MemBufInputSource input(data, size, "fuzz");
    try {
        parser.parse(input);
    } catch (...) {
        return false;
    }
    return parser.getErrorCount() == 0;
}

// The parsers of one source, kept from input to input as the agent keeps its parsers.
struct Parsers {
    explicit Parsers(OutsideSource source) : outside(source) {
        Xml::secureOutsideParser(plain, source);
    }
    Xml::OutsideDomParser outside;
    PlainParser plain;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Xerces xerces;
    static Parsers caller(OutsideSource::kCaller), peer(OutsideSource::kPeer);
    const int limit = static_cast<int>(Xml::kMaxNesting);
    for (OutsideSource source : {OutsideSource::kCaller, OutsideSource::kPeer}) {
        Parsers& parsers = source == OutsideSource::kCaller ? caller : peer;
        bool subset = false;
        Xml::OutsideDomParser& outside = parsers.outside;
        const int depth = domRead(outside, data, size, subset);
        // Accepted: within every limit, by a count of the tree itself.
        if (depth > limit) std::abort();

        // A plain parser with the same settings: what it reads within the limits is accepted.
        xercesc::XercesDOMParser& plain = parsers.plain;
        bool plainSubset = false;
        const int plainDepth = domRead(plain, data, size, plainSubset);
        const bool allowed = plainDepth >= 0 && plainDepth <= limit &&
                             !(plainSubset && source == OutsideSource::kCaller);
        if (allowed != (depth >= 0)) std::abort();
        if (allowed && plainDepth != depth) std::abort();

        // The SAX reader agrees with the DOM reader on what a DOM can hold (a DOM also refuses
        // names that are no qualified names, such as a document type "r:", which SAX reads).
        // A new SAX parser each time: a kept one without namespaces may report a duplicate
        // attribute that is none, on an element of a hundred attributes or more, after some
        // earlier documents (the library's own check, which no request document meets).
        Xml::OutsideSaxParser sax(source);
        if (plainDepth >= 0 && saxReads(sax, data, size) != (depth >= 0)) std::abort();

        // A kept DOM parser reads as a new one: nothing of an earlier document carries over.
        Xml::OutsideDomParser freshDom(source);
        bool freshSubset = false;
        if (domRead(freshDom, data, size, freshSubset) != depth) std::abort();
    }
    return 0;
}
