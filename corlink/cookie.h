// The cookie store: the file "COOKIE.DAT" in the cookie directory, shared by every handle and
// by every process that uses the same directory. Threads are ordered by library mutex 2,
// processes by record locks on the file; an update replaces the file by rename, once for all
// the Set-Cookie values of one answer (of up to kMaxCookiesPerAnswer values).
// A host keeps at most kMaxCookiesPerHost cookies of at most kMaxCookieTextBytes each; a value
// whose first pair holds a control byte or a byte from 0x80 is refused, and one whose
// "expires" date has passed deletes the host's cookie of its name instead of being stored; a
// stored cookie whose date has passed since is no longer sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HTTPClientPacket;

// One element of a cookie text.
struct CookieElement {
    int kind;        // 0 expires, 1 path, 2 domain, 3 secure, 4 NAME=VALUE pair
    int pairNumber;  // a pair's own number (from 1); an attribute's the pair before it
    const char* name;
    int nameLength;
    const char* value;  // null when the element has no "="
    int valueLength;
};

enum CookieAttributes { CA_EXPIRES = 0, CA_PATH = 1, CA_DOMAIN = 2, CA_SECURE = 3, CA_PAIR = 4 };

// Lookup mode (value null): adds the "Cookie" header of the transaction's host and path.
// Update mode: stores value, a "Set-Cookie:" header value, for the transaction's URL.
void DtxZaphClientManageCookie(HTTPClientPacket* t, const char* value);
// Update mode for every "Set-Cookie:" value of one answer, in their order: one read and one
// rename of the file.
void DtxZaphClientStoreCookies(HTTPClientPacket* t, const std::vector<std::string>& values);

// The "Set-Cookie:" values of one answer, stored together once its header block is whole. A
// value over kMaxCookieTextBytes is dropped as it arrives, and past kMaxCookiesPerAnswer values
// those held are stored first, so what an answer holds here stays bounded.
class SetCookieBatch {
public:
    void add(HTTPClientPacket* t, const char* value);
    void store(HTTPClientPacket* t);

private:
    std::vector<std::string> values_;
};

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
