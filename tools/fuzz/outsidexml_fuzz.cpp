// Fuzz target of the reader of XML from outside. For each source, every document the reader
// accepts must have a tree within the limits, counted independently of the reader; every document
// a plain parser with the same settings reads within the limits must be accepted alike; the SAX
// reader must agree with the DOM reader; and the reader's parse must cost no more than a budget
// linear in the input's size. The reader parses with the memory budget the agent gives it, which
// an input of the fuzzer's size never spends; the same input read again under a budget the input
// chooses, below what it needs, must end as read alike or refused with the budget spent, never
// holding more than the budget nor leaving anything behind. Any disagreement aborts, which the
// fuzzer reports as a finding.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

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

// A parser without the reader's limits that counts on its own, from its events, what they bound
// beyond the tree's depth and attributes (checked on the tree): distinct names, namespace
// declarations in scope, characters of attribute defaults, markup declarations, the length of an
// entity's text, and whether there was an internal subset (the subset's text in the tree may be
// empty even when it had one). It stops where going on would cost more than a bound allows.
class PlainParser : public xercesc::XercesDOMParser {
public:
    struct Stop {};
    bool sawSubset = false;
    bool pastBound = false;

    // The reader's settings without its limits: nothing external loaded, the source's bound on
    // entity expansions.
    explicit PlainParser(OutsideSource source) {
        setLoadExternalDTD(false);
        setDisableDefaultEntityResolution(true);
        expansions_.setEntityExpansionLimit(source == OutsideSource::kCaller
                                                ? Xml::kCallerEntityExpansionLimit
                                                : Xml::kPeerEntityExpansionLimit);
        setSecurityManager(&expansions_);
    }

    void startIntSubset() override {
        sawSubset = true;
        XercesDOMParser::startIntSubset();
    }
    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                      const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                      const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override {
        name(elemDecl.getFullName());
        std::size_t declared = 0;
        for (XMLSize_t i = 0; i < attrCount; ++i) {
            const xercesc::XMLAttr* attr = attrList.elementAt(i);
            const std::u16string qname = attr->getQName();
            name(qname.c_str());
            if (qname == u"xmlns" || qname.rfind(u"xmlns:", 0) == 0) {
                ++declared;
                name(attr->getValue());
            }
            if (!attr->getSpecified())
                defaulted_ += xercesc::XMLString::stringLen(attr->getValue());
        }
        if (defaulted_ > Xml::kMaxDefaultedCharacters) stop();
        scopes_.push_back(declared);
        inScope_ += declared;
        if (inScope_ > Xml::kMaxNamespaceDeclarations) pastBound = true;
        XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty,
                                      isRoot);
        // The tree ends an empty element itself, through endElement.
    }
    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                    const bool isRoot, const XMLCh* const elemPrefix) override {
        if (!scopes_.empty()) {
            inScope_ -= scopes_.back();
            scopes_.pop_back();
        }
        XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
    }
    void elementDecl(const xercesc::DTDElementDecl& decl, const bool isIgnored) override {
        declare();
        XercesDOMParser::elementDecl(decl, isIgnored);
    }
    void attDef(const xercesc::DTDElementDecl& elemDecl, const xercesc::DTDAttDef& attDef,
                const bool ignoring) override {
        declare();
        XercesDOMParser::attDef(elemDecl, attDef, ignoring);
    }
    void entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl,
                    const bool isIgnored) override {
        declare();
        if (entityDecl.getValueLen() > Xml::kMaxEntityValue) stop();
        XercesDOMParser::entityDecl(entityDecl, isPEDecl, isIgnored);
    }
    void notationDecl(const xercesc::XMLNotationDecl& notDecl, const bool isIgnored) override {
        declare();
        XercesDOMParser::notationDecl(notDecl, isIgnored);
    }
    void resetDocument() override {
        sawSubset = pastBound = false;
        names_.clear();
        scopes_.clear();
        inScope_ = defaulted_ = declarations_ = 0;
        XercesDOMParser::resetDocument();
    }

private:
    void name(const XMLCh* text) {
        if (names_.size() <= Xml::kMaxDistinctNames) names_.insert(text);
        if (names_.size() > Xml::kMaxDistinctNames) pastBound = true;
    }
    void declare() {
        if (++declarations_ > Xml::kMaxDeclarations) pastBound = true;
    }
    [[noreturn]] void stop() {
        pastBound = true;
        throw Stop{};
    }

    xercesc::SecurityManager expansions_;
    std::set<std::u16string> names_;
    std::vector<std::size_t> scopes_;
    std::size_t inScope_ = 0, defaulted_ = 0, declarations_ = 0;
};

bool hasInternalSubset(const xercesc::XercesDOMParser& parser) {
    const auto* plain = dynamic_cast<const PlainParser*>(&parser);
    return plain && plain->sawSubset;
}

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// What the reader's parse of `size` bytes may cost: a fixed part, then a part per byte, both
// far above what any shape costs when its work grows linearly (about a microsecond a byte).
double budgetSeconds(size_t size) { return 0.05 + 20e-6 * static_cast<double>(size); }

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

// The budget a caller's body or a peer's answer of `size` bytes gets in the agent.
size_t agentBudget(OutsideSource source, size_t size) {
    return source == OutsideSource::kCaller ? Xml::callerBudget(size) : Xml::kPeerBudget;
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
    explicit Parsers(OutsideSource source) : outside(source), plain(source) {}
    Xml::OutsideDomParser outside;
    PlainParser plain;
};

// What a fresh parser of the source holds at its peak reading the smallest document: its own
// set-up and its reader of the input, which no budget refuses.
template <class Parser>
size_t startingPeak(OutsideSource source) {
    static const uint8_t smallest[] = "<r/>";
    Parser parser(source);
    xercesc::MemBufInputSource input(smallest, sizeof smallest - 1, "fuzz");
    parser.parse(input);
    return parser.budget().peak();
}

// The input read by fresh parsers under a budget between what a parse starts with and what the
// kept parser needed (`needed` bytes beyond its holding), at the share of it the input's last
// byte chooses. Aborts when a parse holds more than its budget, ends otherwise than read as
// before (`depth`, `saxRead`) or refused with its budget spent, or leaves any allocation behind.
void checkTightBudget(OutsideSource source, const uint8_t* data, size_t size, size_t needed,
                      int depth, bool saxRead) {
    static const size_t domStart[] = {startingPeak<Xml::OutsideDomParser>(OutsideSource::kCaller),
                                      startingPeak<Xml::OutsideDomParser>(OutsideSource::kPeer)};
    static const size_t saxStart[] = {startingPeak<Xml::OutsideSaxParser>(OutsideSource::kCaller),
                                      startingPeak<Xml::OutsideSaxParser>(OutsideSource::kPeer)};
    const size_t kind = source == OutsideSource::kCaller ? 0 : 1;
    const size_t share = size ? data[size - 1] : 0;  // of 256
    const size_t beyond = needed / 256 * share + Xml::kBudgetReportRoom;
    const size_t budgets = Xml::ParseBudget::live();
    {
        Xml::OutsideDomParser dom(source, domStart[kind] + beyond);
        bool subset = false;
        const int tightDepth = domRead(dom, data, size, subset);
        if (dom.budget().peak() > dom.budget().limit()) std::abort();
        if (dom.budgetSpent() ? tightDepth != -1 : tightDepth != depth) std::abort();
    }
    {
        Xml::OutsideSaxParser sax(source, saxStart[kind] + beyond);
        const bool read = saxReads(sax, data, size);
        if (sax.budget().peak() > sax.budget().limit()) std::abort();
        if (sax.budgetSpent() ? read : read != saxRead) std::abort();
    }
    if (Xml::ParseBudget::live() != budgets) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Xerces xerces;
    static Parsers caller(OutsideSource::kCaller), peer(OutsideSource::kPeer);
    const int limit = static_cast<int>(Xml::kMaxNesting);
    for (OutsideSource source : {OutsideSource::kCaller, OutsideSource::kPeer}) {
        Parsers& parsers = source == OutsideSource::kCaller ? caller : peer;
        bool subset = false;
        Xml::OutsideDomParser& outside = parsers.outside;
        outside.setBudget(agentBudget(source, size));
        // The least of a few runs counts, so that a busy machine is no finding.
        int depth = 0;
        double cost = 0;
        size_t needed = 0;
        for (int run = 0; run < 3; ++run) {
            outside.resetDocumentPool();
            outside.budget().resetPeak();
            const size_t holding = outside.budget().held();
            const double started = threadSeconds();
            depth = domRead(outside, data, size, subset);
            const double took = threadSeconds() - started;
            needed = outside.budget().peak() - holding;
            cost = run == 0 ? took : std::min(cost, took);
            if (cost <= budgetSeconds(size)) break;
        }
        if (cost > budgetSeconds(size)) std::abort();
        // The agent's budget is far above what an input of this size needs.
        if (outside.budgetSpent()) std::abort();
        // Accepted: within every limit, by a count of the tree itself.
        if (depth > limit) std::abort();

        // A plain parser with the same settings: what it reads within the limits is accepted.
        PlainParser& plain = parsers.plain;
        bool plainSubset = false;
        const int plainDepth = domRead(plain, data, size, plainSubset);
        const bool allowed = plainDepth >= 0 && plainDepth <= limit && !plain.pastBound &&
                             !(plainSubset && source == OutsideSource::kCaller);
        if (allowed != (depth >= 0)) std::abort();
        if (allowed && plainDepth != depth) std::abort();

        // The SAX reader agrees with the DOM reader on what a DOM can hold (a DOM also refuses
        // names that are no qualified names, such as a document type "r:", which SAX reads).
        // A new SAX parser each time: a kept one without namespaces may report a duplicate
        // attribute that is none, on an element of a hundred attributes or more, after some
        // earlier documents (the library's own check, which no request document meets).
        Xml::OutsideSaxParser sax(source, agentBudget(source, size));
        const bool saxRead = saxReads(sax, data, size);
        if (sax.budgetSpent()) std::abort();
        if (plainDepth >= 0 && saxRead != (depth >= 0)) std::abort();

        // The agent's one entry for a tree judges the input as the kept parser read it.
        const Xml::OutsideDocument entry = Xml::readOutsideXml(
            std::string_view(reinterpret_cast<const char*>(data), size), source);
        if (static_cast<bool>(entry) != (depth >= 0)) std::abort();
        if (entry && testsupport::outsidexml::treeDepth(entry.document()) != depth) std::abort();

        // A kept DOM parser reads as a new one: nothing of an earlier document carries over.
        Xml::OutsideDomParser freshDom(source, agentBudget(source, size));
        bool freshSubset = false;
        if (domRead(freshDom, data, size, freshSubset) != depth) std::abort();

        checkTightBudget(source, data, size, needed, depth, saxRead);
    }
    return 0;
}
