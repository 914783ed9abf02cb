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
    return key;
}

CatalogOutcome::~CatalogOutcome() {
    if (!bodyFile.empty()) std::remove(bodyFile.c_str());
}

CatalogExchanges::CatalogExchanges(Runner run, Report report, std::size_t maxCalls)
    : run_(std::move(run)), report_(std::move(report)), maxCalls_(maxCalls) {}

CatalogExchanges::~CatalogExchanges() { drain(); }

CatalogOutcomePtr CatalogExchanges::await(const CatalogCall& call, Deadline deadline,
                                          bool* refused) {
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
    // The exchange numbered `wanted` is the first to begin after this arrival.
    const std::uint64_t wanted = s.started + 1;
    ++s.waiting[wanted];
    ++waiting_;
    CatalogOutcomePtr outcome;
    for (;;) {
        if (s.finished >= wanted) {
            outcome = s.last;
            break;
        }
        // Nothing runs and nothing since the arrival has ended: this caller starts `wanted`.
        if (!s.running) start(slot, call);
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && s.finished < wanted)
            break;
    }
    if (--s.waiting[wanted] == 0) s.waiting.erase(wanted);
    --waiting_;
    eraseIfIdle(slot);
    return outcome;
}

void CatalogExchanges::start(Slots::iterator slot, const CatalogCall& call) {
    Slot& s = slot->second;
    s.running = true;
    ++s.started;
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
                outcome->error = std::current_exception();
            }
            if (!outcome) outcome = std::make_shared<CatalogOutcome>();
            finish(key, call, std::move(outcome));
        }).detach();
    } catch (...) {
        // No thread: the exchange ends at once with what prevented it; the lock is held.
        auto outcome = std::make_shared<CatalogOutcome>();
        outcome->error = std::current_exception();
        s.running = false;
        s.finished = s.started;
        s.last = std::move(outcome);
        --running_;
        changed_.notify_all();
    }
}

void CatalogExchanges::finish(const std::string& key, const CatalogCall& call,
                              CatalogOutcomePtr outcome) {
    bool watched = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slots::iterator slot = slots_.find(key);  // a running exchange's slot is never erased
        Slot& s = slot->second;
        s.running = false;
        s.finished = s.started;
        s.last = outcome;
        watched = !s.waiting.empty() && s.waiting.begin()->first <= s.finished;
        eraseIfIdle(slot);
        changed_.notify_all();
    }
    if (!watched && report_) report_(call, *outcome);
    // Counted as running until its report is written, so that drain waits for that too.
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    changed_.notify_all();
}

void CatalogExchanges::eraseIfIdle(Slots::iterator slot) {
    if (!slot->second.running && slot->second.waiting.empty()) slots_.erase(slot);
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
        post.Execute();
        outcome->postTime = Clock::now() - begin;
        outcome->status = post.GetStatus();
        outcome->headerText = uString(post.GetResponseHeaders().ToString());
        outcome->failure = answer_failure::describe(post);
        if (outcome->status == InvConst::kHttpOk && !post.GetFileName().empty())
            outcome->bodyFile = keepBody(post);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    return outcome;
}

CatalogExchanges& catalogExchanges() {
    static auto* exchanges =  // used by exchange threads until exit
        new CatalogExchanges(runCatalogExchange, logCatalogFailure, InvConst::kMaxCatalogCalls);
    return *exchanges;
}

}  // namespace inv_handler
