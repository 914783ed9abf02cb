#include "foundation/domparserpool.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/outsidexml.h"

namespace Xml {
namespace {

// More idle parsers of one kind than this are destroyed when they come back.
constexpr std::size_t kMaxIdle = 16;

template <class Parser, class Setup>
struct Pool {
    std::mutex mutex;
    std::map<Setup, std::vector<std::unique_ptr<Parser>>> idle;

    std::unique_ptr<Parser> take(Setup setup) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = idle.find(setup);
            if (it != idle.end() && !it->second.empty()) {
                std::unique_ptr<Parser> parser = std::move(it->second.back());
                it->second.pop_back();
                return parser;
            }
        }
        return setup();
    }

    void give(Setup setup, std::unique_ptr<Parser>& parser) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& kept = idle[setup];
        if (kept.size() < kMaxIdle) kept.push_back(std::move(parser));
        // else destroyed by the caller, after the lock is released
    }

    // One at a time, destroyed outside the lock: trimming allocates nothing.
    void trim(std::size_t keep) {
        for (;;) {
            std::unique_ptr<Parser> dropped;
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (auto& [setup, kept] : idle) {
                    if (kept.size() <= keep) continue;
                    dropped = std::move(kept.back());
                    kept.pop_back();
                    break;
                }
            }
            if (!dropped) return;
        }
    }

    void drop() {
        std::map<Setup, std::vector<std::unique_ptr<Parser>>> dropped;
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(idle);
    }
};

using DomPool = Pool<xercesc::XercesDOMParser, LentDomParser::Setup>;
using SaxPool = Pool<xercesc::SAXParser, LentSaxParser::Setup>;

// Made by the first parser lent and used until the last Xerces stop, however late; trimming
// and dropping use only pools that exist, so they allocate nothing.
std::atomic<DomPool*> g_domPool{nullptr};
std::atomic<SaxPool*> g_saxPool{nullptr};

DomPool& domPool() {
    static auto* p = [] {
        auto* made = new DomPool;
        g_domPool.store(made);
        return made;
    }();
    return *p;
}

SaxPool& saxPool() {
    static auto* p = [] {
        auto* made = new SaxPool;
        g_saxPool.store(made);
        return made;
    }();
    return *p;
}

}  // namespace

LentDomParser::LentDomParser(Setup setup) : setup_(setup), parser_(domPool().take(setup)) {}

LentDomParser::~LentDomParser() {
    if (!reusable_ || !parser_ || budgetSpent(*parser_)) return;
    try {
        parser_->setErrorHandler(nullptr);
        parser_->resetDocumentPool();
        domPool().give(setup_, parser_);
    } catch (...) {
        // No memory to keep it: it goes with this object.
    }
}

LentSaxParser::LentSaxParser(Setup setup) : setup_(setup), parser_(saxPool().take(setup)) {}

LentSaxParser::~LentSaxParser() {
    if (!reusable_ || !parser_ || budgetSpent(*parser_)) return;
    try {
        parser_->setErrorHandler(nullptr);
        saxPool().give(setup_, parser_);
    } catch (...) {
        // No memory to keep it: it goes with this object.
    }
}

void trimIdleParsers(std::size_t keep) {
    if (DomPool* p = g_domPool.load()) p->trim(keep);
    if (SaxPool* p = g_saxPool.load()) p->trim(keep);
}

void dropIdleDomParsers() {
    if (DomPool* p = g_domPool.load()) p->drop();
    if (SaxPool* p = g_saxPool.load()) p->drop();
}

}  // namespace Xml
