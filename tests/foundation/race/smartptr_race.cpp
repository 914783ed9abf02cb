// Copies of one smart pointer made and dropped on several threads, built with ThreadSanitizer:
// any unguarded access to a shared count makes the sanitizer fail this program.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/root.h"
#include "foundation/smartptr.h"

namespace {

struct Tracked {
    virtual ~Tracked() = default;
};

}  // namespace

int main() {
    char dir[] = "/tmp/kta-sprace-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    OsUtil::setRootForTests(dir);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        {
            smartPtr<Tracked, 0> shared(new Tracked);
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([copy = shared]() {
                    for (int i = 0; i < 200; ++i) {
                        smartPtr<Tracked, 0> local(copy);
                        smartPtr<Tracked, 0> other;
                        other = local;
                    }
                });
            }
        }  // the creator lets go while the threads still copy
        for (auto& t : threads) t.join();
    }
    std::filesystem::remove_all(dir);
    std::puts("ok");
    return 0;
}
