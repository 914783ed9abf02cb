#include "foundation/domparserpool.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace Xml {
namespace {

// More idle parsers of one kind than this are destroyed when they come back.
constexpr std::size_t kMaxIdle = 16;

struct Pool {
    std::mutex mutex;
    std::map<LentDomParser::Setup, std::vector<std::unique_ptr<xercesc::XercesDOMParser>>> idle;
};

Pool& pool() {
    static auto* p = new Pool;  // used until the last Xerces stop, however late
    return *p;
}

}  // namespace

LentDomParser::LentDomParser(Setup setup) : setup_(setup) {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        auto it = p.idle.find(setup);
        if (it != p.idle.end() && !it->second.empty()) {
            parser_ = std::move(it->second.back());
            it->second.pop_back();
        }
    }
    if (!parser_) {
        parser_ = std::make_unique<xercesc::XercesDOMParser>();
        setup_(*parser_);
    }
}

LentDomParser::~LentDomParser() {
    if (!reusable_ || !parser_) return;
    parser_->setErrorHandler(nullptr);
    parser_->resetDocumentPool();
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto& idle = p.idle[setup_];
    if (idle.size() < kMaxIdle) idle.push_back(std::move(parser_));
    // else destroyed with this object, after the lock is released
}

void dropIdleDomParsers() {
    std::map<LentDomParser::Setup, std::vector<std::unique_ptr<xercesc::XercesDOMParser>>> dropped;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    dropped.swap(p.idle);
}

}  // namespace Xml
