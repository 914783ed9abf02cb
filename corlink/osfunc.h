// Portability layer of libcorlink: every operating-system call of the library goes through
// these OS* functions; also the three library mutexes, the counting event and locked opening.
// All functions are safe to call from any thread.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

// The library mutexes.
enum OSCriticalSectionName {
    OS_CS_MEMORY_POOL = 0,
    OS_CS_TRANSACTION_QUEUE = 1,
    OS_CS_COOKIE_FILE = 2,
    OS_CS_COUNT = 3
};

// Scope lock on one library mutex; a name above 2 locks nothing.
class OSCriticalSection {
public:
    explicit OSCriticalSection(int name);
    ~OSCriticalSection();
    OSCriticalSection(const OSCriticalSection&) = delete;
    OSCriticalSection& operator=(const OSCriticalSection&) = delete;

private:
    int name_;
};

int OSInitializeCriticalSections();
void OSReleaseAllCriticalSections();

// Counting event.
struct semaphore_t;
extern int UseMutex;
semaphore_t* OSCreateSemaphoreEvent();
void OSSignalSemaphoreEvent(semaphore_t* event);
void OSWaitForSemaphoreEvent(semaphore_t* event);
void OSCloseSemaphoreEvent(semaphore_t* event);

// Sockets.
int OSInitializeSocket();
int OSSocket(int family, int type, int protocol);
// 0 when connected within timeoutMs (negative: no bound). The socket is left non-blocking: the
// functions below wait for it themselves, each call at most its timeoutMs in all.
int OSConnect(int socket, const struct sockaddr* address, socklen_t length, int timeoutMs);
int OSCloseSocket(int socket);
// Waits until the socket can be read (or written): 1 ready, 0 timed out (errno ETIMEDOUT),
// -1 failed.
int OSWaitSocket(int socket, bool forWrite, int timeoutMs);
// The TLS client handshake within timeoutMs: 1 done, else the handshake's failed result (<= 0).
int OSTlsConnect(SSL* tls, int timeoutMs);
// Through the TLS connection when one is given. A send gives the count sent, or -1; a receive
// the count, 0 at the end, or -1 with errno (ETIMEDOUT when the wait ran out) and, for TLS,
// the SSL error in *tlsError (when not null).
long OSSend(int socket, SSL* tls, const void* data, size_t length, int timeoutMs);
long OSReceive(int socket, SSL* tls, void* buffer, size_t length, int timeoutMs, int* tlsError);
// errno, with ENOENT, EINVAL, EMFILE, EPROTO and ECONNRESET reported as 0.
int OSGetLastSocketError(const char* operation);
// error when it is EBADF, else 0.
int OSSocketErrorHandler(int error);
int OSReleaseSocket();
uint32_t OShtonl(uint32_t value);
uint16_t OShtons(uint16_t value);
// Address lookup of any family; the list is freed with OSFreeHostList.
struct addrinfo* OSGetHostByName(const char* host);
void OSFreeHostList(struct addrinfo* list);

// Files.
char* OSFileAffinity(char* path);
int OSFileStatistics(const char* path, struct stat* status);
// Open with a whole-file record lock (lockType 1: write lock) taken without waiting; -1 when
// the open or the lock fails.
int sopen(const char* path, int flags, int lockType, int mode);
// sopen retried until it succeeds, fails with ENOENT or EEXIST, or seconds have passed.
int DtxZaphOpenSharedFileWithWait(const char* path, int flags, int lockType, int mode, int seconds);

// Threads and time.
typedef void* (*OSThreadFunction)(void*);
unsigned long OSStartThread(const char* name, OSThreadFunction function, unsigned stackHint,
                            void* argument);
void OSEndThread(const char* name);
void OSSleep(unsigned milliseconds);
