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
//  - more than kMaxCallerNodes nodes in all for kCaller, kMaxPeerNodes for kPeer (elements,
//    attributes, text nodes, CDATA sections, comments, processing instructions, entity
//    references), each counted at its event before the tree grows, a text node once per run of
//    character data between other nodes as the tree joins it: so that the tree stays small
//    whatever the document's shape;
//  - more memory held by the parser at once than its ParseBudget allows while it parses (its
//    scanner, buffers and the trees it keeps, all allocated through the budget): the allocation
//    that would pass the budget ends the parse, even inside one start tag, before the parser
//    has an event to tell. A caller's body gets callerBudget(its size), a peer's answer
//    kPeerBudget;
//  - for kPeer, more memory than the peers' answers in work at once may hold together
//    (peerPool(), kPeerBudget in all, their trees counted until released): the allocation that
//    would pass it waits for others to give memory back, up to kPeerPoolWait, or until the
//    reading's own deadline (OutsideReading::roomDeadline) for a reader with one (see ParsePool
//    for who gives way); then it ends the parse as the parser's own budget does, saying there
//    was no room (OutsideVerdict::kNoRoom) rather than that the document is too large.
// Each bound is far above any designed document, and together they keep the work of a parse
// linear in the document's size whatever its shape, and its memory within a budget. A parser
// serves one parse at a time; Xerces must be started. A parser whose budget was spent is never
// used again (its objects may be left inconsistent): make a new one; the pools drop it.
//
// Which bound holds where. Every bound above holds on both ways in:
//  - readOutsideXml / readOutsideXmlFile (below), the one way to read outside XML into a tree:
//    a caller's body (kCaller: the request body's tree), and as kPeer the repository's answers
//    and their caches (the extended inventory, the version reply, dependency answers), the
//    downloaded manifests and catalogs of the install engine, the lite repository's catalog
//    and an old log to migrate. It says whether the tree is usable, and why not (OutsideVerdict).
//  - OutsideSaxParser, for roads that need no tree: the outline and reading of a caller's body
//    before its rights (kCaller, its budget set from the body's size by the road).
// A node bound (kMaxCallerNodes, kMaxPeerNodes) and a budget (callerBudget, kPeerBudget) follow
// the source. Files the agent wrote itself are read with Xml::ownFileParser (xmlplatform.h),
// where none of these bounds holds, only the refusal of anything external and a bound on entity
// expansions; stylesheets and the documents Xalan reads by path are read by Xalan's own parser
// with the same settings.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <xercesc/framework/MemoryManager.hpp>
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
constexpr std::size_t kMaxCallerNodes = 1 << 20;
// Nodes of a peer's answer: a real catalog of a few thousand items of some 15 nodes each holds
// about 10^5, so the bound is twice to five times that.
constexpr std::size_t kMaxPeerNodes = 1 << 18;

// Memory a parser may hold at once while it parses, in bytes: its scanner, its buffers and the
// trees it keeps (a DOM parser keeps each document it built until its pool is reset or the
// document adopted), each allocation counted as the system's allocator holds it (with its header
// and 32 bytes of book-keeping, in 16 bytes), so that the process's own peak follows. The parse
// itself ends kBudgetReportRoom below the budget, so that the refusal can be reported within it.
// What Xerces allocates outside the parser (its global tables, the copy of a memory input
// source's bytes, transcoders' own buffers) and the reader's own counts of names are not
// counted.
//
// A caller's body of n bytes: kCallerBudgetPerByte * n + kCallerBudgetBase. Read with
// namespaces into a tree, text and base64 blocks take 2 to 5 times their size beyond the
// parser's own 0.3 MB, long names and values 8; the largest designed body, another host's
// inventory of 5,000 components and as many ignored (1.1 MB of nodes of 14 bytes), takes 17.2 MB
// and reads within 24.8 MB. Shapes of nodes of a few bytes take up to 80 times their size and end
// at the budget. The agent holds at most 16 times a request and 16 MiB before the rights: the
// parser's part is at most nine tenths of that for a body of 0.22 MB (the smallest that can fill
// the budget), three quarters at 1 MB and half at 16 MB.
constexpr std::size_t kCallerBudgetPerByte = 8;
constexpr std::size_t kCallerBudgetBase = std::size_t{16} << 20;
// A peer's answer, whatever its size, and the peers' answers in work at once together: a tree
// at kMaxPeerNodes in any shape takes a tenth of it; a long text, long names or one start tag of
// millions of attributes, which the node bound does not see, end here.
constexpr std::size_t kPeerBudget = std::size_t{512} << 20;
// How long a peer's parse waits for the others to give back memory it needs of peerPool().
constexpr std::chrono::milliseconds kPeerPoolWait{10000};
// Kept back from every budget for the error report of a refusal.
constexpr std::size_t kBudgetReportRoom = 64 * 1024;

// The budget for a caller's body of `bodyBytes` bytes; the largest size_t past what it can say.
constexpr std::size_t callerBudget(std::size_t bodyBytes) {
    constexpr std::size_t most = static_cast<std::size_t>(-1);
    return bodyBytes > (most - kCallerBudgetBase) / kCallerBudgetPerByte
               ? most
               : kCallerBudgetPerByte * bodyBytes + kCallerBudgetBase;
}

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
    // Nodes of the tree, false past kMaxCallerNodes in all for kCaller, kMaxPeerNodes for kPeer: an
    // element with its attributes; character data, a text node when it begins a run (any other
    // node, and the start or end of a level, ends a run); another node.
    bool addElement(std::size_t attributes);
    bool addCharacters();
    bool addNode();

private:
    std::size_t maxNodes() const;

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

// Memory that several parsers' budgets hold together (each allocation of theirs counted here
// too, as long as it is held), bounded while they parse: the peers' answers in work at once
// share one. An allocation of a parse that would pass the limit waits for others to give memory
// back, at most `wait`, and is refused when none came in time; anything outside a parse is
// counted, never refused. A parse with a deadline of its own (a reader that may wait longer: the
// repository's answer within its exchange's deadline, a request's reading of the cached answer
// within the request's) waits until that deadline instead, but gives way to a parse with a later
// deadline that waits too: from the moment it sees one, it waits `wait` at most. So two parses
// that each hold what the other needs never wait for each other to their deadlines: the one whose
// deadline comes first ends after the short wait, and gives its memory to the other. Thread-safe;
// outlives every budget that uses it.
class ParsePool {
public:
    ParsePool(std::size_t limit, std::chrono::milliseconds wait);
    ParsePool(const ParsePool&) = delete;
    ParsePool& operator=(const ParsePool&) = delete;

    std::size_t limit() const { return limit_; }
    // Bytes held now by every budget of the pool.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    // Parses waiting for room now.
    std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

    // `bytes` more for a parse: true when they fit, at once or within the wait (until `until`
    // when it is set, see above).
    bool take(std::size_t bytes, std::chrono::steady_clock::time_point until = {});
    // `bytes` more outside a parse: always taken.
    void add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void give(std::size_t bytes);

private:
    bool tryTake(std::size_t bytes);

    const std::size_t limit_;  // bytes
    const std::chrono::milliseconds wait_;
    std::atomic<std::size_t> held_{0};  // bytes
    std::atomic<std::size_t> waiting_{0};
    std::mutex mutex_;  // with changed_, wakes the parses that wait
    std::condition_variable changed_;
    // The parses waiting until a deadline of their own, ranked by (deadline, arrival): the later
    // deadline, then the earlier arrival, ranks higher. Guarded by mutex_.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> patient_;
    std::uint64_t arrivals_ = 0;  // guarded by mutex_
};

// The pool of the peers' answers: kPeerBudget, waits of kPeerPoolWait.
ParsePool& peerPool();
// The pool a parser of the source uses unless its maker names another: peerPool() for kPeer,
// none for kCaller (the bodies of callers are bounded together before they are read).
ParsePool* poolFor(OutsideSource source);

// The memory manager of one parser: every allocation of the parser and of the documents it
// builds goes through it and is counted. While the parser reads a document (on the thread that
// parses, from the start of the document to its end, or to the next parse when it failed), an
// allocation that would make it hold more than its limit is refused with an XMLException, which
// the scanner reports as a fatal error and which ends the parse as one that is not well-formed;
// the error report itself, and anything outside a parse (a caller working on a tree it was
// given), is never refused. Freeing always works. Made by its parser, it lives until the parser
// and everything allocated through it are gone (a document adopted from the parser, an
// exception the error handler threw that holds text of it), however long they outlive the
// parser. Thread-safe: a document may be released on another thread; the limit is set by the
// parser's user between parses.
class ParseBudget final : public xercesc::MemoryManager {
public:
    ParseBudget(const ParseBudget&) = delete;
    ParseBudget& operator=(const ParseBudget&) = delete;

    // Bytes the parser may hold at once while it parses (see kBudgetReportRoom).
    std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
    void setLimit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
    // True once a parse ended because it would have passed the limit: the parser must not serve
    // another.
    bool spent() const { return spent_.load(std::memory_order_relaxed); }
    // Bytes held now, and the most held at once since the budget was made or resetPeak.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    void resetPeak() { peak_.store(held(), std::memory_order_relaxed); }
    // Until when an allocation of the next parses may wait for room in the pool (ParsePool::take);
    // none (the default) for the pool's own wait. Set by the parser's user between parses.
    void setRoomDeadline(std::chrono::steady_clock::time_point until) {
        roomDeadline_.store(until, std::memory_order_relaxed);
    }
    // True when the parse that spent the budget ended because the pool had no room for it in
    // time, not at the budget's own limit.
    bool noRoom() const { return noRoom_.load(std::memory_order_relaxed); }

    // Budgets alive in the process: one per parser, and one per parser gone while something it
    // allocated is still held. Back where it was once parsers and what they made are gone, or
    // something allocated through a budget was never freed.
    static std::size_t live();

    // Exceptions of the library hold their text in its own global manager: they may outlive the
    // parser.
    xercesc::MemoryManager* getExceptionMemoryManager() override;
    void* allocate(XMLSize_t size) override;
    void deallocate(void* p) override;

private:
    friend class ParseBudgetOwner;
    struct Block;  // the book-keeping before each allocation

    ParseBudget(std::size_t limit, ParsePool* pool);
    ~ParseBudget() override;
    // A parse starts or ends on the calling thread.
    void startParse();
    void endParse();
    // The parse reports an error: what is allocated meanwhile (the exception the error handler
    // may throw) is the user's, not the parse's.
    void setReporting(bool reporting) { reporting_ = reporting; }
    // The owner lets go, its parser gone. When a parse spent the budget, what the library
    // allocated during it and left behind as it unwound the refusal (it gives back what it
    // holds only in part, as after any failed allocation) is freed now, unless `keepSpentParse`:
    // its document was adopted. The budget goes with the last allocation still held.
    void release(bool keepSpentParse);
    // One reference fewer; the last deletes the budget.
    void unref();
    // Ends the parse: the budget is spent.
    [[noreturn]] void refuse();

    std::atomic<std::size_t> refs_{1};  // the owner and each allocation held
    std::atomic<std::size_t> held_{0};  // bytes, as the system's allocator holds them
    std::atomic<std::size_t> peak_{0};  // bytes
    std::atomic<std::size_t> limit_;    // bytes
    ParsePool* const pool_;             // counts every allocation too; null for none
    std::atomic<bool> spent_{false};
    std::atomic<bool> noRoom_{false};
    std::atomic<std::chrono::steady_clock::time_point> roomDeadline_{};
    // The thread of the parse under way; none between parses.
    std::atomic<std::thread::id> parsingThread_{};
    // Read and written by the parsing thread only:
    std::uint64_t parse_ = 0;       // the serial of the current or last parse
    std::uint64_t spentParse_ = 0;  // the parse that spent the budget
    bool reporting_ = false;
    std::mutex mutex_;         // guards blocks_
    Block* blocks_ = nullptr;  // every allocation held
};

// Holds a parser's budget from before the parser is made until after it is destroyed, so that
// every allocation and release the parser makes, its destructor's included, finds it alive.
class ParseBudgetOwner {
public:
    ParseBudgetOwner(const ParseBudgetOwner&) = delete;
    ParseBudgetOwner& operator=(const ParseBudgetOwner&) = delete;

    ParseBudget& budget() { return *budget_; }
    const ParseBudget& budget() const { return *budget_; }
    // Shorthands of the budget's own.
    void setBudget(std::size_t bytes) { budget_->setLimit(bytes); }
    bool budgetSpent() const { return budget_->spent(); }

protected:
    ParseBudgetOwner(std::size_t limit, ParsePool* pool) : budget_(new ParseBudget(limit, pool)) {}
    ~ParseBudgetOwner() { budget_->release(keepSpentParse_); }
    void startParse() { budget_->startParse(); }
    void endParse() { budget_->endParse(); }
    void setReporting(bool reporting) { budget_->setReporting(reporting); }
    // The document of the last parse outlives the parser.
    void keepLastParse() { keepSpentParse_ = true; }

private:
    ParseBudget* budget_;
    bool keepSpentParse_ = false;
};

// The budget a parser was made with; null for a parser not made here.
ParseBudget* budgetOf(xercesc::XercesDOMParser& parser);
ParseBudget* budgetOf(xercesc::SAXParser& parser);
// True when the parser was made here and its budget was spent: it must not serve another parse.
bool budgetSpent(xercesc::XercesDOMParser& parser);
bool budgetSpent(xercesc::SAXParser& parser);

// A Xerces parser (Base) with the limits enforced on its own events, and its memory on its
// budget's allocations. The budget comes first among its bases, so it outlives the parser.
template <class Base>
class LimitedParser : public ParseBudgetOwner, public Base {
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
    void startDocument() override;
    void endDocument() override;
    void error(const unsigned int errCode, const XMLCh* const errDomain,
               const xercesc::XMLErrorReporter::ErrTypes type, const XMLCh* const errorText,
               const XMLCh* const systemId, const XMLCh* const publicId, const XMLFileLoc lineNum,
               const XMLFileLoc colNum) override;

    // True when the last parse ended at the node bound.
    bool pastNodeBound() const { return pastNodeBound_; }

protected:
    LimitedParser(OutsideSource source, std::size_t budget, ParsePool* pool);
    ~LimitedParser() override;

private:
    const xercesc::XMLScanner& scanner() const;
    // Ends the parse as the scanner ends it for a document that is not well-formed.
    [[noreturn]] void refuse(const char* text);
    [[noreturn]] void refuseNodes();
    // The names and namespace declarations of an element's start; refuses past a limit.
    std::size_t checkNames(const xercesc::XMLElementDecl& elemDecl, const XMLCh* elemPrefix,
                           const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                           XMLSize_t attrCount);

    OutsideLimits limits_;
    bool pastNodeBound_ = false;
};

template <>
const xercesc::XMLScanner& LimitedParser<xercesc::XercesDOMParser>::scanner() const;
template <>
const xercesc::XMLScanner& LimitedParser<xercesc::SAXParser>::scanner() const;
extern template class LimitedParser<xercesc::XercesDOMParser>;
extern template class LimitedParser<xercesc::SAXParser>;

// The budget a parser gets when its maker names none: kPeerBudget for a peer's answer; for a
// caller's body, whose size the parser cannot know, that of the largest body the agent reads (a
// maker that knows the size states callerBudget of it).
constexpr std::size_t kLargestCallerBody = std::size_t{64} << 20;
constexpr std::size_t defaultBudget(OutsideSource source) {
    return source == OutsideSource::kPeer ? kPeerBudget : callerBudget(kLargestCallerBody);
}

class OutsideDomParser : public LimitedParser<xercesc::XercesDOMParser> {
public:
    explicit OutsideDomParser(OutsideSource source)
        : OutsideDomParser(source, defaultBudget(source)) {}
    // With a budget of `budget` bytes (setBudget changes it between parses), in `pool`.
    OutsideDomParser(OutsideSource source, std::size_t budget)
        : OutsideDomParser(source, budget, poolFor(source)) {}
    OutsideDomParser(OutsideSource source, std::size_t budget, ParsePool* pool)
        : LimitedParser(source, budget, pool) {}
};

// The parser hears the scanner's events only while some handler is installed: one of its own
// stays installed for its whole life, so the limits hold with or without the user's handlers.
class OutsideSaxParser : public LimitedParser<xercesc::SAXParser> {
public:
    explicit OutsideSaxParser(OutsideSource source)
        : OutsideSaxParser(source, defaultBudget(source)) {}
    // With a budget of `budget` bytes (setBudget changes it between parses).
    OutsideSaxParser(OutsideSource source, std::size_t budget);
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

// A user's handler installed on a SAX parser for one scope, and removed when the scope ends
// however it ends (a parse that throws, memory that ran out). Handlers must leave a parser in
// the reverse order of their coming: the parser's removal of one that is not the last installed
// never returns (OutsideSaxParser's own handler is the first). So a user's handler is installed
// through this guard only, made after whatever else the parse needs and before the parse.
class InstalledHandler {
public:
    // Both must outlive the guard.
    InstalledHandler(xercesc::SAXParser& parser, xercesc::XMLDocumentHandler& handler)
        : parser_(parser), handler_(handler) {
        parser_.installAdvDocHandler(&handler_);
    }
    ~InstalledHandler() { parser_.removeAdvDocHandler(&handler_); }
    InstalledHandler(const InstalledHandler&) = delete;
    InstalledHandler& operator=(const InstalledHandler&) = delete;

private:
    xercesc::SAXParser& parser_;
    xercesc::XMLDocumentHandler& handler_;
};

// Why a document from outside is not usable.
enum class OutsideVerdict {
    kUsable,
    kNotWellFormed,  // unreadable, malformed, without a document element, or past a bound
                     // other than the two below (nesting, attributes, names, entities...)
    kNodeBound,      // more nodes than its source may have (kMaxCallerNodes, kMaxPeerNodes)
    kBudgetSpent,    // its parser would have held more than its budget
    kNoRoom,         // its pool had no room for it within the wait: others held the memory; the
                     // same document may be read once they gave it back
};

// How a road reads its document into a tree, where it differs from the parser's defaults.
struct OutsideReading {
    bool namespaces = false;
    xercesc::AbstractDOMParser::ValSchemes validation = xercesc::AbstractDOMParser::Val_Never;
    bool entityReferenceNodes = true;
    // Errors that are no fatal ones (validity errors of a document that names a document type)
    // leave the document usable, counted in errorCount(); otherwise the first ends the reading.
    bool nonFatalErrorsGoOn = false;
    // Bytes the parser may hold; 0 for callerBudget of the bytes' size (a caller's bytes) or
    // defaultBudget of the source.
    std::size_t budget = 0;
    // The pool the parser's budget shares; null for poolFor(source).
    ParsePool* pool = nullptr;
    // Until when an allocation may wait for room others hold in the pool (ParsePool::take): a
    // reader with a deadline of its own; none (the default) for the pool's own wait.
    std::chrono::steady_clock::time_point roomDeadline{};
    // The input's name in the parser's reports (bytes only; a file is named by its path).
    const char* systemId = "outside";
};

// A document from outside read by readOutsideXml: the parser that read it, which owns the tree,
// and whether it is usable. Move-only; Xerces must stay started while it (or a document or
// parser taken from it) lives. One thread at a time.
class OutsideDocument {
public:
    OutsideDocument(OutsideDocument&&) noexcept;
    OutsideDocument& operator=(OutsideDocument&&) noexcept;
    ~OutsideDocument();

    explicit operator bool() const { return verdict_ == OutsideVerdict::kUsable; }
    OutsideVerdict verdict() const { return verdict_; }
    // The tree and its document element; null unless usable.
    xercesc::DOMDocument* document() const;
    xercesc::DOMElement* root() const;
    // Errors that did not end a usable reading (OutsideReading::nonFatalErrorsGoOn).
    std::size_t errorCount() const { return errorCount_; }
    // What ended an unusable reading: the parser's first error report (a SAXParseException with
    // its text and position, the text naming the bound for a refusal), or what else the parse
    // threw; null when usable, or when a document that ended without error has no element.
    // Rethrown, it is the exception a throwing error handler would have let out of the parse.
    const std::exception_ptr& failure() const { return failure_; }
    // The failure's text; "" when there is none.
    std::string failureText() const;
    // True when the failure is the parser's word on the input (an error report, or an
    // XMLException such as a file that cannot be opened), whose text failureText() gives; false
    // for anything else the parse threw (out of memory), and when there is no failure.
    bool failureReported() const;

    // Hands the usable tree over: the caller releases it (DOMDocument::release) before Xerces
    // stops; it outlives this object and its parser. Null unless usable; once only.
    xercesc::DOMDocument* adoptDocument();
    // Hands the parser, with the tree it owns, to a caller that keeps the two together.
    std::unique_ptr<OutsideDomParser> releaseParser();

private:
    friend OutsideDocument readOutsideXml(std::string_view, OutsideSource, const OutsideReading&);
    friend OutsideDocument readOutsideXmlFile(const std::string&, OutsideSource,
                                              const OutsideReading&);
    OutsideDocument() = default;
    // Reads input, or the file at path when input is null.
    void read(const xercesc::InputSource* input, const char* path, OutsideSource source,
              const OutsideReading& reading, std::size_t budget);

    std::unique_ptr<OutsideDomParser> parser_;
    xercesc::DOMDocument* document_ = nullptr;  // owned by parser_ unless adopted
    OutsideVerdict verdict_ = OutsideVerdict::kNotWellFormed;
    std::size_t errorCount_ = 0;
    std::exception_ptr failure_;
};

// The one way to read a document from outside into a tree: bytes, or the file at a path, read
// by an OutsideDomParser of the source with every limit above, and judged as a whole. Never
// throws for what the input holds or lacks (a missing file is not well-formed); only for a
// parser that cannot be made.
OutsideDocument readOutsideXml(std::string_view bytes, OutsideSource source,
                               const OutsideReading& reading = {});
OutsideDocument readOutsideXmlFile(const std::string& path, OutsideSource source,
                                   const OutsideReading& reading = {});

}  // namespace Xml
