#include "corlink/osfunc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

int UseMutex = 1;

namespace {
pthread_mutex_t gCriticalSections[OS_CS_COUNT] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
}  // namespace

// The mutexes are statically initialised so that a lock taken before CorlinkInit or after
// CorlinkTerm is still sound; creating and releasing them are kept as calls for the set-up.
int OSInitializeCriticalSections() { return 0; }
void OSReleaseAllCriticalSections() {}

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
    if (event->count++ == 0) pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
}

void OSWaitForSemaphoreEvent(semaphore_t* event) {
    if (!event || !UseMutex) return;
    pthread_mutex_lock(&event->mutex);
    while (event->count == 0) pthread_cond_wait(&event->condition, &event->mutex);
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
    return sigaction(SIGPIPE, &ignore, nullptr) == 0 ? 0 : errno;
}

int OSSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int OSConnect(int socket, const struct sockaddr* address, socklen_t length, int timeoutMs) {
    if (timeoutMs < 0) return ::connect(socket, address, length);
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(socket, address, length);
    if (rc < 0 && errno == EINPROGRESS) {
        struct pollfd p = {socket, POLLOUT, 0};
        do {
            rc = poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            errno = ETIMEDOUT;
            rc = -1;
        } else if (rc > 0) {
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len);
            rc = error ? -1 : 0;
            if (error) errno = error;
        }
    }
    int saved = errno;
    fcntl(socket, F_SETFL, flags);
    errno = saved;
    return rc;
}

int OSCloseSocket(int socket) { return socket >= 0 ? ::close(socket) : 0; }

void OSSetSocketTimeout(int socket, int timeoutMs) {
    if (socket < 0 || timeoutMs <= 0) return;
    struct timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

long OSSend(int socket, SSL* tls, const void* data, size_t length) {
    if (tls) {
        size_t written = 0;
        int rc = SSL_write_ex(tls, data, length, &written);
        return rc == 1 ? static_cast<long>(written) : -1;
    }
    ssize_t rc;
    do {
        rc = ::send(socket, data, length, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

long OSReceive(int socket, SSL* tls, void* buffer, size_t length) {
    if (tls) {
        size_t got = 0;
        int rc = SSL_read_ex(tls, buffer, length, &got);
        return rc == 1 ? static_cast<long>(got) : -1;
    }
    ssize_t rc;
    do {
        rc = ::recv(socket, buffer, length, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

int OSGetLastSocketError(const char*) {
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
    if (!host || !*host) return nullptr;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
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
    if (!path) return path;
    for (char* p = path; *p; ++p)
        if (*p == '\\') *p = '/';
    return path;
}

int OSFileStatistics(const char* path, struct stat* status) {
    struct stat local;
    return ::stat(path, status ? status : &local);
}

int sopen(const char* path, int flags, int lockType, int mode) {
    if ((flags & O_ACCMODE) != O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (flags & O_CREAT) fchmod(fd, 0664);
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = lockType == 1 ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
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
    char local[4096];
    std::strncpy(local, path, sizeof local - 1);
    local[sizeof local - 1] = '\0';
    OSFileAffinity(local);
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int fd = sopen(local, flags, lockType, mode);
        if (fd >= 0) return fd;
        if (errno == ENOENT || errno == EEXIST || seconds == 0) return -1;
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) return -1;
        OSSleep(0);
    }
}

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
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
