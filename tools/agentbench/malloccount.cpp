// Preloaded into the daemon by agentbench: counts every heap allocation (malloc, calloc,
// realloc and the aligned forms; operator new goes through malloc) in a shared counter file
// named by AGENTBENCH_ALLOC_COUNTS, which the benchmark reads before and after a run.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<unsigned long>* counter = nullptr;

inline void count() {
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void mapCounter() {
    const char* path = ::getenv("AGENTBENCH_ALLOC_COUNTS");
    if (!path) return;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* at = ::mmap(nullptr, sizeof(std::atomic<unsigned long>), PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
    ::close(fd);
    if (at != MAP_FAILED) counter = static_cast<std::atomic<unsigned long>*>(at);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* ptr, size_t size) {
    count();
    return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
