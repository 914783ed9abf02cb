#include "corlink/cookie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corlink/constants.h"
#include "corlink/exchange.h"
#include "corlink/osfunc.h"
#include "corlink/packet.h"
#include "foundation/strutil.h"

using namespace corlink;

namespace {

const char* const kAttributeNames[] = {"expires", "path", "domain", "secure"};
// How often a file replaced while this process waited for its lock is opened again.
constexpr int kMaxReopenAttempts = 10;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool sameNoCase(const char* a, size_t aLen, const char* b, size_t bLen) {
    return aLen == bLen && strnicmp(a, b, aLen) == 0;
}

// A stored record: its URL and cookie text, and what the store compares of its first pair.
struct CookieRecordView {
    std::string raw;  // the whole record as read
    std::string url;
    std::string text;
    bool hasHost = false;
    std::string host;
    std::string name;
    bool hasValue = false;
    std::string pair;  // name through value, as sent
    bool hasPath = false;
    std::string path;
};

struct FirstPair {
    std::string name;
    bool hasValue = false;
    std::string pair;
    bool hasPath = false;
    std::string path;
};

FirstPair firstPairOf(const char* text) {
    FirstPair out;
    CookieElement elements[kMaxCookieElements];
    int count = 0;
    ParseCookie(text, elements, kMaxCookieElements, &count);
    for (int i = 0; i < count; ++i) {
        const CookieElement& e = elements[i];
        if (e.kind != CA_PAIR || e.pairNumber != 1) continue;
        out.name.assign(e.name, e.nameLength);
        if (e.value) {
            out.hasValue = true;
            out.pair.assign(e.name, (e.value + e.valueLength) - e.name);
        }
        break;
    }
    if (const CookieElement* p = FindCookieAttribute(elements, count, 1, CA_PATH)) {
        out.hasPath = true;
        if (p->value) out.path.assign(p->value, p->valueLength);
    }
    return out;
}

// A record path without a path attribute is "" compared over one character: it matches only
// an empty path.
bool pathPrefixMatches(bool hasPath, const std::string& recordPath, const std::string& target) {
    if (!hasPath) return target.empty();
    return target.size() >= recordPath.size() &&
           strnicmp(target.c_str(), recordPath.c_str(), recordPath.size()) == 0;
}

uint32_t readLe32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::vector<CookieRecordView> readRecords(int fd) {
    std::vector<CookieRecordView> records;
    std::string data;
    if (fd >= 0) {
        lseek(fd, 0, SEEK_SET);
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, n);
    }
    size_t pos = 0;
    while (data.size() - pos >= 8) {
        const unsigned char* head = reinterpret_cast<const unsigned char*>(data.data() + pos);
        uint32_t magic = readLe32(head), length = readLe32(head + 4);
        if (magic != kCookieMagic || length == 0 || data.size() - pos - 8 < length) break;
        const char* body = data.data() + pos + 8;
        const char* urlEnd = static_cast<const char*>(std::memchr(body, '\0', length));
        if (!urlEnd) break;
        size_t rest = length - (urlEnd + 1 - body);
        const char* textEnd = static_cast<const char*>(std::memchr(urlEnd + 1, '\0', rest));
        if (!textEnd) break;
        CookieRecordView r;
        r.raw.assign(data, pos, 8 + length);
        r.url.assign(body, urlEnd);
        r.text.assign(urlEnd + 1, textEnd);
        std::string ignoredPath;
        r.hasHost = ParseUrlString(r.url.c_str(), &r.host, &ignoredPath);
        FirstPair fp = firstPairOf(r.text.c_str());
        r.name = fp.name;
        r.hasValue = fp.hasValue;
        r.pair = fp.pair;
        r.hasPath = fp.hasPath;
        r.path = fp.path;
        records.push_back(std::move(r));
        pos += 8 + length;
    }
    return records;
}

// Opens the file with a write lock, retrying for the lock; when the file was replaced by
// another process while this one waited, the lock on the old file is dropped and taken again.
int openLocked(const char* path, int flags) {
    for (int attempt = 0; attempt < kMaxReopenAttempts; ++attempt) {
        int fd = DtxZaphOpenSharedFileWithWait(path, flags, 1, kCookieFileMode, kCookieLockSeconds);
        if (fd < 0) return -1;
        struct stat opened, current;
        if (fstat(fd, &opened) == 0 && ::stat(path, &current) == 0 &&
            opened.st_ino == current.st_ino && opened.st_dev == current.st_dev)
            return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

bool isHttpsUrl(const std::string& url) { return strnicmp(url.c_str(), "https://", 8) == 0; }

}  // namespace

int ParseCookie(const char* text, CookieElement* elements, int maximum, int* count) {
    int n = 0;
    int pairs = 0;
    if (count) *count = 0;
    if (!text || !elements) return 0;
    const char* p = text;
    while (*p) {
        if (n >= maximum) {
            if (count) *count = n;
            return 1;
        }
        const char* end = std::strchr(p, ';');
        if (!end) end = p + std::strlen(p);
        const char* name = p;
        while (name < end && isBlank(*name)) ++name;
        if (name < end) {
            const char* eq = static_cast<const char*>(std::memchr(name, '=', end - name));
            CookieElement& e = elements[n++];
            e.name = name;
            e.nameLength = static_cast<int>((eq ? eq : end) - name);
            e.value = nullptr;
            e.valueLength = 0;
            if (eq) {
                const char* value = eq + 1;
                while (value < end && isBlank(*value)) ++value;
                e.value = value;
                e.valueLength = static_cast<int>(end - value);
            }
            e.kind = CA_PAIR;
            for (int k = CA_EXPIRES; k <= CA_SECURE; ++k) {
                if (sameNoCase(e.name, e.nameLength, kAttributeNames[k],
                               std::strlen(kAttributeNames[k]))) {
                    e.kind = k;
                    break;
                }
            }
            if (e.kind == CA_PAIR) ++pairs;
            e.pairNumber = pairs;
        }
        p = *end ? end + 1 : end;
    }
    if (count) *count = n;
    return n >= maximum ? 1 : 0;
}

const CookieElement* FindCookieAttribute(const CookieElement* elements, int count, int pairNumber,
                                         int kind) {
    for (int i = 0; i < count; ++i)
        if (elements[i].pairNumber == pairNumber && elements[i].kind == kind) return &elements[i];
    return nullptr;
}

std::string CookieRecord(const char* url, const char* cookieText) {
    std::string out;
    size_t urlLen = std::strlen(url), textLen = std::strlen(cookieText);
    putLe32(out, kCookieMagic);
    putLe32(out, static_cast<uint32_t>(urlLen + 1 + textLen + 1));
    out.append(url, urlLen + 1);
    out.append(cookieText, textLen + 1);
    return out;
}

bool WriteCookie(int descriptor, const char* url, const char* cookieText) {
    if (descriptor == -1 || !url || !cookieText) return true;
    std::string record = CookieRecord(url, cookieText);
    return ::write(descriptor, record.data(), record.size()) == static_cast<ssize_t>(record.size());
}

bool ParseUrlString(const char* url, std::string* hostPart, std::string* path) {
    if (!url) return false;
    size_t skip;
    if (strnicmp(url, "http://", 7) == 0)
        skip = 7;
    else if (strnicmp(url, "https://", 8) == 0)
        skip = 8;
    else
        return false;
    const char* rest = url + skip;
    const char* slash = std::strchr(rest, '/');
    if (hostPart) hostPart->assign(rest, slash ? slash : rest + std::strlen(rest));
    if (path) path->assign(slash ? slash : "/");
    return true;
}

void DtxZaphClientManageCookie(HTTPClientPacket* t, const char* value) {
    if (!t || !t->url || !t->workingSet) return;
    char datPath[kDirectoryFieldSize + 32], tmpPath[kDirectoryFieldSize + 32];
    std::snprintf(datPath, sizeof datPath, kCookieFileFormat, t->workingSet->cookieDirectory);
    std::snprintf(tmpPath, sizeof tmpPath, kCookieTempFileFormat, t->workingSet->cookieDirectory);
    std::string host, path;
    bool hasHost = ParseUrlString(t->url, &host, &path);
    auto sameHost = [&](const CookieRecordView& r) {
        return hasHost && r.hasHost &&
               sameNoCase(host.data(), host.size(), r.host.data(), r.host.size());
    };

    if (!value) {
        // Lookup mode: collect under the cookie mutex, add headers (pool) after releasing it.
        std::vector<std::string> pairs;
        {
            OSCriticalSection lock(OS_CS_COOKIE_FILE);
            int fd = openLocked(datPath, O_RDWR);
            if (fd < 0) return;
            bool plainRequest = !isHttpsUrl(t->url);
            for (const CookieRecordView& r : readRecords(fd)) {
                if (!sameHost(r)) continue;
                if (plainRequest && isHttpsUrl(r.url)) continue;  // never leak a TLS cookie
                if (!r.hasValue || r.name.empty()) continue;
                if (!r.hasPath || !pathPrefixMatches(true, r.path, path)) continue;
                pairs.push_back(r.pair);
            }
            ::close(fd);
        }
        for (const std::string& pair : pairs) AddRequestHeader(t, kHeaderCookie, pair.c_str());
        return;
    }

    FirstPair incoming = firstPairOf(value);
    OSCriticalSection lock(OS_CS_COOKIE_FILE);
    int datFd = openLocked(datPath, O_RDWR);
    if (datFd < 0 && errno != ENOENT) return;
    int tmpFd = openLocked(tmpPath, O_CREAT | O_RDWR);
    if (tmpFd < 0) {
        if (datFd >= 0) ::close(datFd);
        return;
    }
    bool ok = ftruncate(tmpFd, 0) == 0;
    std::vector<CookieRecordView> records = readRecords(datFd);
    std::string out;
    bool written = false, seenSameHost = false;
    std::string newRecord = CookieRecord(t->url, value);
    for (const CookieRecordView& r : records) {
        bool same = sameHost(r);
        if (!written) {
            if (!same && seenSameHost) {
                out += newRecord;
                written = true;
            } else if (same && sameNoCase(r.name.data(), r.name.size(), incoming.name.data(),
                                          incoming.name.size())) {
                out += newRecord;
                written = true;
                continue;
            } else if (same && incoming.hasPath &&
                       pathPrefixMatches(r.hasPath, r.path, incoming.path)) {
                out += newRecord;
                written = true;
            }
        }
        if (same) seenSameHost = true;
        out += r.raw;
    }
    if (!written) out += newRecord;
    ok = ok && ::write(tmpFd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ok = ::close(tmpFd) == 0 && ok;
    // The new file takes the old one's place in one step; a failed write keeps the old file.
    if (ok) ok = ::rename(tmpPath, datPath) == 0;
    if (!ok) ::unlink(tmpPath);
    if (datFd >= 0) ::close(datFd);
}
