#include "foundation/sourcecache.h"

#include <map>
#include <mutex>
#include <utility>

namespace Xml {
namespace {

// Larger files are parsed for each transform: a kept tree costs several times the file.
constexpr off_t kMaxKeptFileSize = 1 << 20;
// Paths kept at once; the oldest entry makes room for a new path.
constexpr std::size_t kMaxEntries = 32;

struct Entry {
    FileStamp stamp;
    std::shared_ptr<const ParsedSource> source;
    unsigned long long added = 0;
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    unsigned long long additions = 0;
};

Cache& cache() {
    static auto* c = new Cache;  // used until the last Xalan stop, however late
    return *c;
}

}  // namespace

std::shared_ptr<const ParsedSource> keptSource(const std::string& path) {
    FileStamp now;
    if (path.empty() || !FileStamp::of(path, now)) return nullptr;
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.entries.find(path);
    if (it == c.entries.end()) return nullptr;
    if (it->second.stamp != now) {
        c.entries.erase(it);
        return nullptr;
    }
    return it->second.source;
}

void keepSource(const std::string& path, const FileStamp& before,
                const std::shared_ptr<const ParsedSource>& source) {
    FileStamp after;
    if (!source || !source->document || path.empty() || !FileStamp::of(path, after) ||
        after != before || !before.settled() || before.size > kMaxKeptFileSize)
        return;
    std::shared_ptr<const ParsedSource> evicted;  // freed outside the lock
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.entries.size() >= kMaxEntries && c.entries.find(path) == c.entries.end()) {
        auto oldest = c.entries.begin();
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
            if (it->second.added < oldest->second.added) oldest = it;
        evicted = std::move(oldest->second.source);
        c.entries.erase(oldest);
    }
    Entry& entry = c.entries[path];
    if (entry.source) evicted = std::move(entry.source);
    entry.stamp = before;
    entry.source = source;
    entry.added = ++c.additions;
}

void dropKeptSources() {
    std::map<std::string, Entry> dropped;
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    dropped.swap(c.entries);
}

}  // namespace Xml
