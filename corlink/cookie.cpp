#include "corlink/cookie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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
constexpr char kMaxAgeName[] = "max-age";
const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
// The date an expiry from Max-Age is written in (English names whatever the locale).
const char* const kDateMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDateDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970
constexpr char kExpiresAttribute[] = "; expires=";
// The latest date a cookie date can name (Fri, 31 Dec 9999 23:59:59 GMT), and the earliest.
constexpr int64_t kLatestCookieDate = 253402300799;
constexpr int64_t kEarliestCookieDate = 0;
// How often a file replaced while this process waited for its lock is opened again.
constexpr int kMaxReopenAttempts = 10;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool sameNoCase(const char* a, size_t aLen, const char* b, size_t bLen) {
    return aLen == bLen && strnicmp(a, b, aLen) == 0;
}

bool sameNoCase(const std::string& a, const std::string& b) {
    return sameNoCase(a.data(), a.size(), b.data(), b.size());
}

bool sendable(const std::string& text) { return CookieTextSendable(text.data(), text.size()); }

// What the store compares of a cookie text: its first pair and that pair's attributes.
struct FirstPair {
    std::string name;
    bool hasValue = false;
    std::string pair;         // name through value, as sent
    std::string path;         // its attribute's value ("" without one), else the default path
    bool hasExpires = false;  // a date that could be read
    int64_t expires = 0;      // seconds since 1970 (UTC)
};

// The first pair of a stored cookie text set by url; without a path attribute the cookie has
// its URL's default path.
FirstPair firstPairOf(const char* text, const char* url) {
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
        if (p->value) out.path.assign(p->value, p->valueLength);
    } else {
        out.path = DefaultCookiePath(url);
    }
    const CookieElement* x = FindCookieAttribute(elements, count, 1, CA_EXPIRES);
    if (x && x->value) out.hasExpires = ParseCookieDate(x->value, x->valueLength, &out.expires);
    return out;
}

// A record as the store reads it.
struct CookieRecordView {
    std::string raw;  // the whole record in file form
    bool hasHost = false;
    std::string host;
    bool https = false;  // set over TLS
    FirstPair first;
    // Within what the store keeps of a host: the size bound, and a pair that may be sent.
    bool keepable = false;
};

CookieRecordView viewOf(std::string raw, const char* url, const char* text) {
    CookieRecordView r;
    r.raw = std::move(raw);
    std::string ignoredPath;
    r.hasHost = ParseUrlString(url, &r.host, &ignoredPath);
    r.https = strnicmp(url, "https://", 8) == 0;
    r.first = firstPairOf(text, url);
    r.keepable = std::strlen(text) <= kMaxCookieTextBytes &&
                 sendable(r.first.hasValue ? r.first.pair : r.first.name);
    return r;
}

// The host part and path of a transaction's URL.
struct Target {
    explicit Target(const char* url) { hasHost = ParseUrlString(url, &host, &path); }
    bool sameHost(const CookieRecordView& r) const {
        return hasHost && r.hasHost && sameNoCase(host, r.host);
    }
    bool hasHost = false;
    std::string host;
    std::string path;
};

// A path attribute without a value is "": it matches every path.
bool pathPrefixMatches(const std::string& recordPath, const std::string& target) {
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
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
        lseek(fd, 0, SEEK_SET);
        char buf[65536];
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
        records.push_back(viewOf(data.substr(pos, 8 + length), body, urlEnd + 1));
        pos += 8 + length;
    }
    return records;
}

// Stores one new cookie in records. A date in the past deletes the host's cookie of that name.
// Otherwise the placement rules put it in, no other cookie of its name and host stays, and the
// host keeps the new cookie and its first others up to the bound: a new cookie is placed before
// those whose path covers its own, so the last of a host's run were stored longest ago.
void applyUpdate(std::vector<CookieRecordView>& records, const Target& target,
                 CookieRecordView incoming, int64_t now) {
    const std::string name = incoming.first.name;
    auto sameName = [&](const CookieRecordView& r) {
        return target.sameHost(r) && sameNoCase(r.first.name, name);
    };
    if (incoming.first.hasExpires && incoming.first.expires <= now) {
        std::vector<CookieRecordView> kept;
        for (CookieRecordView& r : records)
            if (!sameName(r)) kept.push_back(std::move(r));
        records.swap(kept);
        return;
    }
    std::vector<CookieRecordView> out;
    out.reserve(records.size() + 1);
    bool written = false, seenSameHost = false;
    size_t newIndex = 0;
    auto place = [&] {
        newIndex = out.size();
        out.push_back(std::move(incoming));
        written = true;
    };
    for (CookieRecordView& r : records) {
        const bool same = target.sameHost(r);
        if (same && !r.keepable) continue;
        if (!written) {
            if (!same && seenSameHost) {
                place();
            } else if (sameName(r)) {
                place();
                continue;
            } else if (same && pathPrefixMatches(r.first.path, incoming.first.path)) {
                place();
            }
        } else if (sameName(r)) {
            continue;  // replaced by the new record written before it
        }
        if (same) seenSameHost = true;
        out.push_back(std::move(r));
    }
    if (!written) place();

    size_t others = 0;
    std::vector<CookieRecordView> bounded;
    bounded.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (i != newIndex && target.sameHost(out[i]) && ++others >= kMaxCookiesPerHost) continue;
        bounded.push_back(std::move(out[i]));
    }
    records.swap(bounded);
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

struct CookiePaths {
    explicit CookiePaths(const HTTPClientPacket* t) {
        std::snprintf(dat, sizeof dat, kCookieFileFormat, t->workingSet->cookieDirectory);
        std::snprintf(tmp, sizeof tmp, kCookieTempFileFormat, t->workingSet->cookieDirectory);
    }
    char dat[kDirectoryFieldSize + 32];
    char tmp[kDirectoryFieldSize + 32];
};

// Lookup mode: the host's kept cookies whose path fits and whose expiry has not come, in file
// order, as one "Cookie" header.
void addCookieHeader(HTTPClientPacket* t) {
    const CookiePaths files(t);
    const Target target(t->url);
    const bool plainRequest = strnicmp(t->url, "https://", 8) != 0;
    std::string header;
    {
        OSCriticalSection lock(OS_CS_COOKIE_FILE);
        int fd = openLocked(files.dat, O_RDWR);
        if (fd < 0) return;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        size_t kept = 0;
        for (const CookieRecordView& r : readRecords(fd)) {
            if (!target.sameHost(r) || !r.keepable || kept++ >= kMaxCookiesPerHost) continue;
            if (plainRequest && r.https) continue;  // never leak a TLS cookie
            // Its expiry has come since it was stored.
            if (r.first.hasExpires && r.first.expires <= now) continue;
            if (!r.first.hasValue || r.first.name.empty()) continue;
            if (!pathPrefixMatches(r.first.path, target.path)) continue;
            if (!header.empty()) header += ", ";
            header += r.first.pair;
        }
        ::close(fd);
    }
    // The pool is used after releasing the cookie mutex.
    if (!header.empty()) AddRequestHeader(t, kHeaderCookie, header.c_str());
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The civil date of a day count from 1970-01-01 (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// seconds (from 1970, within the cookie dates) as "Wdy, DD Mon YYYY HH:MM:SS GMT".
std::string cookieDate(int64_t seconds) {
    const int64_t days = seconds / 86400, rest = seconds % 86400;
    int64_t year;
    unsigned month, day;
    civilFromDays(days, &year, &month, &day);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDateDays[days % 7],
                  day, kDateMonths[month - 1], static_cast<long long>(year),
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

// A Max-Age value as RFC 6265 5.2.2 reads it: an optional "-" and digits (trailing blanks
// trimmed); false for any other value, which is ignored. Large values are clamped.
bool readMaxAge(const char* value, size_t length, int64_t* seconds) {
    while (length > 0 && isBlank(value[length - 1])) --length;
    size_t i = 0;
    const bool negative = length > 0 && value[0] == '-';
    if (negative) ++i;
    if (i == length) return false;
    int64_t v = 0;
    for (; i < length; ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
        v = v > kLatestCookieDate ? v : v * 10 + (value[i] - '0');
    }
    *seconds = negative ? -v : v;
    return true;
}

bool isDateDelimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
           (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the run of digits at text[*pos]; true when it has minDigits to maxDigits of them.
bool digitRun(const char* text, size_t length, size_t* pos, int minDigits, int maxDigits,
              int* value) {
    int n = 0, v = 0;
    while (*pos < length && isDigit(text[*pos])) {
        if (++n > maxDigits) return false;
        v = v * 10 + (text[(*pos)++] - '0');
    }
    *value = v;
    return n >= minDigits;
}

}  // namespace

bool ParseCookieDate(const char* text, size_t length, int64_t* seconds) {
    bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    size_t i = 0;
    while (i < length) {
        while (i < length && isDateDelimiter(text[i])) ++i;
        const size_t start = i;
        while (i < length && !isDateDelimiter(text[i])) ++i;
        const char* token = text + start;
        const size_t n = i - start;
        if (n == 0) break;
        size_t p = 0;
        int h, m, s, v;
        if (!haveTime && digitRun(token, n, &p, 1, 2, &h) && p < n && token[p++] == ':' &&
            digitRun(token, n, &p, 1, 2, &m) && p < n && token[p++] == ':' &&
            digitRun(token, n, &p, 1, 2, &s)) {
            haveTime = true;
            hour = h;
            minute = m;
            second = s;
            continue;
        }
        p = 0;
        if (!haveDay && digitRun(token, n, &p, 1, 2, &v)) {
            haveDay = true;
            day = v;
            continue;
        }
        if (!haveMonth && n >= 3) {
            for (int k = 0; k < 12; ++k) {
                if (strnicmp(token, kMonthNames[k], 3) == 0) {
                    haveMonth = true;
                    month = k + 1;
                    break;
                }
            }
            if (haveMonth) continue;
        }
        p = 0;
        if (!haveYear && digitRun(token, n, &p, 2, 4, &v)) {
            haveYear = true;
            year = v;
        }
    }
    if (!haveTime || !haveDay || !haveMonth || !haveYear) return false;
    if (year >= 70 && year <= 99) year += 1900;
    if (year >= 0 && year <= 69) year += 2000;
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return false;
    *seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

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
            if (sameNoCase(e.name, e.nameLength, kMaxAgeName, sizeof kMaxAgeName - 1))
                e.kind = CA_MAX_AGE;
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

bool CookieTextSendable(const char* text, size_t length) {
    // A control byte or a byte from 0x80 would go back verbatim into the next request's header.
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

bool CookieValueKeepable(const char* value) {
    if (!value || std::strlen(value) > kMaxCookieTextBytes) return false;
    const FirstPair first = firstPairOf(value, "");
    return sendable(first.hasValue ? first.pair : first.name);
}

std::string DefaultCookiePath(const char* url) {
    std::string hostPart, path;
    if (!ParseUrlString(url, &hostPart, &path)) return "/";
    path.resize(path.find('?') == std::string::npos ? path.size() : path.find('?'));
    const size_t last = path.rfind('/');
    if (path.empty() || path[0] != '/' || last == 0) return "/";
    return path.substr(0, last);
}

std::string CookieTextToStore(const char* value, int64_t now) {
    CookieElement elements[kMaxCookieElements];
    int count = 0;
    ParseCookie(value, elements, kMaxCookieElements, &count);
    const CookieElement* pair = nullptr;
    bool found = false;
    int64_t maxAge = 0;
    for (int i = 0; i < count; ++i) {
        const CookieElement& e = elements[i];
        if (e.pairNumber != 1) continue;
        if (e.kind == CA_PAIR && !pair) pair = &e;
        // The last Max-Age that can be read counts.
        int64_t seconds = 0;
        if (e.kind == CA_MAX_AGE && e.value && readMaxAge(e.value, e.valueLength, &seconds)) {
            found = true;
            maxAge = seconds;
        }
    }
    if (!pair || !found) return value;
    const int64_t expiry =
        maxAge <= 0 ? kEarliestCookieDate
                    : (maxAge > kLatestCookieDate - now ? kLatestCookieDate : now + maxAge);
    // The Max-Age attributes go (each with the ";" before it), from the last one back; then the
    // date follows the first pair, ahead of any "expires" of its own.
    std::string out(value);
    for (int i = count - 1; i >= 0; --i) {
        const CookieElement& e = elements[i];
        if (e.pairNumber != 1 || e.kind != CA_MAX_AGE) continue;
        const size_t end = (e.value ? e.value + e.valueLength : e.name + e.nameLength) - value;
        const size_t semicolon = out.rfind(';', e.name - value);
        if (semicolon == std::string::npos) continue;
        out.erase(semicolon, end - semicolon);
    }
    const size_t pairEnd =
        (pair->value ? pair->value + pair->valueLength : pair->name + pair->nameLength) - value;
    out.insert(pairEnd, kExpiresAttribute + cookieDate(expiry));
    return out;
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

void DtxZaphClientStoreCookies(HTTPClientPacket* t, const std::vector<std::string>& values) {
    if (!t || !t->url || !t->workingSet) return;
    const Target target(t->url);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Values are read before the lock; one refused (too long, or a pair that may not be sent)
    // changes nothing.
    std::vector<CookieRecordView> incoming;
    for (const std::string& value : values) {
        if (value.find('\0') != std::string::npos) continue;
        const std::string text = CookieTextToStore(value.c_str(), now);
        CookieRecordView r = viewOf(CookieRecord(t->url, text.c_str()), t->url, text.c_str());
        if (r.keepable) incoming.push_back(std::move(r));
    }
    if (incoming.empty()) return;

    const CookiePaths files(t);
    OSCriticalSection lock(OS_CS_COOKIE_FILE);
    // The file's lock orders every writer, so it is made (empty: no cookies) when missing.
    int datFd = openLocked(files.dat, O_CREAT | O_RDWR);
    if (datFd < 0) return;
    int tmpFd = openLocked(files.tmp, O_CREAT | O_RDWR);
    if (tmpFd < 0) {
        ::close(datFd);
        return;
    }
    bool ok = ftruncate(tmpFd, 0) == 0;
    std::vector<CookieRecordView> records = readRecords(datFd);
    for (CookieRecordView& r : incoming) applyUpdate(records, target, std::move(r), now);
    size_t size = 0;
    for (const CookieRecordView& r : records) size += r.raw.size();
    std::string out;
    out.reserve(size);
    for (const CookieRecordView& r : records) out += r.raw;
    ok = ok && ::write(tmpFd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // The new file takes the old one's place in one step, both locks held until then; a failed
    // write keeps the old file.
    if (ok) ok = ::rename(files.tmp, files.dat) == 0;
    if (!ok) ::unlink(files.tmp);
    ::close(tmpFd);
    ::close(datFd);
}

void SetCookieBatch::add(const char* value) {
    if (std::strlen(value) > kMaxCookieTextBytes) return;
    values_.emplace_back(value);
}

void SetCookieBatch::store(HTTPClientPacket* t) {
    if (!values_.empty()) DtxZaphClientStoreCookies(t, values_);
    values_.clear();
}

void DtxZaphClientManageCookie(HTTPClientPacket* t, const char* value) {
    if (!t || !t->url || !t->workingSet) return;
    if (value)
        DtxZaphClientStoreCookies(t, {value});
    else
        addCookieHeader(t);
}
