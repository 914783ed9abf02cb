/*
 * Wraps POSIX and OpenSSL calls for the library: three statically initialised mutexes behind a
 * scope lock, a counting event built from a mutex and a condition variable, and sockets that
 * OSConnect leaves non-blocking. Send, receive and the TLS handshake retry with poll waits against
 * one deadline fixed at their first try. File opening takes a non-waiting fcntl record lock and
 * can be retried for some seconds. Threads start detached with a fixed stack, and SIGPIPE is
 * ignored process-wide once OSInitializeSocket has run.
 */
#include "corlink/osfunc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

// When 0, OSCreateSemaphoreEvent returns null, and signalling and waiting do nothing.
int UseMutex = 1;

namespace {
// One initializer per name below OS_CS_COUNT.
pthread_mutex_t gCriticalSections[OS_CS_COUNT] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
}  // namespace

// The mutexes are statically initialised so that a lock taken before CorlinkInit or after
// CorlinkTerm is still sound; creating and releasing them are kept as calls for the set-up.
int OSInitializeCriticalSections() { return 0; }
void OSReleaseAllCriticalSections() {}

// A name outside 0 to OS_CS_COUNT - 1 makes both the constructor and the destructor do nothing, so
// lock and unlock stay paired.
OSCriticalSection::OSCriticalSection(int name) : name_(name) {
    if (name_ >= 0 && name_ < OS_CS_COUNT) pthread_mutex_lock(&gCriticalSections[name_]);
}

OSCriticalSection::~OSCriticalSection() {
    if (name_ >= 0 && name_ < OS_CS_COUNT) pthread_mutex_unlock(&gCriticalSections[name_]);
}

struct semaphore_t {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    int32_t count;
};

semaphore_t* OSCreateSemaphoreEvent() {
    if (!UseMutex) return nullptr;
    semaphore_t* event = new (std::nothrow) semaphore_t;
    if (!event) return nullptr;
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_cond_init(&event->condition, nullptr);
    event->count = 0;
    return event;
}

void OSSignalSemaphoreEvent(semaphore_t* event) {
    if (!event || !UseMutex) return;
    pthread_mutex_lock(&event->mutex);
    // Only the step from 0 to 1 signals; waiters re-check count in their loop.
    if (event->count++ == 0) pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
}

void OSWaitForSemaphoreEvent(semaphore_t* event) {
    if (!event || !UseMutex) return;
    pthread_mutex_lock(&event->mutex);
    while (event->count == 0) pthread_cond_wait(&event->condition, &event->mutex);
    // Each wait consumes one signal.
    --event->count;
    pthread_mutex_unlock(&event->mutex);
}

void OSCloseSemaphoreEvent(semaphore_t* event) {
    if (!event) return;
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

int OSInitializeSocket() {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, writing to a closed connection fails with EPIPE instead of ending the
    // process; this also covers TLS writes, which send no MSG_NOSIGNAL. Success gives 0, failure
    // gives errno.
    return sigaction(SIGPIPE, &ignore, nullptr) == 0 ? 0 : errno;
}

int OSSocket(int family, int type, int protocol) {
    // SOCK_CLOEXEC keeps the socket out of programs started with exec.
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int OSConnect(int socket, const struct sockaddr* address, socklen_t length, int timeoutMs) {
    int flags = fcntl(socket, F_GETFL);
    // The non-blocking flag stays set on return.
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(socket, address, length);
    // An immediate connect returns 0; an error other than EINPROGRESS returns -1 with connect's
    // errno.
    if (rc < 0 && errno == EINPROGRESS) {
        rc = OSWaitSocket(socket, true, timeoutMs);
        // A timeout gives -1 with errno ETIMEDOUT, set by OSWaitSocket.
        if (rc == 0) {
            rc = -1;
        } else if (rc > 0) {
            int error = 0;
            socklen_t len = sizeof error;
            // Writability only ends the wait; SO_ERROR holds the connect's real outcome, which is
            // copied into errno on failure.
            getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len);
            rc = error ? -1 : 0;
            if (error) errno = error;
        }
    }
    return rc;
}

int OSCloseSocket(int socket) { return socket >= 0 ? ::close(socket) : 0; }

int OSWaitSocket(int socket, bool forWrite, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // One deadline keeps retries after EINTR within timeoutMs in all; it is unused when timeoutMs
    // is negative.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    struct pollfd p = {socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            // Rounding up turns 0.4 ms left into a 1 ms poll, not 0 ms. A passed deadline gives
            // one check that does not wait.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            left = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
        }
        int rc = poll(&p, 1, left);
        // poll also counts an error or hang-up as ready, so 1 can mean the next call fails.
        if (rc > 0) return 1;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

namespace {
using Clock = std::chrono::steady_clock;

// What one try of a non-blocking call gave: done (its result kept), or a wait for the socket.
enum class Try { kDone, kWantRead, kWantWrite };

// Tries call(&result) on the non-blocking socket until it is done, waiting for the socket between
// tries; -1 (errno ETIMEDOUT) once the wait runs past timeoutMs from the first try.
template <class Call>
long untilDone(int socket, int timeoutMs, Call call) {
    // All tries share this deadline, and each wait gets only what is left. A negative timeoutMs
    // makes the deadline already past, so the first wait gets 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        long result = -1;
        const Try t = call(&result);
        if (t == Try::kDone) return result;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int left = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
        // A left of 0 makes OSWaitSocket return 0, so the call ends with -1 and errno ETIMEDOUT.
        if (OSWaitSocket(socket, t == Try::kWantWrite, left) != 1) return -1;
    }
}

// A TLS call's outcome: a wait when it wants the socket, else done.
Try tlsTry(SSL* tls, int rc, int* error) {
    *error = SSL_get_error(tls, rc);
    // A TLS call may want either direction, whether it reads or writes. Any other error, or none,
    // ends the loop with the result already stored.
    if (*error == SSL_ERROR_WANT_READ) return Try::kWantRead;
    if (*error == SSL_ERROR_WANT_WRITE) return Try::kWantWrite;
    return Try::kDone;
}

// A plain send's or receive's outcome: a wait when the socket is not ready (or a signal came).
Try socketTry(ssize_t rc, bool forWrite, long* result) {
    *result = static_cast<long>(rc);
    // EINTR is handled like EAGAIN: the call is tried again after a wait for the socket.
    if (rc >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Try::kDone;
    return forWrite ? Try::kWantWrite : Try::kWantRead;
}
}  // namespace

int OSTlsConnect(SSL* tls, int timeoutMs) {
    return static_cast<int>(untilDone(SSL_get_fd(tls), timeoutMs, [tls](long* result) {
        ERR_clear_error();  // SSL_get_error reads the queue this call leaves
        const int rc = SSL_connect(tls);
        *result = rc;
        int error;
        // A failed handshake's result (0 or below) is returned as is; a timeout gives -1.
        return rc == 1 ? Try::kDone : tlsTry(tls, rc, &error);
    }));
}

long OSSend(int socket, SSL* tls, const void* data, size_t length, int timeoutMs) {
    return untilDone(socket, timeoutMs, [&](long* result) {
        // A plain send may report fewer bytes than length; that count is returned as is.
        if (!tls) return socketTry(::send(socket, data, length, MSG_NOSIGNAL), true, result);
        // A TLS write is repeated with the same arguments until it has sent everything.
        size_t written = 0;
        ERR_clear_error();
        const int rc = SSL_write_ex(tls, data, length, &written);
        *result = rc == 1 ? static_cast<long>(written) : -1;
        int error;
        return rc == 1 ? Try::kDone : tlsTry(tls, rc, &error);
    });
}

long OSReceive(int socket, SSL* tls, void* buffer, size_t length, int timeoutMs, int* tlsError) {
    int error = SSL_ERROR_NONE;
    const long got = untilDone(socket, timeoutMs, [&](long* result) {
        // A plain recv that returns 0 at the peer's close is done, with result 0.
        if (!tls) return socketTry(::recv(socket, buffer, length, 0), false, result);
        size_t count = 0;
        ERR_clear_error();
        const int rc = SSL_read_ex(tls, buffer, length, &count);
        if (rc == 1) {
            *result = static_cast<long>(count);
            return Try::kDone;
        }
        const Try t = tlsTry(tls, rc, &error);
        *result = error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        return t;
    });
    // The SSL error of the last failed try, or SSL_ERROR_NONE when no try failed.
    if (tlsError) *tlsError = error;
    return got;
}

int OSGetLastSocketError(const char*) {
    // errno is read at once, before anything else can change it.
    int error = errno;
    switch (error) {
        case ENOENT:
        case EINVAL:
        case EMFILE:
        case EPROTO:
        case ECONNRESET:
            return 0;
        default:
            return error;
    }
}

int OSSocketErrorHandler(int error) { return error == EBADF ? error : 0; }

int OSReleaseSocket() { return 0; }

uint32_t OShtonl(uint32_t value) { return htonl(value); }
uint16_t OShtons(uint16_t value) { return htons(value); }

struct addrinfo* OSGetHostByName(const char* host) {
    // A null or empty host gives null without a lookup.
    if (!host || !*host) return nullptr;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // AF_UNSPEC asks for both IPv4 and IPv6 addresses; SOCK_STREAM keeps one entry per address
    // instead of one per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return nullptr;
    return list;
}

void OSFreeHostList(struct addrinfo* list) {
    if (list) freeaddrinfo(list);
}

char* OSFileAffinity(char* path) {
    // Rewrites in place; for example "logs\a.txt" becomes "logs/a.txt".
    if (!path) return path;
    for (char* p = path; *p; ++p)
        if (*p == '\\') *p = '/';
    return path;
}

int OSFileStatistics(const char* path, struct stat* status) {
    struct stat local;
    // With a null status, stat still runs, so the call can test for existence alone.
    return ::stat(path, status ? status : &local);
}

int sopen(const char* path, int flags, int lockType, int mode) {
    // Any access mode but write-only becomes read-write, so a caller asking only to read can still
    // take a write lock.
    if ((flags & O_ACCMODE) != O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    // Mode 0664 is set whenever O_CREAT is given, also on a file that already existed.
    if (flags & O_CREAT) fchmod(fd, 0664);
    struct flock lock;
    // The zeroed l_start and l_len lock the whole file.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = lockType == 1 ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK fails at once on a conflicting lock; errno is kept across the close for the caller.
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int DtxZaphOpenSharedFileWithWait(const char* path, int flags, int lockType, int mode,
                                  int seconds) {
    if (!path) return -1;
    // OSFileAffinity rewrites in place, so the const path is first copied to a local buffer.
    char local[4096];
    std::strncpy(local, path, sizeof local - 1);
    local[sizeof local - 1] = '\0';
    OSFileAffinity(local);
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int fd = sopen(local, flags, lockType, mode);
        if (fd >= 0) return fd;
        // ENOENT and EEXIST do not change by waiting, and seconds 0 means a single try.
        if (errno == ENOENT || errno == EEXIST || seconds == 0) return -1;
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) return -1;
        // Between tries the thread only yields, so it retries as fast as the scheduler allows
        // until the seconds run out.
        OSSleep(0);
    }
}

// Name and stackHint are unused. The thread is detached with a 64 KiB stack, and the call returns
// 0 when the thread cannot start.
unsigned long OSStartThread(const char*, OSThreadFunction function, unsigned, void* argument) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t id;
    int rc = pthread_create(&id, &attr, function, argument);
    pthread_attr_destroy(&attr);
    return rc == 0 ? static_cast<unsigned long>(id) : 0;
}

void OSEndThread(const char*) { pthread_exit(nullptr); }

void OSSleep(unsigned milliseconds) {
    // 0 yields the processor instead of sleeping.
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
