#include "corlink/exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "corlink/cookie.h"
#include "corlink/osfunc.h"
#include "corlink/spool.h"
#include "corlink/tlscontext.h"
#include "foundation/profile.h"
#include "foundation/strutil.h"

using namespace corlink;

namespace {

std::atomic<int> gConnectTimeoutMs{kDefaultConnectTimeoutMs};
std::atomic<int> gReceiveTimeoutMs{kDefaultReceiveTimeoutMs};
std::atomic<int64_t> gMaxBodyBytes{kDefaultMaxBodyBytes};
std::atomic<int> gMinBytesPerSecond{kDefaultMinBytesPerSecond};
std::atomic<int> gRateWindowMs{kDefaultRateWindowMs};

// Default request headers.
struct HttpSymbol {
    const char* name;
    const char* value;
};
const HttpSymbol HttpSymbols[] = {{kHeaderAccept, kAcceptAll}, {nullptr, nullptr}};

// A file's length in 64 bits (filelength's long is 32 bits on a 32-bit system); -1 on failure.
int64_t fileLength(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The time span after start, the far future when that does not fit.
int64_t deadlineAfter(int64_t startMs, int64_t spanMs) {
    return spanMs > std::numeric_limits<int64_t>::max() - startMs
               ? std::numeric_limits<int64_t>::max()
               : startMs + spanMs;
}

bool startsWithNoCase(const char* text, const char* prefix) {
    return text && strnicmp(text, prefix, std::strlen(prefix)) == 0;
}

void setCork(int socket, int on) { setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

// Reports a bad URL on a record that lives only for the callback.
void reportOnTemporary(ZAPHClientProgress progress, ZAPHUserObject user, int state, int error) {
    if (!progress) return;
    HTTPClientPacket temp;
    std::memset(&temp, 0, sizeof temp);
    temp.socket = -1;
    temp.userObject = user;
    temp.state = state;
    temp.error = error;
    progress(&temp);
}

void DtxZaphClientOpenRequest(HTTPClientPacket* t, const char* method, const char* path) {
    if (!method || !path) return;
    for (const HttpSymbol* s = HttpSymbols; s->name; ++s) AddRequestHeader(t, s->name, s->value);
    DtxZaphCopyString(&t->method, method, &t->poolList, __FILE__, __LINE__);
    DtxZaphCopyString(&t->path, path, &t->poolList, __FILE__, __LINE__);
    DtxZaphCopyString(&t->version, kHttpVersion, &t->poolList, __FILE__, __LINE__);
}

// The request line, the header list, the blank line and the body; states 1, 16, 2, 17, 18, 3.
void DtxZaphClientSendRequest(HTTPClientPacket* t, const char* bodyFile, const char* body,
                              int32_t bodyLength) {
    auto open = [t] { return t->socket >= 0; };
    DtxZaphSendHttpString(t, "%s %s %s", t->method, t->path, t->version);
    if (open()) reportState(t, ZCS_REQUEST_LINE_SENT);
    for (HTTPHeaderSymbol* h = t->requestHeaders; h; h = h->next) {
        if (!h->name || !h->value) continue;
        t->headerBeingSent = h;
        if (open()) reportState(t, ZCS_SENDING_HEADER);
        DtxZaphSendHttpString(t, "%s: %s", h->name, h->value);
    }
    t->headerBeingSent = nullptr;
    if (open()) reportState(t, ZCS_HEADERS_SENT);
    DtxZaphSendHttpString(t, "");
    bool hasBody = bodyFile || (body && bodyLength > 0);
    if (hasBody) {
        if (open()) reportState(t, ZCS_SENDING_BODY);
        // One window for the whole body, however it is cut into sends.
        RateWindow rate(corlinkNowMs());
        if (bodyFile) {
            int fd = ::open(bodyFile, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                int64_t remaining = fileLength(fd);
                char piece[kChunkSize];
                while (remaining > 0) {
                    ssize_t got = ::read(
                        fd, piece, static_cast<size_t>(std::min<int64_t>(remaining, kChunkSize)));
                    if (got <= 0) break;
                    long sent = 0;
                    if (DtxZaphSendHttp(t, piece, got, &sent, &rate) != 0) break;
                    remaining -= got;
                }
                ::close(fd);
            }
        } else if (bodyLength > 0) {
            long sent = 0;
            DtxZaphSendHttp(t, body, bodyLength, &sent, &rate);
        }
        if (open()) reportState(t, ZCS_BODY_SENT);
    }
    if (open()) {
        setCork(t->socket, 0);
        reportState(t, ZCS_REQUEST_SENT);
    }
}

// Ends the answer because of a fault in the head (its code in t->error): the connection is
// closed and the caller told by state 12; no states 13 and 14 follow.
void endHead(HTTPClientPacket* t, int error) {
    t->error = error;
    DtxZaphClientCloseConnection(t);
    t->bytesInBuffer = t->readPosition = 0;
    reportState(t, ZCS_RECEIVE_ERROR);
}

// The error that a receive which gave no data puts on the head; a request that went out too
// slowly (its connection closed) ends the same way.
int headReceiveError(const HTTPClientPacket* t) {
    return t->receiveEnd == kReceiveTimedOut || t->sendTooSlow ? ZCE_ANSWER_TOO_SLOW
                                                               : ZCE_ANSWER_CUT;
}

// Next line of the head from the receive buffer, terminated in place; null (with the reason in
// *error) when the head breaks a bound, holds a NUL byte, or the connection ended, failed or
// passed the head's deadline first.
char* nextLine(HTTPClientPacket* t, int* error) {
    int start = t->readPosition;
    int scan = start;
    for (;;) {
        while (scan < t->bytesInBuffer) {
            char c = t->receiveBuffer[scan];
            if (c == '\0') {
                // The caller gets header lines as C strings: a NUL would show it a shorter line
                // than the one read here.
                *error = ZCE_ANSWER_MALFORMED;
                return nullptr;
            }
            if (c == '\n') {
                t->headBytes += scan + 1 - start;
                if (scan - start > kMaxLineLength || t->headBytes > kMaxHeadBytes ||
                    ++t->headLines > kMaxHeadLines) {
                    *error = ZCE_ANSWER_TOO_LARGE;
                    return nullptr;
                }
                t->receiveBuffer[scan] = '\0';
                if (scan > start && t->receiveBuffer[scan - 1] == '\r')
                    t->receiveBuffer[scan - 1] = '\0';
                t->readPosition = scan + 1;
                return t->receiveBuffer + start;
            }
            ++scan;
        }
        // Every byte received is consumed by the line in progress: receive more.
        if (start > 0) {
            int partial = t->bytesInBuffer - start;
            std::memmove(t->receiveBuffer, t->receiveBuffer + start, partial);
            t->bytesInBuffer = partial;
            t->readPosition = 0;
            scan -= start;
            start = 0;
        }
        // A peer that never ends its line or its head must not cost unbounded memory and copying.
        if (t->bytesInBuffer > kMaxLineLength || t->headBytes + t->bytesInBuffer > kMaxHeadBytes) {
            *error = ZCE_ANSWER_TOO_LARGE;
            return nullptr;
        }
        // A peer whose bytes keep coming still ends at the head's deadline.
        if (corlinkNowMs() >= t->headDeadlineMs) {
            t->receiveEnd = kReceiveTimedOut;
            *error = ZCE_ANSWER_TOO_SLOW;
            return nullptr;
        }
        if (t->bufferSize - t->bytesInBuffer < 2) {
            const int32_t size = t->bufferSize > 0 ? t->bufferSize * 2 : kReceiveGrowth;
            char* grown =
                static_cast<char*>(DtxZaphCallocMemory(&t->poolList, size, 1, __FILE__, __LINE__));
            if (!grown) {
                *error = ZCE_ANSWER_TOO_LARGE;
                return nullptr;
            }
            if (t->receiveBuffer) {
                std::memcpy(grown, t->receiveBuffer, t->bytesInBuffer);
                DtxZaphFreePointer(t->receiveBuffer, &t->poolList);
            }
            t->receiveBuffer = grown;
            t->bufferSize = size;
        }
        long got = DtxZaphReceive(t, t->receiveBuffer + t->bytesInBuffer,
                                  t->bufferSize - t->bytesInBuffer - 1, t->headDeadlineMs, nullptr);
        if (got <= 0) {
            *error = headReceiveError(t);
            return nullptr;
        }
        t->bytesInBuffer += static_cast<int32_t>(got);
    }
}

// A Content-Length value: decimal digits between optional blanks. Stored (0 when the value is
// blank, as for a header without one); otherwise the error that refuses the answer.
int readContentLength(HTTPClientPacket* t, const char* text) {
    const char* p = text + std::strspn(text, " \t");
    if (!*p) return ZCE_NO_ERROR;
    if (*p < '0' || *p > '9') return ZCE_ANSWER_MALFORMED;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        if (value > (INT64_MAX - digit) / 10) return ZCE_ANSWER_TOO_LARGE;
        value = value * 10 + digit;
    }
    p += std::strspn(p, " \t");
    if (*p) return ZCE_ANSWER_MALFORMED;
    // Two lengths that differ leave no way to tell where the body ends.
    if (t->lengthGiven && value != t->contentLength) return ZCE_ANSWER_MALFORMED;
    // Without a body the length is that of what the answer stands for: it sizes nothing here.
    if (value > corlinkMaxBodyBytes() && answerHasBody(t)) return ZCE_ANSWER_TOO_LARGE;
    t->contentLength = value;
    t->lengthGiven = true;
    return ZCE_NO_ERROR;
}

// The value of a header line named name (any case, blanks allowed before the colon); null for a
// line of another header. Looser than the other names' match, so that no spelling a reader
// might take for a coding slips past the refusal.
const char* codingValue(const char* line, const char* name) {
    const size_t n = std::strlen(name);
    if (strnicmp(line, name, n) != 0) return nullptr;
    const char* p = line + n + std::strspn(line + n, " \t");
    return *p == ':' ? p + 1 : nullptr;
}

// True when each coding of a comma-separated list (parameters after ";" left aside, empty
// members skipped) is identity.
bool identityOnly(const char* list) {
    for (const char* p = list;;) {
        p += std::strspn(p, " \t");
        size_t token = std::strcspn(p, ",; \t");
        if (token > 0 &&
            !(token == sizeof kIdentityCoding - 1 && strnicmp(p, kIdentityCoding, token) == 0))
            return false;
        p += token;
        p += std::strspn(p, " \t");
        if (*p == ';') p += std::strcspn(p, ",");
        if (*p == '\0') return true;
        if (*p != ',') return false;  // a second word in one member
        ++p;
    }
}

// The header line just read; state 5, or the error that refuses the answer.
int handleHeaderLine(HTTPClientPacket* t, char* line, SetCookieBatch* setCookies) {
    t->currentHeader = line;
    size_t len = std::strlen(line);
    const char* coding = codingValue(line, kResponseTransferEncoding);
    if (!coding) coding = codingValue(line, kResponseContentEncoding);
    if (coding) {
        // The request asked for no coding: framing or compression would be taken as the body.
        if (!identityOnly(coding)) return ZCE_ANSWER_CODING;
    } else if (startsWithNoCase(line, kResponseContentLength) &&
               len > sizeof kResponseContentLength - 1) {
        int error = readContentLength(t, line + sizeof kResponseContentLength - 1);
        if (error != ZCE_NO_ERROR) return error;
    } else if (startsWithNoCase(line, kResponseSetCookie) && len > sizeof kResponseSetCookie - 1) {
        setCookies->add(line + sizeof kResponseSetCookie - 1);
    } else if (startsWithNoCase(line, kResponseLocation) && len > sizeof kResponseLocation - 1) {
        // The first Location counts: a later one cannot turn the answer into another redirect.
        if (!t->location)
            DtxZaphCopyString(&t->location,
                              DtxZaphSkipWhiteSpace(line + sizeof kResponseLocation - 1),
                              &t->poolList, __FILE__, __LINE__);
    }
    reportState(t, ZCS_HEADER_RECEIVED);
    return ZCE_NO_ERROR;
}

// The number after the status line's first blank (blanks before it skipped): one to three
// digits, anything may follow; any other line has the bad line's status.
int statusFromLine(const char* line) {
    if (strnicmp(line, kStatusLinePrefix, sizeof kStatusLinePrefix - 1) != 0) return kBadStatusLine;
    const char* blank = std::strchr(line, ' ');
    if (!blank) return kBadStatusLine;
    const char* p = blank + std::strspn(blank, " \t");
    int status = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > kMaxStatusDigits) return kBadStatusLine;
        status = status * 10 + (*p - '0');
    }
    return digits > 0 ? status : kBadStatusLine;
}

// An interim answer (100 Continue and the like) precedes the final one; 101 would end the
// exchange's HTTP and is taken as final.
bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

// Reads the answer; true when its head was read whole (its body may still have failed).
bool DtxZaphParseHttpClient(HTTPClientPacket* t) {
    // The whole head must arrive within one receive limit (and the exchange's deadline):
    // trickling cannot stretch it. Interim heads count toward its bounds.
    t->headDeadlineMs = std::min(corlinkNowMs() + corlinkReceiveTimeoutMs(), exchangeDeadlineMs(t));
    bool statusSeen = false;
    bool inInterim = false;
    SetCookieBatch setCookies;
    for (;;) {
        int error = ZCE_NO_ERROR;
        char* line = nextLine(t, &error);
        if (!line) {
            endHead(t, error);
            return false;
        }
        if (inInterim) {
            // Its header lines say nothing of the final answer.
            if (!*line) inInterim = false;
            continue;
        }
        if (!statusSeen) {
            if (!*line) continue;
            const int status = statusFromLine(line);
            if (isInterim(status)) {
                inInterim = true;
                continue;
            }
            DtxZaphCopyString(&t->statusLine, line, &t->poolList, __FILE__, __LINE__);
            t->status = status;
            statusSeen = true;
            reportState(t, ZCS_STATUS_RECEIVED);
            continue;
        }
        if (*line) {
            error = handleHeaderLine(t, line, &setCookies);
            if (error != ZCE_NO_ERROR) {
                endHead(t, error);
                return false;
            }
            continue;
        }
        break;
    }
    // Only a head taken whole and accepted stores its cookies.
    setCookies.store(t);
    // The body's length (or its absence) now sets the exchange's deadline.
    if (t->deadlineMs > 0)
        t->deadlineMs = deadlineAfter(
            t->startMs,
            corlinkDeadlineSpanMs(t->deadlineFixedMs, t->deadlineBytesPerSecond, t->deadlineCapMs,
                                  true, t->lengthGiven, t->contentLength, corlinkMaxBodyBytes()));
    CacheHttpClientContent(t, t->receiveBuffer, t->bytesInBuffer, t->readPosition);
    reportState(t, ZCS_TRANSACTION_DONE);
    if (t->cacheDescriptor == -3) {
        // A body not taken whole is nobody's file: it goes whatever the callback answers.
        const bool failed = t->error != ZCE_NO_ERROR || t->cacheError != 0;
        if (!t->progress || reportState(t, ZCS_CACHE_RELEASE) != 0 || failed) {
            if (t->cachePath) ::unlink(t->cachePath);
            t->cachePath = nullptr;
            t->cacheDescriptor = 0;
        }
    }
    DtxZaphClientCloseConnection(t);
    t->bytesInBuffer = t->readPosition = 0;
    return true;
}

// One send: a wait for the socket lasts at most the receive limit, and a rate window that has
// ended is judged when the socket takes no more bytes after one more try (so what the server
// took while the last wait ran counts). The count, or -1; t->sendTooSlow set when a time bound
// ended it. A TLS send is tried again with the same arguments, as TLS requires.
long sendPaced(HTTPClientPacket* t, const char* data, long length, RateWindow& rate) {
    const int64_t waitEndMs =
        std::min(corlinkNowMs() + corlinkReceiveTimeoutMs(), exchangeDeadlineMs(t));
    for (;;) {
        const int64_t now = corlinkNowMs();
        // A peer that takes every byte still ends at the exchange's deadline.
        if (now >= exchangeDeadlineMs(t)) {
            t->sendTooSlow = true;
            return -1;
        }
        const bool windowOver = now >= rate.endMs();
        const int64_t until = windowOver ? now : std::min(waitEndMs, rate.endMs());
        errno = 0;
        const long n = OSSend(t->socket, t->sslConnection, data, static_cast<size_t>(length),
                              static_cast<int>(std::max<int64_t>(0, until - now)));
        if (n > 0 || errno != ETIMEDOUT) return n;
        const int64_t after = corlinkNowMs();
        if (after >= waitEndMs || (windowOver && !rate.keptUp(after))) {
            t->sendTooSlow = true;
            return -1;
        }
    }
}

// Why a chain did not verify, as the caller is told.
int certificateError(long verifyResult) {
    switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return ZCE_CERT_EXPIRED;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return ZCE_CERT_NOT_YET_VALID;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return ZCE_CERT_UNKNOWN_CA;
        default:
            return ZCE_CERT_UNTRUSTED;
    }
}

bool hasControlByte(const char* text) {
    for (; text && *text; ++text)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7F) return true;
    return false;
}

// Copies the n bytes at text into out.
void appendPiece(std::string& out, const char* text, size_t n) { out.append(text, n); }

}  // namespace

int64_t corlinkDeadlineSpanMs(int64_t fixedMs, int64_t bytesPerSecond, int64_t capMs,
                              bool headWhole, bool lengthGiven, int64_t length, int64_t maxBody) {
    if (fixedMs <= 0) return 0;
    if (bytesPerSecond <= 0 || !headWhole) return fixedMs;
    capMs = std::max(capMs, fixedMs);
    const int64_t size = std::max<int64_t>(0, lengthGiven ? length : maxBody);
    // size / rate in milliseconds, without a product that could wrap.
    const int64_t seconds = size / bytesPerSecond;
    if (seconds > (capMs - fixedMs) / 1000) return capMs;
    const int64_t rest = size % bytesPerSecond;
    const int64_t restMs =
        rest < INT64_MAX / 1000 ? rest * 1000 / bytesPerSecond : rest / (bytesPerSecond / 1000);
    return std::min(capMs, fixedMs + seconds * 1000 + restMs);
}

bool answerHasBody(const HTTPClientPacket* t) {
    return !(t->status >= 100 && t->status < 200) && t->status != 204 && t->status != 304;
}

int64_t exchangeDeadlineMs(const HTTPClientPacket* t) {
    return t->deadlineMs > 0 ? t->deadlineMs : std::numeric_limits<int64_t>::max();
}

int boundedByDeadline(const HTTPClientPacket* t, int waitMs) {
    if (t->deadlineMs <= 0) return waitMs;
    const int64_t left = std::max<int64_t>(0, t->deadlineMs - corlinkNowMs());
    return static_cast<int>(waitMs < 0 ? std::min<int64_t>(left, std::numeric_limits<int>::max())
                                       : std::min<int64_t>(left, waitMs));
}

int64_t corlinkNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int corlinkConnectTimeoutMs() { return gConnectTimeoutMs.load(); }
int corlinkReceiveTimeoutMs() { return gReceiveTimeoutMs.load(); }
void corlinkSetTimeouts(int connectMs, int receiveMs) {
    gConnectTimeoutMs = connectMs > 0 ? connectMs : kDefaultConnectTimeoutMs;
    gReceiveTimeoutMs = receiveMs > 0 ? receiveMs : kDefaultReceiveTimeoutMs;
}

int64_t corlinkMaxBodyBytes() { return gMaxBodyBytes.load(); }
int corlinkMinBytesPerSecond() { return gMinBytesPerSecond.load(); }
int corlinkRateWindowMs() { return gRateWindowMs.load(); }
void corlinkSetBodyLimits(int64_t maxBodyBytes, int minBytesPerSecond, int rateWindowMs) {
    gMaxBodyBytes = maxBodyBytes > 0 ? maxBodyBytes : kDefaultMaxBodyBytes;
    gMinBytesPerSecond = minBytesPerSecond > 0 ? minBytesPerSecond : kDefaultMinBytesPerSecond;
    gRateWindowMs = rateWindowMs > 0 ? rateWindowMs : kDefaultRateWindowMs;
}

void AddRequestHeader(HTTPClientPacket* t, const char* name, const char* value) {
    if (!t || !name || !value) return;
    size_t n = std::strlen(name);
    HTTPHeaderSymbol** link = &t->requestHeaders;
    for (; *link; link = &(*link)->next) {
        HTTPHeaderSymbol* h = *link;
        if (h->name && strnicmp(h->name, name, n) == 0) {
            DtxZaphConcatenateString(&h->value, ", ", &t->poolList, __FILE__, __LINE__);
            DtxZaphConcatenateString(&h->value, value, &t->poolList, __FILE__, __LINE__);
            return;
        }
    }
    HTTPHeaderSymbol* node = static_cast<HTTPHeaderSymbol*>(
        DtxZaphCallocMemory(&t->poolList, 1, sizeof(HTTPHeaderSymbol), __FILE__, __LINE__));
    if (!node) return;
    node->name = DtxZaphDuplicateString(name, &t->poolList, __FILE__, __LINE__);
    node->value = DtxZaphDuplicateString(value, &t->poolList, __FILE__, __LINE__);
    *link = node;
}

void AddRequestHeaderLine(HTTPClientPacket* t, const char* line) {
    if (!line) return;
    const char* colon = std::strchr(line, ':');
    if (!colon) return;
    std::string name(line, colon);
    AddRequestHeader(t, name.c_str(), colon + 1);
}

int DtxZaphParseUrl(const char* url, char** host, uint32_t* port, char** path, PoolBuf** pool) {
    if (port) *port = 0;
    if (!url) return 0;
    int kind;
    size_t skip;
    if (strnicmp(url, "http://", 7) == 0) {
        kind = 1;
        skip = 7;
    } else if (strnicmp(url, "https://", 8) == 0) {
        kind = 2;
        skip = 8;
    } else {
        return 0;
    }
    const char* rest = url + skip;
    if (!*rest) return 0;
    const char* slash = std::strchr(rest, '/');
    std::string hostPart = slash ? std::string(rest, slash) : std::string(rest);
    std::string hostName, portText;
    size_t v6 = hostPart.find("]:");
    if (v6 != std::string::npos) {
        size_t open = hostPart.find('[');
        size_t from = open == std::string::npos ? 0 : open + 1;
        hostName = from <= v6 ? hostPart.substr(from, v6 - from) : std::string();
        portText = hostPart.substr(v6 + 2);
    } else {
        size_t colon = hostPart.find(':');
        hostName = hostPart.substr(0, colon);
        if (colon != std::string::npos) portText = hostPart.substr(colon + 1);
    }
    struct addrinfo* addresses = OSGetHostByName(hostName.c_str());
    if (!addresses) return -1;
    OSFreeHostList(addresses);
    unsigned value = 0;
    if (port && !portText.empty() && std::sscanf(portText.c_str(), "%u", &value) == 1)
        *port = value;
    if (host) *host = DtxZaphDuplicateString(hostName.c_str(), pool, __FILE__, __LINE__);
    if (path) *path = DtxZaphDuplicateString(slash ? slash : "/", pool, __FILE__, __LINE__);
    return kind;
}

bool DtxZaphClientConnect(HTTPClientPacket* t, const char* host, uint32_t port) {
    if (port == static_cast<uint32_t>(t->workingSet->defaultPort)) return false;
    char service[16];
    std::snprintf(service, sizeof service, "%u", port);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (!host || getaddrinfo(host, service, &hints, &list) != 0) return false;
    t->port = port;
    DtxZaphChooseCachePath(t);
    const int connectMs = corlinkConnectTimeoutMs();
    for (struct addrinfo* a = list; a; a = a->ai_next) {
        int s = OSSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) continue;
        if (OSConnect(s, a->ai_addr, a->ai_addrlen, boundedByDeadline(t, connectMs)) == 0) {
            t->socket = s;
            break;
        }
        OSCloseSocket(s);
    }
    freeaddrinfo(list);
    if (t->socket < 0) return false;
    if (t->tlsFlag) {
        t->sslConnection = t->sslContext ? SSL_new(t->sslContext) : nullptr;
        if (!t->sslConnection) {
            t->error = ZCE_NO_SSL_OBJECT;
            DtxZaphClientCloseConnection(t);
            return false;
        }
        SSL_set_fd(t->sslConnection, t->socket);
        struct in6_addr probe;
        if (inet_pton(AF_INET, host, &probe) != 1 && inet_pton(AF_INET6, host, &probe) != 1)
            SSL_set_tlsext_host_name(t->sslConnection, host);
        // The connect bound covers the whole handshake, however the peer paces it.
        int rc = OSTlsConnect(t->sslConnection, boundedByDeadline(t, connectMs));
        if (rc <= 0) {
            t->error = rc;
            ERR_clear_error();
            DtxZaphClientCloseConnection(t);
            return false;
        }
    }
    setCork(t->socket, 1);
    return true;
}

void DtxZaphClientCloseConnection(HTTPClientPacket* t) {
    if (t->sslConnection) {
        if (t->socket >= 0) SSL_shutdown(t->sslConnection);
        SSL_free(t->sslConnection);
        t->sslConnection = nullptr;
        ERR_clear_error();
    }
    if (t->socket >= 0) {
        OSCloseSocket(t->socket);
        t->socket = -1;
    }
}

int ClientVerifyCert(HTTPClientPacket* t) {
    if (!t->sslConnection) return 0;
    X509* cert = SSL_get1_peer_certificate(t->sslConnection);
    if (!cert) return 0;
    int accept = 1;
    const long verified = SSL_get_verify_result(t->sslConnection);
    if (verified != X509_V_OK) {
        accept = t->progress ? reportState(t, ZCS_CERT_NOT_VERIFIED) : 0;
        if (!accept) t->error = certificateError(verified);
    }
    if (accept) {
        char commonName[kCertNameMax + 1] = {};
        int nameLen = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName,
                                                commonName, sizeof commonName);
        const char* urlHost = t->url ? t->url + 8 : "";
        size_t hostLen = std::strcspn(urlHost, ":/");
        if (nameLen < 0 || static_cast<size_t>(nameLen) != hostLen ||
            strnicmp(commonName, urlHost, hostLen) != 0) {
            accept = t->progress ? reportState(t, ZCS_CERT_NAME_MISMATCH) : 0;
            if (!accept) t->error = ZCE_CERT_WRONG_NAME;
        }
    }
    X509_free(cert);
    return accept ? 1 : 0;
}

int DtxZaphSendHttp(HTTPClientPacket* t, const char* data, long length, long* sent,
                    RateWindow* rate) {
    if (sent) *sent = 0;
    if (length <= 0) return 0;
    if (t->socket < 0) return 1;
    RateWindow own(corlinkNowMs());
    RateWindow& window = rate ? *rate : own;
    long total = 0;
    while (total < length) {
        // A TLS write sends all it is given or fails: one record at a time.
        const long piece =
            t->sslConnection ? std::min(length - total, kTlsRecordPayload) : length - total;
        long n = sendPaced(t, data + total, piece, window);
        if (n <= 0) break;
        total += n;
        window.add(n);
    }
    if (sent) *sent = total;
    if (total != length) {
        DtxZaphClientCloseConnection(t);
        return 1;
    }
    return 0;
}

int DtxZaphSendHttpString(HTTPClientPacket* t, const char* format, ...) {
    if (!format) return 1;
    // Only %s, %d and %3d are known; anything else fails before sending.
    for (const char* p = format; (p = std::strchr(p, '%'));) {
        if (std::strncmp(p, "%s", 2) == 0 || std::strncmp(p, "%d", 2) == 0)
            p += 2;
        else if (std::strncmp(p, "%3d", 3) == 0)
            p += 3;
        else
            return 1;
    }
    // The pieces of one line go out in one send; a bad argument still sends what came before.
    std::string line;
    va_list args;
    va_start(args, format);
    int rc = 0;
    const char* p = format;
    while (*p) {
        const char* pct = std::strchr(p, '%');
        if (!pct) {
            appendPiece(line, p, std::strlen(p));
            break;
        }
        appendPiece(line, p, pct - p);
        if (pct[1] == 's') {
            const char* s = va_arg(args, const char*);
            if (!s) {
                rc = 1;
                break;
            }
            line += s;
            p = pct + 2;
        } else {
            int width = pct[1] == '3' ? 3 : 0;
            int v = va_arg(args, int);
            if (v == -1) {
                rc = 1;
                break;
            }
            char num[32];
            std::snprintf(num, sizeof num, width ? "%3d" : "%d", v);
            line += num;
            p = pct + (width ? 3 : 2);
        }
    }
    va_end(args);
    if (rc == 0) line += "\r\n";
    long sent = 0;
    if (DtxZaphSendHttp(t, line.data(), static_cast<long>(line.size()), &sent) != 0) return 1;
    return rc;
}

long DtxZaphReceive(HTTPClientPacket* t, char* buffer, long length, int64_t deadlineMs,
                    int* reason) {
    int ignored = 0;
    if (!reason) reason = &ignored;
    *reason = 0;
    if (t->socket < 0 || length <= 0) {
        t->receiveEnd = kReceiveFailed;
        *reason = EBADF;
        return -1;
    }
    const int64_t left = std::max<int64_t>(
        0, std::min<int64_t>(deadlineMs - corlinkNowMs(), std::numeric_limits<int>::max()));
    int tlsError = SSL_ERROR_NONE;
    errno = 0;
    long got = OSReceive(t->socket, t->sslConnection, buffer, static_cast<size_t>(length),
                         static_cast<int>(left), &tlsError);
    if (got > 0) {
        t->receiveEnd = kReceivedData;
        return got;
    }
    const int error = errno;
    const bool timedOut = got < 0 && error == ETIMEDOUT;
    if (t->sslConnection) {
        *reason = tlsError == SSL_ERROR_ZERO_RETURN ? 0 : tlsError;
        if (timedOut) {
            t->receiveEnd = kReceiveTimedOut;
        } else if (got == 0 && tlsError == SSL_ERROR_ZERO_RETURN) {
            t->receiveEnd = kReceiveClosed;  // close_notify: the peer ended on purpose
        } else {
            // The socket's end without close_notify (an attacker's or a broken peer's close as
            // much as a finished one), a reset, a record cut in the middle or a protocol error.
            t->receiveEnd = kReceiveFailed;
        }
        ERR_clear_error();
    } else if (got == 0) {
        t->receiveEnd = kReceiveClosed;
    } else if (timedOut) {
        *reason = ETIMEDOUT;
        t->receiveEnd = kReceiveTimedOut;
    } else {
        // Only a zero read is the peer's end: a reset fails, though its reported reason is 0.
        *reason = OSGetLastSocketError("recv");
        t->receiveEnd = kReceiveFailed;
    }
    return got;
}

int ClientProcessUrl(HTTPClientPacket* handle, const char* method, const char* url,
                     const char* contentType, const char* bodyFile, const char* body,
                     int32_t bodyLength, ZAPHClientProgress progress, ZAPHUserObject userObject) {
    const int64_t startMs = corlinkNowMs();
    // The handle tells this exchange's error, whichever way it ends, never an earlier one's.
    handle->error = ZCE_NO_ERROR;
    if (url && std::strlen(url) > kMaxUrlLength) {
        handle->error = ZCE_BAD_URL;
        reportOnTemporary(progress, userObject, ZCS_URL_TOO_LONG, handle->error);
        return 0;
    }
    char* host = nullptr;
    char* path = nullptr;
    uint32_t port = 0;
    // What the exchange allocates lives on a list of its own, freed at its end: a handle kept
    // for many requests does not grow with them.
    PoolBuf* requestPool = nullptr;
    // A control byte would end the request line early and let the URL add header lines.
    int kind = hasControlByte(url) ? 0 : DtxZaphParseUrl(url, &host, &port, &path, &requestPool);
    if (kind <= 0) {
        handle->error = kind == 0 ? ZCE_BAD_URL : ZCE_HOST_UNRESOLVED;
        reportOnTemporary(progress, userObject, ZCS_BAD_URL, handle->error);
        return 1;
    }

    HTTPClientPacket* t = new (std::nothrow) HTTPClientPacket;
    if (!t) {
        ReleasePoolBuffers(&requestPool);
        return 1;
    }
    std::memset(t, 0, sizeof *t);
    t->tag = kPacketTag;
    t->workingSet = handle->workingSet;
    t->socket = -1;
    t->poolList = requestPool;
    t->tlsFlag = kind == 2 ? 1 : 0;
    if (t->tlsFlag) t->sslContext = acquireTlsContext(t->workingSet);
    t->url = DtxZaphDuplicateString(url, &t->poolList, __FILE__, __LINE__);
    t->host = host;
    t->chunkSize = kChunkSize;
    t->progress = progress;
    t->userObject = userObject;
    t->deadlineFixedMs = handle->deadlineFixedMs;
    t->deadlineBytesPerSecond = handle->deadlineBytesPerSecond;
    t->deadlineCapMs = handle->deadlineCapMs;
    t->startMs = startMs;
    const int64_t span =
        corlinkDeadlineSpanMs(t->deadlineFixedMs, t->deadlineBytesPerSecond, t->deadlineCapMs,
                              false, false, 0, corlinkMaxBodyBytes());
    t->deadlineMs = span > 0 ? deadlineAfter(startMs, span) : 0;
    int result = 1;
    reportState(t, ZCS_START);

    if (DtxZaphClientConnect(t, host, port)) {
        reportState(t, ZCS_CONNECTED);
        int accept = 1;
        if (t->tlsFlag) {
            accept = ClientVerifyCert(t);
            t->state = ZCS_CERT_CHECKED;
            if (accept) accept = reportState(t, ZCS_CERT_CHECKED);
        }
        if (!accept) {
            reportState(t, ZCS_CERT_REFUSED);
        } else {
            DtxZaphClientOpenRequest(t, method, path);
            DtxZaphClientManageCookie(t, nullptr);
            if (contentType) AddRequestHeader(t, kHeaderContentType, contentType);
            char number[32];
            bool lengthSet = false;
            if (bodyFile) {
                int fd = ::open(bodyFile, O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    std::snprintf(number, sizeof number, "%lld",
                                  static_cast<long long>(std::max<int64_t>(0, fileLength(fd))));
                    AddRequestHeader(t, kHeaderContentLength, number);
                    lengthSet = true;
                    ::close(fd);
                }
            }
            if (!lengthSet && !bodyFile && body && bodyLength > 0) {
                std::snprintf(number, sizeof number, "%d", bodyLength);
                AddRequestHeader(t, kHeaderContentLength, number);
            }
            DtxZaphClientSendRequest(t, bodyFile, body, bodyLength);
            // An answer whose head failed was reported with its error, never as a redirect.
            const bool headWhole = DtxZaphParseHttpClient(t);
            if (headWhole && t->status == 302 && t->location &&
                strnicmp(t->location, kLoginRedirectPrefix, sizeof kLoginRedirectPrefix - 1) == 0) {
                result = 0;
                reportState(t, ZCS_LOGIN_REDIRECT);
            }
        }
    }

    DtxZaphClientCloseConnection(t);
    handle->error = t->error;
    // The callback's accessors end with the exchange; what a caller keeps it allocates on the
    // handle's own list, which the exchange leaves alone.
    ReleasePoolBuffers(&t->poolList);
    releaseTlsContext(t->sslContext);
    delete t;
    return result;
}
