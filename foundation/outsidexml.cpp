#include "foundation/outsidexml.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include "foundation/strutil.h"

namespace Xml {
namespace {

class ExpansionLimit : public xercesc::SecurityManager {
public:
    explicit ExpansionLimit(XMLSize_t limit) { setEntityExpansionLimit(limit); }
};

// Shared by every parser: the managers are read-only once built.
xercesc::SecurityManager& securityManagerFor(OutsideSource source) {
    static ExpansionLimit caller(kCallerEntityExpansionLimit);
    static ExpansionLimit peer(kPeerEntityExpansionLimit);
    return source == OutsideSource::kCaller ? caller : peer;
}

// The texts of the refusals, each naming its bound.
struct Messages {
    std::string nesting = "element nesting deeper than " + std::to_string(kMaxNesting) + " levels";
    std::string attributes =
        "more than " + std::to_string(kMaxAttributes) + " attributes on one element";
    std::string names = "more than " + std::to_string(kMaxDistinctNames) + " distinct names";
    std::string namespaces = "more than " + std::to_string(kMaxNamespaceDeclarations) +
                             " namespace declarations in scope";
    std::string entityValue =
        "entity replacement text longer than " + std::to_string(kMaxEntityValue) + " characters";
    std::string defaulted = "attribute defaults adding more than " +
                            std::to_string(kMaxDefaultedCharacters) + " characters";
    std::string declarations =
        "more than " + std::to_string(kMaxDeclarations) + " declarations in the internal subset";
    std::string callerNodes = "more than " + std::to_string(kMaxCallerNodes) + " nodes";
    std::string peerNodes = "more than " + std::to_string(kMaxPeerNodes) + " nodes";
};

const Messages& messages() {
    static const Messages texts;
    return texts;
}

constexpr char kSubsetMessage[] = "document type declaration with an internal subset";

// Thrown by a budget that refuses an allocation during a parse: as an XMLException of a fatal
// kind, the scanner reports it as a fatal error (error handler, error count) and ends the parse,
// as it does for any document that is not well-formed.
class BudgetSpentException : public xercesc::XMLException {
public:
    BudgetSpentException(const char* file, XMLFileLoc line)
        : XMLException(file, line, xercesc::XMLPlatformUtils::fgMemoryManager) {
        loadExceptText(xercesc::XMLExcepts::Out_Of_Memory);
    }
    const XMLCh* getType() const override { return u"MemoryBudgetSpent"; }
};

std::atomic<std::size_t> liveBudgets{0};  // ParseBudget objects

// Slots of a NameSet: a power of two, at least twice the names it may hold, so a probe is short.
constexpr std::size_t kNameSlots = 4096;
static_assert((kNameSlots & (kNameSlots - 1)) == 0 && kNameSlots >= 2 * kMaxDistinctNames);
// A kept parser keeps at most this much room for the names of the next document.
constexpr std::size_t kKeptNameText = 64 * 1024;

bool isNamespaceDeclaration(std::u16string_view qname) {
    constexpr std::u16string_view xmlns = u"xmlns";
    return qname.substr(0, xmlns.size()) == xmlns &&
           (qname.size() == xmlns.size() || qname[xmlns.size()] == u':');
}

template <class Parser>
void configure(Parser& parser, OutsideSource source) {
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&securityManagerFor(source));
}

// An empty element has no end event from the scanner, but a parser may end it itself through
// its own endElement: leave its level unless that happened.
void closeEmpty(OutsideLimits& limits, std::size_t depthEntered, bool isEmpty) {
    if (isEmpty && limits.depth() == depthEntered) limits.leave();
}

}  // namespace

bool NameSet::add(std::u16string_view prefix, std::u16string_view local) {
    std::u16string_view key = local;
    if (!prefix.empty()) {
        key_.assign(prefix.data(), prefix.size());
        key_ += u':';
        key_.append(local.data(), local.size());
        key = key_;
    }
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a: names are short
    for (char16_t c : key) hash = (hash ^ c) * 1099511628211u;
    if (slots_.empty()) slots_.assign(kNameSlots, 0);
    std::size_t slot = static_cast<std::size_t>(hash ^ (hash >> 32)) & (kNameSlots - 1);
    for (; slots_[slot] != 0; slot = (slot + 1) & (kNameSlots - 1)) {
        const Entry& e = entries_[slots_[slot] - 1];
        if (e.hash == hash && std::u16string_view(text_).substr(e.offset, e.length) == key)
            return true;
    }
    if (entries_.size() >= kMaxDistinctNames) return false;
    entries_.push_back({text_.size(), key.size(), slot, hash});
    text_.append(key.data(), key.size());
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    return true;
}

void NameSet::clear() {
    for (const Entry& e : entries_) slots_[e.slot] = 0;
    entries_.clear();
    text_.clear();
    if (text_.capacity() > kKeptNameText) std::u16string().swap(text_);
    if (key_.capacity() > kKeptNameText) std::u16string().swap(key_);
}

OutsideLimits::OutsideLimits(OutsideSource source) : source_(source) {
    scopes_.reserve(kMaxNesting + 1);
}

void OutsideLimits::reset() {
    counted_.fill(nullptr);
    scopes_.clear();
    inScope_ = 0;
    defaulted_ = 0;
    declarations_ = 0;
    nodes_ = 0;
    inText_ = false;
    names_.clear();
}

bool OutsideLimits::enter(std::size_t declarations) {
    inText_ = false;
    scopes_.push_back(declarations);
    inScope_ += declarations;
    return scopes_.size() <= kMaxNesting && inScope_ <= kMaxNamespaceDeclarations;
}

void OutsideLimits::leave() {
    inText_ = false;
    if (scopes_.empty()) return;
    inScope_ -= scopes_.back();
    scopes_.pop_back();
}

bool OutsideLimits::countedElement(const void* decl) {
    const void*& seen = counted_[(reinterpret_cast<std::uintptr_t>(decl) >> 4) % counted_.size()];
    if (seen == decl) return true;
    seen = decl;  // counted by the caller now
    return false;
}

bool OutsideLimits::addDefaulted(std::size_t characters) {
    defaulted_ += characters;  // each at most a document's worth: no wrap
    return defaulted_ <= kMaxDefaultedCharacters;
}

std::size_t OutsideLimits::maxNodes() const {
    return source_ == OutsideSource::kCaller ? kMaxCallerNodes : kMaxPeerNodes;
}

bool OutsideLimits::addElement(std::size_t attributes) {
    inText_ = false;
    nodes_ += 1 + attributes;  // attributes at most kMaxAttributes: no wrap
    return nodes_ <= maxNodes();
}

bool OutsideLimits::addCharacters() {
    if (inText_) return true;
    const bool within = addNode();
    inText_ = true;
    return within;
}

bool OutsideLimits::addNode() {
    inText_ = false;
    return ++nodes_ <= maxNodes();
}

// The allocation after it keeps the alignment malloc gives: a size of a multiple of it.
struct alignas(std::max_align_t) ParseBudget::Block {
    Block* prev;
    Block* next;
    std::size_t cost;     // bytes, this included
    std::uint64_t parse;  // the parse it was allocated for; 0 for none
};

ParsePool::ParsePool(std::size_t limit, std::chrono::milliseconds wait)
    : limit_(limit), wait_(wait) {}

bool ParsePool::tryTake(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
        if (now > limit_ || bytes > limit_ - now) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

bool ParsePool::take(std::size_t bytes, std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    if (tryTake(bytes)) return true;
    const Clock::time_point start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    const bool patient = until != Clock::time_point{};
    const std::pair<Clock::time_point, std::uint64_t> mine{until, ++arrivals_};
    if (patient) {
        patient_.push_back(mine);
        changed_.notify_all();  // a parse that ranks lower gives way from now on
    }
    // Counted under the lock, so that a give() that comes between the try and the wait wakes it.
    waiting_.fetch_add(1, std::memory_order_relaxed);
    Clock::time_point outranked = Clock::time_point::max();  // since when one ranks higher
    bool taken = tryTake(bytes);
    while (!taken) {
        Clock::time_point deadline = start + wait_;
        if (patient) {
            const bool higher =
                std::any_of(patient_.begin(), patient_.end(), [&](const auto& other) {
                    return other.first > mine.first ||
                           (other.first == mine.first && other.second < mine.second);
                });
            const Clock::time_point now = Clock::now();
            if (!higher)
                outranked = Clock::time_point::max();
            else if (outranked == Clock::time_point::max())
                outranked = now;
            deadline = higher ? std::min(until, outranked + wait_) : until;
        }
        if (Clock::now() >= deadline) {
            taken = tryTake(bytes);
            break;
        }
        changed_.wait_until(lock, deadline);
        taken = tryTake(bytes);
    }
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (patient) patient_.erase(std::find(patient_.begin(), patient_.end(), mine));
    return taken;
}

void ParsePool::give(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (waiting_.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
}

ParsePool& peerPool() {
    static auto* pool = new ParsePool(kPeerBudget, kPeerPoolWait);  // used until exit
    return *pool;
}

ParsePool* poolFor(OutsideSource source) {
    return source == OutsideSource::kPeer ? &peerPool() : nullptr;
}

ParseBudget::ParseBudget(std::size_t limit, ParsePool* pool) : limit_(limit), pool_(pool) {
    liveBudgets.fetch_add(1, std::memory_order_relaxed);
}

ParseBudget::~ParseBudget() { liveBudgets.fetch_sub(1, std::memory_order_relaxed); }

std::size_t ParseBudget::live() { return liveBudgets.load(std::memory_order_relaxed); }

void ParseBudget::startParse() {
    ++parse_;
    parsingThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void ParseBudget::endParse() { parsingThread_.store({}, std::memory_order_relaxed); }

xercesc::MemoryManager* ParseBudget::getExceptionMemoryManager() {
    return xercesc::XMLPlatformUtils::fgMemoryManager;
}

void* ParseBudget::allocate(XMLSize_t size) {
    const bool parsing =
        parsingThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    // A refused parse reports itself from the room kept back; a report is never refused.
    const bool limited = parsing && !reporting_;
    const std::size_t room = spent() ? 0 : kBudgetReportRoom;
    const std::size_t allowed = limit() > room ? limit() - room : 0;
    // Counted as the system's allocator holds it: with its own header of a word, in 16 bytes.
    constexpr std::size_t kOverhead = sizeof(Block) + sizeof(std::size_t) + 15;
    if (size > std::numeric_limits<std::size_t>::max() - kOverhead) {
        if (limited) refuse();
        // Outside a parse nothing is refused: only a size past counting fails, as the system's
        // allocation would.
        throw xercesc::OutOfMemoryException();
    }
    const std::size_t cost = (size + kOverhead) & ~std::size_t{15};
    if (limited && (cost > allowed || held() > allowed - cost)) refuse();
    if (pool_) {
        // As with the budget, a report (or anything outside a parse) is counted, never refused.
        if (!limited)
            pool_->add(cost);
        else if (!pool_->take(cost, roomDeadline_.load(std::memory_order_relaxed))) {
            if (!spent()) noRoom_.store(true, std::memory_order_relaxed);
            refuse();
        }
    }
    auto* block = static_cast<Block*>(std::malloc(size + sizeof(Block)));
    if (!block) {
        if (pool_) pool_->give(cost);
        throw xercesc::OutOfMemoryException();
    }
    block->prev = nullptr;
    block->cost = cost;
    block->parse = limited && !spent() ? parse_ : 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block->next = blocks_;
        if (blocks_) blocks_->prev = block;
        blocks_ = block;
    }
    refs_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t now = held_.fetch_add(cost, std::memory_order_relaxed) + cost;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return block + 1;
}

void ParseBudget::refuse() {
    if (!spent()) spentParse_ = parse_;
    spent_.store(true, std::memory_order_relaxed);
    throw BudgetSpentException(__FILE__, __LINE__);
}

void ParseBudget::deallocate(void* p) {
    if (!p) return;
    Block* block = static_cast<Block*>(p) - 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (block->prev)
            block->prev->next = block->next;
        else
            blocks_ = block->next;
        if (block->next) block->next->prev = block->prev;
    }
    held_.fetch_sub(block->cost, std::memory_order_relaxed);
    if (pool_) pool_->give(block->cost);
    std::free(block);
    unref();
}

void ParseBudget::release(bool keepSpentParse) {
    if (spent() && !keepSpentParse) {
        std::vector<Block*> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Block* b = blocks_; b; b = b->next)
                if (b->parse == spentParse_) left.push_back(b);
        }
        for (Block* b : left) deallocate(b + 1);
    }
    unref();
}

void ParseBudget::unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

ParseBudget* budgetOf(xercesc::XercesDOMParser& parser) {
    auto* limited = dynamic_cast<LimitedParser<xercesc::XercesDOMParser>*>(&parser);
    return limited ? &limited->budget() : nullptr;
}

ParseBudget* budgetOf(xercesc::SAXParser& parser) {
    auto* limited = dynamic_cast<LimitedParser<xercesc::SAXParser>*>(&parser);
    return limited ? &limited->budget() : nullptr;
}

bool budgetSpent(xercesc::XercesDOMParser& parser) {
    const ParseBudget* budget = budgetOf(parser);
    return budget && budget->spent();
}

bool budgetSpent(xercesc::SAXParser& parser) {
    const ParseBudget* budget = budgetOf(parser);
    return budget && budget->spent();
}

template <class Base>
LimitedParser<Base>::LimitedParser(OutsideSource source, std::size_t budget, ParsePool* pool)
    : ParseBudgetOwner(budget, pool), Base(nullptr, &this->budget()), limits_(source) {
    configure(*this, source);
}

template <class Base>
LimitedParser<Base>::~LimitedParser() {
    if constexpr (std::is_base_of_v<xercesc::AbstractDOMParser, Base>) {
        if (this->isDocumentAdopted()) keepLastParse();
    }
}

template <>
const xercesc::XMLScanner& LimitedParser<xercesc::XercesDOMParser>::scanner() const {
    return *getScanner();
}

template <>
const xercesc::XMLScanner& LimitedParser<xercesc::SAXParser>::scanner() const {
    return getScanner();
}

template <class Base>
void LimitedParser<Base>::refuse(const char* text) {
    // The error handler hears a fatal error (and may throw), the error count grows.
    const_cast<xercesc::XMLScanner&>(scanner()).emitError(xercesc::XMLErrs::XMLException_Fatal,
                                                          text);
    // The scanner goes on after a fatal error only when told to; never past a limit.
    throw xercesc::XMLErrs::XMLException_Fatal;
}

template <class Base>
std::size_t LimitedParser<Base>::checkNames(const xercesc::XMLElementDecl& elemDecl,
                                            const XMLCh* elemPrefix,
                                            const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                            XMLSize_t attrCount) {
    // Names as the tree keeps them: with namespaces, the prefix as written and the local name.
    // The scanner keeps one declaration per element name for the whole parse, so one already
    // counted without a prefix is no new name.
    const bool namespaces = this->getDoNamespaces();
    const bool prefixed = namespaces && elemPrefix && *elemPrefix;
    if ((prefixed || !limits_.countedElement(&elemDecl)) &&
        !limits_.useName(prefixed ? elemPrefix : u"",
                         namespaces ? elemDecl.getBaseName() : elemDecl.getFullName()))
        refuse(messages().names.c_str());
    std::size_t declarations = 0;
    for (XMLSize_t i = 0; i < attrCount; ++i) {
        const xercesc::XMLAttr& attr = *attrList.elementAt(i);
        const std::u16string_view qname = attr.getQName();
        if (!limits_.useName(u"", qname)) refuse(messages().names.c_str());
        if (isNamespaceDeclaration(qname)) {
            ++declarations;
            if (!limits_.useName(u"", attr.getValue())) refuse(messages().names.c_str());
        }
        if (!attr.getSpecified() &&
            !limits_.addDefaulted(xercesc::XMLString::stringLen(attr.getValue())))
            refuse(messages().defaulted.c_str());
    }
    return declarations;
}

template <class Base>
void LimitedParser<Base>::startElement(const xercesc::XMLElementDecl& elemDecl,
                                       const unsigned int urlId, const XMLCh* const elemPrefix,
                                       const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                       const XMLSize_t attrCount, const bool isEmpty,
                                       const bool isRoot) {
    // Checked before the tree grows: attribute nodes are added one by one.
    if (attrCount > kMaxAttributes) refuse(messages().attributes.c_str());
    if (!limits_.addElement(attrCount)) refuseNodes();
    const std::size_t declarations = checkNames(elemDecl, elemPrefix, attrList, attrCount);
    if (!limits_.enter(declarations))
        refuse(limits_.depth() > kMaxNesting ? messages().nesting.c_str()
                                             : messages().namespaces.c_str());
    const std::size_t depth = limits_.depth();
    Base::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
    closeEmpty(limits_, depth, isEmpty);
}

template <class Base>
void LimitedParser<Base>::endElement(const xercesc::XMLElementDecl& elemDecl,
                                     const unsigned int urlId, const bool isRoot,
                                     const XMLCh* const elemPrefix) {
    limits_.leave();
    Base::endElement(elemDecl, urlId, isRoot, elemPrefix);
}

template <class Base>
void LimitedParser<Base>::startEntityReference(const xercesc::XMLEntityDecl& entDecl) {
    if (!limits_.addNode()) refuseNodes();
    if (!limits_.enter()) refuse(messages().nesting.c_str());
    Base::startEntityReference(entDecl);
}

template <class Base>
void LimitedParser<Base>::endEntityReference(const xercesc::XMLEntityDecl& entDecl) {
    limits_.leave();
    Base::endEntityReference(entDecl);
}

// Character data joins the text node before it, as the tree joins it; a CDATA section is a node
// of its own however it arrives.
template <class Base>
void LimitedParser<Base>::docCharacters(const XMLCh* const chars, const XMLSize_t length,
                                        const bool cdataSection) {
    if (!(cdataSection ? limits_.addNode() : limits_.addCharacters())) refuseNodes();
    Base::docCharacters(chars, length, cdataSection);
}

template <class Base>
void LimitedParser<Base>::ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length,
                                              const bool cdataSection) {
    if (!limits_.addCharacters()) refuseNodes();
    Base::ignorableWhitespace(chars, length, cdataSection);
}

template <class Base>
void LimitedParser<Base>::docComment(const XMLCh* const comment) {
    if (!limits_.addNode()) refuseNodes();
    Base::docComment(comment);
}

template <class Base>
void LimitedParser<Base>::docPI(const XMLCh* const target, const XMLCh* const data) {
    if (!limits_.addNode()) refuseNodes();
    Base::docPI(target, data);
}

template <class Base>
void LimitedParser<Base>::startIntSubset() {
    if (!limits_.internalSubsetAllowed()) refuse(kSubsetMessage);
    Base::startIntSubset();
}

template <class Base>
void LimitedParser<Base>::elementDecl(const xercesc::DTDElementDecl& decl, const bool isIgnored) {
    if (!limits_.declare()) refuse(messages().declarations.c_str());
    Base::elementDecl(decl, isIgnored);
}

template <class Base>
void LimitedParser<Base>::attDef(const xercesc::DTDElementDecl& elemDecl,
                                 const xercesc::DTDAttDef& attDef, const bool ignoring) {
    if (!limits_.declare()) refuse(messages().declarations.c_str());
    Base::attDef(elemDecl, attDef, ignoring);
}

template <class Base>
void LimitedParser<Base>::entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl,
                                     const bool isIgnored) {
    if (!limits_.declare()) refuse(messages().declarations.c_str());
    // Refused before any reference can expand it.
    if (entityDecl.getValueLen() > kMaxEntityValue) refuse(messages().entityValue.c_str());
    Base::entityDecl(entityDecl, isPEDecl, isIgnored);
}

template <class Base>
void LimitedParser<Base>::notationDecl(const xercesc::XMLNotationDecl& notDecl,
                                       const bool isIgnored) {
    if (!limits_.declare()) refuse(messages().declarations.c_str());
    Base::notationDecl(notDecl, isIgnored);
}

template <class Base>
void LimitedParser<Base>::refuseNodes() {
    pastNodeBound_ = true;
    refuse(limits_.source() == OutsideSource::kCaller ? messages().callerNodes.c_str()
                                                      : messages().peerNodes.c_str());
}

template <class Base>
void LimitedParser<Base>::resetDocument() {
    // The budget holds from the document's start: what the scanner sets up before it (its reader
    // of the input, of a fixed size) is never refused, as a refusal there would leave behind the
    // input's stream, which the budget does not hold.
    endParse();
    limits_.reset();
    pastNodeBound_ = false;
    Base::resetDocument();
}

template <class Base>
void LimitedParser<Base>::startDocument() {
    startParse();
    Base::startDocument();
}

template <class Base>
void LimitedParser<Base>::endDocument() {
    Base::endDocument();
    endParse();
}

template <class Base>
void LimitedParser<Base>::error(const unsigned int errCode, const XMLCh* const errDomain,
                                const xercesc::XMLErrorReporter::ErrTypes type,
                                const XMLCh* const errorText, const XMLCh* const systemId,
                                const XMLCh* const publicId, const XMLFileLoc lineNum,
                                const XMLFileLoc colNum) {
    struct Reporting {
        LimitedParser& parser;
        explicit Reporting(LimitedParser& p) : parser(p) { parser.setReporting(true); }
        ~Reporting() { parser.setReporting(false); }
    } reporting(*this);
    Base::error(errCode, errDomain, type, errorText, systemId, publicId, lineNum, colNum);
}

template class LimitedParser<xercesc::XercesDOMParser>;
template class LimitedParser<xercesc::SAXParser>;

OutsideSaxParser::OutsideSaxParser(OutsideSource source, std::size_t budget)
    : LimitedParser(source, budget, poolFor(source)) {
    installAdvDocHandler(&listener_);
    // The parser hears document type events only with a DTD handler of the user's: it hears
    // them always, to see an internal subset.
    const_cast<xercesc::XMLScanner&>(getScanner()).setDocTypeHandler(this);
}

OutsideSaxParser::~OutsideSaxParser() { removeAdvDocHandler(&listener_); }

namespace {

// Keeps the parser's first error report, and ends the reading there unless the error is no
// fatal one and such errors go on. The report is kept while the parser reports it, when the
// budget refuses nothing: what it holds is the caller's, never the parse's.
class FirstError : public xercesc::ErrorHandler {
public:
    struct Stop {};
    explicit FirstError(bool nonFatalGoOn) : nonFatalGoOn_(nonFatalGoOn) {}
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException& e) override {
        if (!nonFatalGoOn_) stop(e);
    }
    void fatalError(const xercesc::SAXParseException& e) override { stop(e); }
    void resetErrors() override {}
    std::exception_ptr first;

private:
    [[noreturn]] void stop(const xercesc::SAXParseException& e) {
        if (!first) first = std::make_exception_ptr(e);
        throw Stop{};
    }
    bool nonFatalGoOn_;
};

}  // namespace

namespace {

// A parser's report in UTF-8, surrogate pairs joined.
std::string utf8(const XMLCh* text) {
    std::string out;
    for (std::size_t i = 0; text && text[i]; ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        OsUtil::appendUtf8(out, c);
    }
    return out;
}

}  // namespace

OutsideDocument::OutsideDocument(OutsideDocument&&) noexcept = default;
OutsideDocument& OutsideDocument::operator=(OutsideDocument&&) noexcept = default;
OutsideDocument::~OutsideDocument() = default;

xercesc::DOMDocument* OutsideDocument::document() const {
    return verdict_ == OutsideVerdict::kUsable ? document_ : nullptr;
}

xercesc::DOMElement* OutsideDocument::root() const {
    xercesc::DOMDocument* doc = document();
    return doc ? doc->getDocumentElement() : nullptr;
}

std::string OutsideDocument::failureText() const {
    if (!failure_) return std::string();
    try {
        std::rethrow_exception(failure_);
    } catch (const xercesc::SAXException& e) {
        return utf8(e.getMessage());
    } catch (const xercesc::XMLException& e) {
        return utf8(e.getMessage());
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return std::string();
}

bool OutsideDocument::failureReported() const {
    if (!failure_) return false;
    try {
        std::rethrow_exception(failure_);
    } catch (const xercesc::SAXException&) {
        return true;
    } catch (const xercesc::XMLException&) {
        return true;
    } catch (...) {
    }
    return false;
}

xercesc::DOMDocument* OutsideDocument::adoptDocument() {
    xercesc::DOMDocument* doc = document();
    if (!doc) return nullptr;
    parser_->adoptDocument();
    document_ = nullptr;
    verdict_ = OutsideVerdict::kNotWellFormed;  // nothing left here to use
    return doc;
}

std::unique_ptr<OutsideDomParser> OutsideDocument::releaseParser() {
    document_ = nullptr;
    verdict_ = OutsideVerdict::kNotWellFormed;
    return std::move(parser_);
}

void OutsideDocument::read(const xercesc::InputSource* input, const char* path,
                           OutsideSource source, const OutsideReading& reading,
                           std::size_t budget) {
    parser_ = std::make_unique<OutsideDomParser>(source, budget,
                                                 reading.pool ? reading.pool : poolFor(source));
    OutsideDomParser& parser = *parser_;
    parser.budget().setRoomDeadline(reading.roomDeadline);
    parser.setDoNamespaces(reading.namespaces);
    parser.setValidationScheme(reading.validation);
    parser.setCreateEntityReferenceNodes(reading.entityReferenceNodes);
    FirstError errors(reading.nonFatalErrorsGoOn);
    parser.setErrorHandler(&errors);
    bool ended = false;
    try {
        // A path as the parser itself opens it, so that its reports name it as before.
        if (input)
            parser.parse(*input);
        else
            parser.parse(path);
    } catch (const FirstError::Stop&) {
        ended = true;
    } catch (...) {
        ended = true;
        failure_ = std::current_exception();
    }
    parser.setErrorHandler(nullptr);
    if (errors.first) failure_ = errors.first;
    document_ = parser.getDocument();
    if (ended || failure_) {
        verdict_ = parser.budgetSpent()     ? (parser.budget().noRoom() ? OutsideVerdict::kNoRoom
                                                                        : OutsideVerdict::kBudgetSpent)
                   : parser.pastNodeBound() ? OutsideVerdict::kNodeBound
                                            : OutsideVerdict::kNotWellFormed;
    } else if (document_ && document_->getDocumentElement()) {
        verdict_ = OutsideVerdict::kUsable;
        errorCount_ = parser.getErrorCount();
    }
}

OutsideDocument readOutsideXml(std::string_view bytes, OutsideSource source,
                               const OutsideReading& reading) {
    const std::size_t budget = reading.budget
                                   ? reading.budget
                                   : (source == OutsideSource::kCaller ? callerBudget(bytes.size())
                                                                       : defaultBudget(source));
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                     reading.systemId);
    input.setCopyBufToStream(false);  // the bytes outlive the parse: no second copy of them
    OutsideDocument doc;
    doc.read(&input, nullptr, source, reading, budget);
    return doc;
}

OutsideDocument readOutsideXmlFile(const std::string& path, OutsideSource source,
                                   const OutsideReading& reading) {
    OutsideDocument doc;
    doc.read(nullptr, path.c_str(), source, reading,
             reading.budget ? reading.budget : defaultBudget(source));
    return doc;
}

}  // namespace Xml
