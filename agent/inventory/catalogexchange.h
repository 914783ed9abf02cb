// The repository exchange of the extended inventory (the version call, then the catalog POST,
// then the answer turned into the extended document and cached), run on a thread of its own, so
// that a request waits for the repository without holding a lock and for no longer than its own
// deadline, while the answer is used whenever it comes. Requests that post the same call share
// its exchanges: each takes the outcome of an exchange that began after the request arrived (a
// change at the repository is seen by every request made after it; requests that arrived before
// an exchange began share it), at most one exchange of a call runs at a time, and at most
// `maxCalls` different calls run at once. An exchange whose outcome no caller takes reports its
// own failure, with the task id and user of the request that started it. Thread-safe; an object
// must outlive its exchanges (the destructor waits for them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/inventory/invexception.h"
#include "agent/inventory/invhandler.h"
#include "foundation/smcfg.h"
#include "foundation/ustring.h"

namespace inv_handler {

using Deadline = std::chrono::steady_clock::time_point;

class StampedDocument;  // extendedinventory.h

// What one exchange sends, and for whom.
struct CatalogCall {
    SmCfg::Settings settings;  // read by the version call and the status adjustment
    std::string url;           // of the POST, with its stamp
    std::string body;          // the request document
    std::string account;       // "" sends no credentials
    std::string password;
    std::string loginMode;
    uString repository;
    // The cached document whose stamp the URL carries (a 304 answer is that document); null when
    // it carries none.
    std::shared_ptr<const StampedDocument> stamped;
    // Whether the answer becomes "srextinv.xml": the call was made with the saved settings.
    bool cache = false;
    // Whether the answer's status is kept in memory for the status queries (their own road).
    bool remember = false;
    // Of the request that starts the exchange: its unwatched failure is logged with them.
    uString taskId;
    uString user;

    // Calls with equal keys send the same bytes with the same login and cache and keep alike:
    // they share exchanges.
    std::string key() const;
};

// The repository's answer turned into the extended document, once per exchange on the
// exchange's thread, and shared by every request that takes it. Owns the document's file,
// removed with the answer.
struct ExtendedAnswer {
    ExtendedAnswer() = default;
    ExtendedAnswer(const ExtendedAnswer&) = delete;
    ExtendedAnswer& operator=(const ExtendedAnswer&) = delete;
    ~ExtendedAnswer();

    // The extended document as "srextinv.xml" holds it (UTF-8), in a file of the inventory's
    // cache directory named as a temporary file beside "srextinv.xml": written once, read by
    // the requests that need a tree of it, never held in memory as text.
    std::string file;
    std::string status;            // its installedSoftware status value; "" when it has none
    bool bundleDescribed = false;  // its softwareInventory/bundle holds text
    bool busy = false;             // it holds an element "busy"
    bool notModified = false;      // a 304: the document is the cached one, still current
    bool cached = false;           // "srextinv.xml" holds it (written, or still current)
};

// How one exchange ended. Owns the answer's body file, deleted with the outcome.
struct CatalogOutcome {
    CatalogOutcome() = default;
    CatalogOutcome(const CatalogOutcome&) = delete;
    CatalogOutcome& operator=(const CatalogOutcome&) = delete;
    ~CatalogOutcome();

    bool versionKnown = false;
    std::int32_t loginState = -1;
    uString versionText;      // the version call's text: its version, or its failure's headers
    std::int32_t status = 0;  // of the POST; 0 when it was not made or not answered
    uString headerText;       // the POST answer's header map as text
    std::string failure;      // why the client, or the agent's reader, refused the answer
                              // (answer_failure); "" if taken
    std::string bodyFile;     // the body of a 200 answer taken whole; "" otherwise
    // What the version call, the POST or the reading threw, as its event says it (made on the
    // exchange's thread: no exception object is handed to the requests).
    CaughtFailure error;
    // Why an answer that came was not taken, in words (too large, cut short, a refused coding,
    // not readable...): a request shows the catalog cached last instead, saying so. "" when the
    // answer was taken, or when none came or the repository's answer itself was a failure.
    std::string refused;
    // The exchange's deadline, from its POST's start: the reading of its answer waits for room
    // in the peers' pool no longer.
    std::chrono::steady_clock::time_point deadline{};
    // The answer read: null when there is none (see the failures above and below).
    std::shared_ptr<const ExtendedAnswer> answer;
    bool noInventory = false;  // a 200 answer without a softwareInventory inside an output
    std::chrono::nanoseconds versionTime{0};
    std::chrono::nanoseconds postTime{0};
    std::chrono::nanoseconds parseTime{0};       // reading the answer (or the cache of a 304)
    std::chrono::nanoseconds adjustmentTime{0};  // the status adjustment
    std::chrono::nanoseconds cacheTime{0};       // writing "srextinv.xml" with its stamps
};

using CatalogOutcomePtr = std::shared_ptr<const CatalogOutcome>;

class CatalogExchanges {
public:
    // Runs one exchange on the exchange's thread; what it throws becomes the outcome's error.
    using Runner = std::function<std::shared_ptr<CatalogOutcome>(const CatalogCall&)>;
    // Reports an outcome nobody took, on the exchange's thread.
    using Report = std::function<void(const CatalogCall&, const CatalogOutcome&)>;

    CatalogExchanges(Runner run, Report report, std::size_t maxCalls);
    ~CatalogExchanges();
    CatalogExchanges(const CatalogExchanges&) = delete;
    CatalogExchanges& operator=(const CatalogExchanges&) = delete;

    // The outcome of an exchange of `call` that began at or after `arrival` (one that ended
    // already is taken at once; one under way that began before is waited out, and the next
    // one begun); null when `deadline` came first (the exchange goes on without this caller),
    // or, with `refused` (may be null) set, when `maxCalls` other calls are under way.
    CatalogOutcomePtr await(const CatalogCall& call, std::chrono::steady_clock::time_point arrival,
                            Deadline deadline, bool* refused = nullptr);

    // Blocks until no exchange runs.
    void drain();
    // Exchanges begun so far, exchanges running now, and callers waiting now.
    std::uint64_t started() const;
    int running() const;
    int waiting() const;

private:
    // A caller in await; served by the first exchange to end that began after its arrival.
    struct Waiter {
        std::chrono::steady_clock::time_point arrival;
        bool served = false;
        CatalogOutcomePtr outcome;
    };
    struct Slot {
        bool running = false;
        std::chrono::steady_clock::time_point began;  // of the running exchange, else the last
        CatalogOutcomePtr last;  // the last one's outcome, kept while the slot is in use
        std::list<Waiter*> waiters;
    };
    using Slots = std::map<std::string, Slot>;

    void start(Slots::iterator slot, const CatalogCall& call);
    // Ends the slot's exchange with `outcome`; true when a waiter takes it. The lock is held.
    bool deliver(Slot& slot, CatalogOutcomePtr outcome);
    void finish(const std::string& key, const CatalogCall& call, CatalogOutcomePtr outcome);
    void eraseIfIdle(Slots::iterator slot);

    const Runner run_;
    const Report report_;
    const std::size_t maxCalls_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Slots slots_;
    std::uint64_t started_ = 0;
    int running_ = 0;
    int waiting_ = 0;
};

// One exchange on the calling thread: the version call, then (when it succeeded) the POST, its
// body moved into a file of the inventory's cache directory; then the answer read into the
// extended document (readCatalogAnswer).
std::shared_ptr<CatalogOutcome> runCatalogExchange(const CatalogCall& call);

// The process's exchanges: runCatalogExchange, failures logged as the extended-inventory request
// logs them, at most kMaxCatalogCalls calls at once.
CatalogExchanges& catalogExchanges();

}  // namespace inv_handler
