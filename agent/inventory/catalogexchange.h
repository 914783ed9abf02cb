// The repository exchange of the extended inventory (the version call, then the catalog POST),
// run on a thread of its own, so that a request waits for the repository without holding a lock
// and for no longer than its own deadline. Requests that post the same call share its
// exchanges: each takes the outcome of an exchange that began after it arrived (a change at the
// repository is seen by every request made after it), at most one exchange of a call runs at a
// time, and at most `maxCalls` different calls run at once. An exchange that ends when nobody
// waits for it any more reports its own failure, with the task id and user of the request that
// started it. Thread-safe; an object must outlive its exchanges (the destructor waits for them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/smcfg.h"
#include "foundation/ustring.h"

namespace inv_handler {

using Deadline = std::chrono::steady_clock::time_point;

// What one exchange sends, and for whom.
struct CatalogCall {
    SmCfg::Settings settings;  // read by the version call
    std::string url;           // of the POST, with its stamp
    std::string body;          // the request document
    std::string account;       // "" sends no credentials
    std::string password;
    std::string loginMode;
    uString repository;
    // Of the request that starts the exchange: its unwatched failure is logged with them.
    uString taskId;
    uString user;

    // Calls with equal keys send the same bytes with the same login and share exchanges.
    std::string key() const;
};

// How one exchange ended. Owns the answer's body file, deleted with the outcome.
struct CatalogOutcome {
    CatalogOutcome() = default;
    CatalogOutcome(const CatalogOutcome&) = delete;
    CatalogOutcome& operator=(const CatalogOutcome&) = delete;
    ~CatalogOutcome();

    bool versionKnown = false;
    std::int32_t loginState = -1;
    uString versionText;       // the version call's text: its version, or its failure's headers
    std::int32_t status = 0;   // of the POST; 0 when it was not made or not answered
    uString headerText;        // the POST answer's header map as text
    std::string failure;       // why the client refused the answer (answer_failure); "" if taken
    std::string bodyFile;      // the body of a 200 answer taken whole; "" otherwise
    std::exception_ptr error;  // what the version call or the POST threw
    std::chrono::nanoseconds versionTime{0};
    std::chrono::nanoseconds postTime{0};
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

    // The outcome of an exchange of `call` that began after this arrival; null when `deadline`
    // came first (the exchange goes on without this caller), or, with `refused` (may be null)
    // set, when `maxCalls` other calls are under way.
    CatalogOutcomePtr await(const CatalogCall& call, Deadline deadline, bool* refused = nullptr);

    // Blocks until no exchange runs.
    void drain();
    // Exchanges begun so far, exchanges running now, and callers waiting now.
    std::uint64_t started() const;
    int running() const;
    int waiting() const;

private:
    struct Slot {
        std::uint64_t started = 0;   // exchanges begun
        std::uint64_t finished = 0;  // exchanges ended; the last one's outcome below
        bool running = false;
        CatalogOutcomePtr last;
        std::map<std::uint64_t, int> waiting;  // callers by the exchange they wait for
    };
    using Slots = std::map<std::string, Slot>;

    void start(Slots::iterator slot, const CatalogCall& call);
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

// One exchange on the calling thread: the version call, then (when it succeeded) the POST; the
// body of a 200 answer is moved into a file of the inventory's cache directory.
std::shared_ptr<CatalogOutcome> runCatalogExchange(const CatalogCall& call);

// The process's exchanges: runCatalogExchange, failures logged as the extended-inventory request
// logs them, at most kMaxCatalogCalls calls at once.
CatalogExchanges& catalogExchanges();

}  // namespace inv_handler
