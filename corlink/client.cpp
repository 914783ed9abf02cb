// The exports of libcorlink: set-up, handles, GET and POST, and the callback accessors.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "corlink/constants.h"
#include "corlink/corlink.h"
#include "corlink/exchange.h"
#include "corlink/osfunc.h"
#include "corlink/packet.h"
#include "corlink/tlscontext.h"

using namespace corlink;

// Null until CorlinkInit completes and again once CorlinkTerm starts; CorlinkGetHandle gives no
// handle while it is null.
ZAPHWorkingSet* theWorkingSet = nullptr;

namespace {

// Guards gCaDirectory; CorlinkInit reads it once, so a directory set after initialization counts
// only after CorlinkTerm and a new CorlinkInit.
std::mutex gCaDirectoryMutex;
std::string gCaDirectory;  // empty: the cookie directory

// Copies dir into field with a trailing "/"; at most kMaxDirectoryLength characters.
void setDirectory(char* field, const char* dir) {
    size_t len = dir ? std::strlen(dir) : 0;
    if (len > kMaxDirectoryLength) len = kMaxDirectoryLength;
    std::memcpy(field, dir ? dir : "", len);
    // A null or empty dir becomes "/"; at the 4094-character cap the added slash and the
    // terminator make 4096 bytes, so the field must hold kMaxDirectoryLength plus two.
    if (len == 0 || field[len - 1] != '/') field[len++] = '/';
    field[len] = '\0';
}

}  // namespace

extern "C" {

void CorlinkSetCADirectory(const char* directory) {
    std::lock_guard<std::mutex> lock(gCaDirectoryMutex);
    gCaDirectory = directory ? directory : "";
}

void CorlinkSetTimeouts(int32_t connectMilliseconds, int32_t receiveMilliseconds) {
    corlinkSetTimeouts(connectMilliseconds, receiveMilliseconds);
}

void CorlinkSetBodyLimits(int64_t maxBodyBytes, int32_t minimumBytesPerSecond,
                          int32_t rateWindowMilliseconds) {
    corlinkSetBodyLimits(maxBodyBytes, minimumBytesPerSecond, rateWindowMilliseconds);
}

void CorlinkInit(const char* cookieDirectory, const char* cacheDirectory) {
    // A second call while initialized changes nothing, so its directories are ignored.
    if (theWorkingSet) return;
    ZAPHWorkingSet* ws = new (std::nothrow) ZAPHWorkingSet;
    // On allocation failure the library stays uninitialized and CorlinkGetHandle keeps returning
    // null.
    if (!ws) return;
    std::strncpy(ws->serverName, kServerName, sizeof ws->serverName - 1);
    OSInitializeCriticalSections();
    setDirectory(ws->cookieDirectory, cookieDirectory);
    setDirectory(ws->cacheDirectory, cacheDirectory);
    OSInitializeSocket();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    {
        std::lock_guard<std::mutex> lock(gCaDirectoryMutex);
        char caDir[kCaPathBufferSize];
        // For example, with no CA directory set and cookie directory "/var/c", the CA file becomes
        // "/var/c/clientca.pem".
        setDirectory(caDir, gCaDirectory.empty() ? ws->cookieDirectory : gCaDirectory.c_str());
        std::string caFile = std::string(caDir) + kCaFileName;
        if (caFile.size() < kCaPathBufferSize) std::strcpy(ws->caFile, caFile.c_str());
    }
    installTlsContext(ws, makeTlsContext(ws->caFile));
    // Published last, after the TLS context is installed, so a handle made from it finds the set
    // complete.
    theWorkingSet = ws;
}

void CorlinkTerm(void) {
    ZAPHWorkingSet* ws = theWorkingSet;
    if (!ws) return;
    // Cleared before teardown so new handle requests fail; handles made earlier still hold this
    // pointer, whose object is deleted at the end of this call.
    theWorkingSet = nullptr;
    // Running requests hold their own reference to the context; this drops the library's.
    installTlsContext(ws, nullptr);
    OSReleaseAllCriticalSections();
    delete ws;
}

// Returns 1 only for the two bare names the library gives temporary files, compared with case: the
// cookie file's replacement and a cache name such as "0A1B2C3D.tmp".
int CorlinkIsTemporaryFileName(const char* name) {
    if (!name) return 0;
    // The cookie file's replacement: the format's name without its "%s/" folder.
    if (std::strcmp(name, std::strchr(kCookieTempFileFormat, '/') + 1) == 0) return 1;
    // A body's cache file, as DtxZaphCreateCacheName names it, with ".tmp".
    constexpr std::size_t kDigits = kCacheTimeDigits + kCacheCounterDigits;
    constexpr char kCacheSuffix[] = ".tmp";
    // Six time digits, two counter digits and the four suffix characters: the name must be exactly
    // 12 characters long.
    if (std::strlen(name) != kDigits + sizeof kCacheSuffix - 1) return 0;
    // Lowercase letters fail here; the length check above also keeps a terminator out of these
    // positions, where strchr would match it.
    for (std::size_t i = 0; i < kDigits; ++i)
        if (!std::strchr(kBase32Digits, name[i])) return 0;
    return std::strcmp(name + kDigits, kCacheSuffix) == 0 ? 1 : 0;
}

HTTPClientPacket* CorlinkGetHandle(void) {
    if (!theWorkingSet) return nullptr;
    HTTPClientPacket* handle = new (std::nothrow) HTTPClientPacket;
    if (!handle) return nullptr;
    // Every field starts at zero except the tag, socket and working set set below; the socket
    // starts at -1 because 0 is a valid descriptor.
    std::memset(handle, 0, sizeof *handle);
    handle->tag = kPacketTag;
    handle->socket = -1;
    handle->workingSet = theWorkingSet;
    return handle;
}

void CorlinkFreeHandle(HTTPClientPacket* handle) {
    if (!handle || handle->tag != kPacketTag) return;
    DtxZaphClientCloseConnection(handle);
    ReleasePoolBuffers(&handle->poolList);
    handle->tag = 0;
    delete handle;
}

void CorlinkSetDeadline(HTTPClientPacket* handle, int64_t fixedMilliseconds, int64_t bytesPerSecond,
                        int64_t capMilliseconds) {
    if (!isValidPacket(handle)) return;
    // Negative values clamp to zero, so -250 becomes 0.
    handle->deadlineFixedMs = std::max<int64_t>(0, fixedMilliseconds);
    handle->deadlineBytesPerSecond = std::max<int64_t>(0, bytesPerSecond);
    handle->deadlineCapMs = std::max<int64_t>(0, capMilliseconds);
}

void ZAPHClientGetUrl(HTTPClientPacket* handle, const char* url, ZAPHClientProgress progress,
                      ZAPHUserObject userObject) {
    if (!isValidPacket(handle)) return;
    ClientProcessUrl(handle, kMethodGet, url, nullptr, nullptr, nullptr, 0, progress, userObject);
}

void ZAPHClientPostUrlEx(HTTPClientPacket* handle, const char* url, const char* contentType,
                         const char* bodyFile, const char* body, int32_t bodyLength,
                         ZAPHClientProgress progress, ZAPHUserObject userObject) {
    if (!isValidPacket(handle)) return;
    ClientProcessUrl(handle, kMethodPost, url, contentType, bodyFile, body, bodyLength, progress,
                     userObject);
}

// These accessors give 0 or null for a null handle and do not check its tag.
ZAPHUserObject ZAPHClientGetUserObject(HTTPClientPacket* t) { return t ? t->userObject : 0; }
int32_t ZAPHClientState(HTTPClientPacket* t) { return t ? t->state : 0; }
int32_t ZAPHClientStatus(HTTPClientPacket* t) { return t ? t->status : 0; }
int32_t ZAPHClientError(HTTPClientPacket* t) { return t ? t->error : 0; }
char* ZAPHClientHeader(HTTPClientPacket* t) { return t ? t->currentHeader : nullptr; }

// Either output pointer may be null; both come back null when no header is being sent.
void ZAPHClientWhichHeader(HTTPClientPacket* t, char** name, char** value) {
    HTTPHeaderSymbol* h = t ? t->headerBeingSent : nullptr;
    if (name) *name = h ? h->name : nullptr;
    if (value) *value = h ? h->value : nullptr;
}

int32_t ZAPHClientUpdateHeader(HTTPClientPacket* t, const char* value) {
    if (!t || !value || !t->headerBeingSent) return 0;
    // The copy comes from the handle's pool, which CorlinkFreeHandle releases.
    DtxZaphCopyString(&t->headerBeingSent->value, value, &t->poolList, __FILE__, __LINE__);
    return 1;
}

int32_t ZAPHClientSendBytes(HTTPClientPacket* t, const char* data, int32_t length, long* sent) {
    // Zeroed first so it is defined on every return; 0 means success and 1 failure, and a length
    // of zero or less succeeds without sending even when data is null.
    if (sent) *sent = 0;
    if (!t) return 1;
    if (length <= 0) return 0;
    if (!data) return 1;
    return DtxZaphSendHttp(t, data, length, sent) == 0 ? 0 : 1;
}

char* ZAPHClientCacheFileName(HTTPClientPacket* t) { return t ? t->cachePath : nullptr; }

}  // extern "C"
