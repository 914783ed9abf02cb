// The cookie store: the file "COOKIE.DAT" in the cookie directory, shared by every handle and
// by every process that uses the same directory. Threads are ordered by library mutex 2,
// processes by record locks on the file; an update replaces the file by rename, once for all
// the Set-Cookie values of one answer.
// A host keeps at most kMaxCookiesPerHost cookies of at most kMaxCookieTextBytes each; a value
// whose first pair holds a control byte or a byte from 0x80 is refused, and one whose expiry
// has passed deletes the host's cookie of its name instead of being stored; a stored cookie
// whose expiry has passed since is no longer sent. The expiry is the first "expires" date of
// the first pair, or, when a Set-Cookie value brings a readable "Max-Age" (its last one), that
// many seconds from its arrival (0 or less: passed): the value is then stored with its Max-Age
// attributes replaced by an "expires" date right after the first pair, which every build reads
// alike. A cookie without a path attribute has the default path of the URL that set it (the
// path up to its last "/", or "/").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HTTPClientPacket;

// One element of a cookie text.
struct CookieElement {
    int kind;        // 0 expires, 1 path, 2 domain, 3 secure, 4 NAME=VALUE pair, 5 max-age
    int pairNumber;  // a pair's own number (from 1); an attribute's the pair before it
    const char* name;
    int nameLength;
    const char* value;  // null when the element has no "="
    int valueLength;
};

enum CookieAttributes {
    CA_EXPIRES = 0,
    CA_PATH = 1,
    CA_DOMAIN = 2,
    CA_SECURE = 3,
    CA_PAIR = 4,
    CA_MAX_AGE = 5
};

// Lookup mode (value null): adds the "Cookie" header of the transaction's host and path.
// Update mode: stores value, a "Set-Cookie:" header value, for the transaction's URL.
void DtxZaphClientManageCookie(HTTPClientPacket* t, const char* value);
// Update mode for every "Set-Cookie:" value of one answer, in their order: one read and one
// rename of the file.
void DtxZaphClientStoreCookies(HTTPClientPacket* t, const std::vector<std::string>& values);

// The "Set-Cookie:" values of one answer, stored together once its head was taken whole and
// accepted; a head refused stores none. A value over kMaxCookieTextBytes is dropped as it
// arrives; the rest is bounded by the head's own bounds (bytes and lines).
class SetCookieBatch {
public:
    void add(const char* value);
    void store(HTTPClientPacket* t);

private:
    std::vector<std::string> values_;
};

// Whether a Set-Cookie value may be kept and its first pair sent back: within
// kMaxCookieTextBytes, its first pair printable ASCII.
bool CookieValueKeepable(const char* value);
// Whether text may go back in a request header: printable ASCII only.
bool CookieTextSendable(const char* text, size_t length);
// The default path of a cookie set by url (RFC 6265 5.1.4): its path without the query, up to
// but not including its last "/"; "/" when that leaves nothing.
std::string DefaultCookiePath(const char* url);
// The Set-Cookie value as the store keeps it, received at now (seconds since 1970): a readable
// Max-Age (the last one) becomes the first pair's "expires" date in place of the Max-Age
// attributes; 0 or less gives a date in the past. Other values are kept as received.
std::string CookieTextToStore(const char* value, int64_t now);

// Splits text at ";" and "="; 1 when maximum elements were reached, else 0.
int ParseCookie(const char* text, CookieElement* elements, int maximum, int* count);
// The element of kind that belongs to pairNumber, or null.
const CookieElement* FindCookieAttribute(const CookieElement* elements, int count, int pairNumber,
                                         int kind);
// Appends one record; a descriptor of -1 writes nothing. false when the write failed.
bool WriteCookie(int descriptor, const char* url, const char* cookieText);
// One record in file form.
std::string CookieRecord(const char* url, const char* cookieText);
// Host part (port included) and path of an http or https URL; false for other schemes.
bool ParseUrlString(const char* url, std::string* hostPart, std::string* path);
// A cookie date (the "expires" attribute) in any of the forms servers write, read as browsers
// read it; false when it names no date.
bool ParseCookieDate(const char* text, size_t length, int64_t* seconds);
