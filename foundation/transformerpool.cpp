#include "foundation/transformerpool.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

namespace Xml {
namespace {

// More idle transformers than this are destroyed when they come back.
constexpr std::size_t kMaxIdle = 16;

struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<xalanc::XalanTransformer>> idle;
};

// Made by the first transformer lent and used until the last Xalan stop, however late;
// trimming and dropping use it only where it exists, so they allocate nothing.
std::atomic<Pool*> g_pool{nullptr};

Pool& pool() {
    static auto* p = [] {
        auto* made = new Pool;
        g_pool.store(made);
        return made;
    }();
    return *p;
}

}  // namespace

LentTransformer::LentTransformer() {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.idle.empty()) {
            transformer_ = std::move(p.idle.back());
            p.idle.pop_back();
        }
    }
    if (!transformer_) transformer_ = std::make_unique<xalanc::XalanTransformer>();
}

LentTransformer::~LentTransformer() {
    if (!reusable_ || !transformer_) return;
    try {
        transformer_->clearStylesheetParams();
        transformer_->setWarningStream(&std::cerr);
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(transformer_));
        // else destroyed with this object, after the lock is released
    } catch (...) {
        // No memory to keep it: it goes with this object.
    }
}

// One at a time, destroyed outside the lock: trimming allocates nothing.
void trimIdleTransformers(std::size_t keep) {
    Pool* made = g_pool.load();
    if (!made) return;
    Pool& p = *made;
    for (;;) {
        std::unique_ptr<xalanc::XalanTransformer> dropped;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            if (p.idle.size() <= keep) return;
            dropped = std::move(p.idle.back());
            p.idle.pop_back();
        }
    }
}

void dropIdleTransformers() {
    std::vector<std::unique_ptr<xalanc::XalanTransformer>> dropped;
    Pool* made = g_pool.load();
    if (!made) return;
    Pool& p = *made;
    std::lock_guard<std::mutex> lock(p.mutex);
    dropped.swap(p.idle);
}

}  // namespace Xml
