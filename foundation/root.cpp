#include "foundation/root.h"

#include <cstdlib>
#include <mutex>

namespace OsUtil {
namespace {

// The root state lives in storage that is never destroyed: static destructors (a named lock
// released at exit) may still ask for the root after this file's own statics would be gone.
std::mutex& rootMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::string normalise(const char* value) {
    std::string r = (value && *value) ? value : "/";
    if (r.back() != '/') r += '/';
    return r;
}

struct RootState {
    std::string root = normalise(std::getenv(kRootEnvVar));
    std::uint64_t generation = 0;
};

RootState& state() {
    static RootState* s = new RootState;
    return *s;
}

}  // namespace

std::string rootDir() {
    std::lock_guard<std::mutex> g(rootMutex());
    return state().root;
}

std::string underRoot(const std::string& absPath) {
    std::string root = rootDir();
    if (root == "/") return absPath;
    size_t skip = 0;
    while (skip < absPath.size() && absPath[skip] == '/') ++skip;
    return root + absPath.substr(skip);
}

void setRootForTests(const std::string& root) {
    std::lock_guard<std::mutex> g(rootMutex());
    state().root = normalise(root.c_str());
    ++state().generation;
    setenv(kRootEnvVar, state().root.c_str(), 1);
}

std::uint64_t rootGeneration() {
    std::lock_guard<std::mutex> g(rootMutex());
    return state().generation;
}

}  // namespace OsUtil
