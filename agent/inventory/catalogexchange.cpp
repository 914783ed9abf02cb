#include "agent/inventory/catalogexchange.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "agent/core/answerfailure.h"
#include "agent/core/clientconstants.h"
#include "agent/core/obelclient.h"
#include "agent/core/repositoryversion.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/invhandler.h"
#include "corlink/corlink.h"
#include "foundation/clock.h"

namespace inv_handler {

std::string CatalogCall::key() const {
    // Each part ends in a NUL, which none of them holds: no two calls run together into one key.
    std::string key;
    for (const auto& [name, value] : settings) {
        key += name.str();
        key += '\0';
        key += value.str();
        key += '\0';
    }
    for (const std::string* part : {&url, &account, &password, &loginMode, &body}) {
        key += *part;
        key += '\0';
    }
    key += cache ? '1' : '0';
    key += remember ? '1' : '0';
    return key;
}

ExtendedAnswer::~ExtendedAnswer() {
    if (!file.empty()) std::remove(file.c_str());
}

CatalogOutcome::~CatalogOutcome() {
    if (!bodyFile.empty()) std::remove(bodyFile.c_str());
}

CatalogExchanges::CatalogExchanges(Runner run, Report report, std::size_t maxCalls)
    : run_(std::move(run)), report_(std::move(report)), maxCalls_(maxCalls) {}

CatalogExchanges::~CatalogExchanges() { drain(); }

CatalogOutcomePtr CatalogExchanges::await(const CatalogCall& call,
                                          std::chrono::steady_clock::time_point arrival,
                                          Deadline deadline, bool* refused) {
    if (refused) *refused = false;
    const std::string key = call.key();
    std::unique_lock<std::mutex> lock(mutex_);
    Slots::iterator slot = slots_.find(key);
    if (slot == slots_.end()) {
        if (slots_.size() >= maxCalls_) {
            if (refused) *refused = true;
            return nullptr;
        }
        slot = slots_.emplace(key, Slot()).first;
    }
    Slot& s = slot->second;  // stays in place while other slots come and go
    // An exchange that ended while the slot was in use and began after this arrival serves.
    if (!s.running && s.last && s.began >= arrival) {
        CatalogOutcomePtr outcome = s.last;
        eraseIfIdle(slot);
        return outcome;
    }
    Waiter me;
    me.arrival = arrival;
    const auto mine = s.waiters.insert(s.waiters.end(), &me);
    ++waiting_;
    for (;;) {
        if (me.served) break;
        // Nothing runs: an exchange begun now serves this caller.
        if (!s.running) start(slot, call);
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !me.served) break;
    }
    s.waiters.erase(mine);
    --waiting_;
    eraseIfIdle(slot);
    return me.outcome;
}

void CatalogExchanges::start(Slots::iterator slot, const CatalogCall& call) {
    Slot& s = slot->second;
    s.running = true;
    s.began = std::chrono::steady_clock::now();
    ++started_;
    ++running_;
    const std::string key = slot->first;
    try {
        std::thread([this, key, call] {
            std::shared_ptr<CatalogOutcome> outcome;
            try {
                outcome = run_(call);
            } catch (...) {
                outcome = std::make_shared<CatalogOutcome>();
                outcome->error =
                    describeException(std::current_exception(), InvConst::kRequestReportPrefix);
            }
            if (!outcome) outcome = std::make_shared<CatalogOutcome>();
            finish(key, call, std::move(outcome));
        }).detach();
    } catch (...) {
        // No thread: the exchange ends at once with what prevented it; the lock is held. The
        // caller starting it is among the waiters it serves.
        auto outcome = std::make_shared<CatalogOutcome>();
        outcome->error =
            describeException(std::current_exception(), InvConst::kRequestReportPrefix);
        deliver(s, std::move(outcome));
        --running_;
    }
}

bool CatalogExchanges::deliver(Slot& s, CatalogOutcomePtr outcome) {
    s.running = false;
    s.last = outcome;
    bool taken = false;
    for (Waiter* w : s.waiters) {
        if (w->served || w->arrival > s.began) continue;
        w->outcome = outcome;
        w->served = true;
        taken = true;
    }
    changed_.notify_all();
    return taken;
}

void CatalogExchanges::finish(const std::string& key, const CatalogCall& call,
                              CatalogOutcomePtr outcome) {
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slots::iterator slot = slots_.find(key);  // a running exchange's slot is never erased
        taken = deliver(slot->second, outcome);
        eraseIfIdle(slot);
    }
    if (!taken && report_) report_(call, *outcome);
    // Counted as running until its report is written, so that drain waits for that too.
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    changed_.notify_all();
}

void CatalogExchanges::eraseIfIdle(Slots::iterator slot) {
    if (!slot->second.running && slot->second.waiters.empty()) slots_.erase(slot);
}

void CatalogExchanges::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
}

std::uint64_t CatalogExchanges::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

int CatalogExchanges::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

int CatalogExchanges::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

namespace {

// Moves the client's body into a new file of the cache directory; "" when that failed.
std::string keepBody(ObelClient& client) {
    std::string path = std::string(getCacheDir()) + InvConst::kCatalogAnswerPrefix + "XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0) return std::string();
    ::close(fd);
    if (client.KeepFile(true, path.c_str())) return path;
    std::remove(path.c_str());
    return std::string();
}

// Why the client refused an answer that came, in words, when a request may show the catalog
// cached last instead: an answer cut short, too large, too slow, malformed (a refused coding
// too) or not stored. "" for an answer taken whole, and for what is no answer of the catalog's
// (none at all, a server not trusted, a login refused): those are the repository failing.
std::string refusal(const ObelClient& client) {
    const std::int32_t error = client.GetAnswerError();
    switch (error) {
        case ZCE_ANSWER_CUT:
        case ZCE_ANSWER_TOO_LARGE:
        case ZCE_ANSWER_TOO_SLOW:
        case ZCE_ANSWER_MALFORMED:
        case ZCE_ANSWER_CODING:
            return answer_failure::reasonFor(error);
        case ZCE_NO_ERROR:
            // Refused without an error of the library's: it came but could not be stored.
            return client.GetStatus() <= 0 && client.GetAnswerStatus() > 0
                       ? answer_failure::kNotStored
                       : "";
        default:
            return "";
    }
}

}  // namespace

std::shared_ptr<CatalogOutcome> runCatalogExchange(const CatalogCall& call) {
    using Clock = std::chrono::steady_clock;
    auto outcome = std::make_shared<CatalogOutcome>();
    try {
        Clock::time_point begin = Clock::now();
        outcome->versionKnown =
            getRepositoryVersion(outcome->loginState, outcome->versionText, call.settings) != 0;
        outcome->versionTime = Clock::now() - begin;
        if (!outcome->versionKnown) return outcome;

        ObelClientPost post;
        post.SetExchangeKind(obel::ExchangeKind::kCatalog);
        if (!call.account.empty()) post.SetCredentials(call.account, call.password);
        post.SetLoginMode(call.loginMode);
        post.SetUrl(call.url);
        post.SetBody(call.body);
        post.SetContentKind(0);
        begin = Clock::now();
        outcome->deadline =
            begin + std::chrono::duration_cast<Clock::duration>(OsUtil::scaledPeerWait(
                        std::chrono::milliseconds(obel::kCatalogDeadline.fixedMs)));
        post.Execute();
        outcome->postTime = Clock::now() - begin;
        outcome->status = post.GetStatus();
        outcome->headerText = uString(post.GetResponseHeaders().ToString());
        outcome->failure = answer_failure::describe(post);
        outcome->refused = refusal(post);
        if (outcome->status == InvConst::kHttpOk && !post.GetFileName().empty())
            outcome->bodyFile = keepBody(post);
    } catch (...) {
        outcome->error =
            describeException(std::current_exception(), InvConst::kRequestReportPrefix);
        return outcome;
    }
    // The answer is read here, whoever waits for it, and whether anyone still does.
    readCatalogAnswer(call, *outcome);
    return outcome;
}

CatalogExchanges& catalogExchanges() {
    static auto* exchanges =  // used by exchange threads until exit
        new CatalogExchanges(runCatalogExchange, logCatalogFailure, InvConst::kMaxCatalogCalls);
    return *exchanges;
}

}  // namespace inv_handler
