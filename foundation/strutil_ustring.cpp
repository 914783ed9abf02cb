// The strutil functions that produce or read uString texts. Kept apart from strutil.cpp so the
// plain C-shaped functions (stricmp, strnicmp...) link without the rest of the foundation.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/strutil.h"

namespace OsUtil {
namespace {

// Year, month, day, hour, minute and second sit at fixed byte positions 0, 5, 8, 11, 14 and 17,
// which parseTime reads back by position.
constexpr char kFormatSeconds[] = "%04u-%02u-%02u %02u:%02u:%02u";
// The seconds layout plus a three-digit millisecond part at position 20.
constexpr char kFormatMillis[] = "%04u-%02u-%02u %02u:%02u:%02u.%03u";
// Digits only: month and day at 4 and 6, 'T' at 8, and the time at 9, 11 and 13. Only this layout
// writes the month one-based.
constexpr char kFormatCompact[] = "%04u%02u%02uT%02u%02u%02uZ";
// Used both to write and, through sscanf, to read, so the two always use the same text.
constexpr char kFormatAttributes[] =
    "year=\"%d\" month=\"%d\" day=\"%d\" hour=\"%d\" minute=\"%d\" second=\"%d\"";
// httpStatusText cuts its result to this many characters.
constexpr std::size_t kStatusTextMax = 511;

// RFC 2616 section 6.1.1, wording and letter case as there.
struct StatusPhrase {
    unsigned int code;
    const char* phrase;
};
constexpr StatusPhrase kStatusPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// The decimal number of `count` characters at `pos`; 0 where the text is too short.
int field(const std::string& text, std::size_t pos, std::size_t count) {
    // A field past the end reads as 0, and atoi also gives 0 for text that is not a number, so a
    // short or malformed stamp yields zeros instead of failing.
    if (pos >= text.size()) return 0;
    return std::atoi(text.substr(pos, count).c_str());
}

struct ParsedTime {
    std::tm tm{};
    int millis = 0;
    bool hasMillis = false;
};

// Fills out from a stamp that formatTime wrote in the same format. It returns false only for an
// unknown format, never for malformed text.
bool parseTime(const std::string& text, int format, ParsedTime& out) {
    std::tm& tm = out.tm;
    switch (format) {
        case kTimeSeconds:
        case kTimeMillis:
            tm.tm_year = field(text, 0, 4) - 1900;
            tm.tm_mon = field(text, 5, 2);  // already zero-based
            tm.tm_mday = field(text, 8, 2);
            tm.tm_hour = field(text, 11, 2);
            tm.tm_min = field(text, 14, 2);
            tm.tm_sec = field(text, 17, 2);
            // The millisecond part is read only in the millis format; hasMillis makes
            // getTimeDifference add it.
            if (format == kTimeMillis) {
                out.millis = field(text, 20, 3);
                out.hasMillis = true;
            }
            return true;
        case kTimeCompact:
            tm.tm_year = field(text, 0, 4) - 1900;
            // The compact form writes the month one-based, so one is taken off here, unlike in the
            // other layouts.
            tm.tm_mon = field(text, 4, 2) - 1;
            tm.tm_mday = field(text, 6, 2);
            tm.tm_hour = field(text, 9, 2);
            tm.tm_min = field(text, 11, 2);
            tm.tm_sec = field(text, 13, 2);
            return true;
        case kTimeAttributes: {
            // If sscanf stops early, the year stays 1900 (tm_year 0) and the unread fields keep
            // the zero from ParsedTime.
            int year = 1900;
            std::sscanf(text.c_str(), kFormatAttributes, &year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
            tm.tm_year = year - 1900;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// A null when means now, with milliseconds from gettimeofday. A given time carries no fraction, so
// the millis layout shows 000 for it.
uString formatTime(int format, const std::time_t* when) {
    std::time_t seconds;
    unsigned int millis = 0;
    if (when) {
        seconds = *when;
    } else {
        struct timeval now;
        if (gettimeofday(&now, nullptr) == 0) {
            seconds = now.tv_sec;
            millis = static_cast<unsigned int>(now.tv_usec / 1000);
        } else {
            // If gettimeofday fails, whole seconds from time() are used and the milliseconds stay
            // 0.
            seconds = std::time(nullptr);
        }
    }
    std::tm tm{};
    // The stamp is always UTC; a time gmtime_r cannot break down gives an empty text.
    if (!gmtime_r(&seconds, &tm)) return uString();

    const unsigned int year = static_cast<unsigned int>(tm.tm_year + 1900);
    const unsigned int month = static_cast<unsigned int>(tm.tm_mon + 1);
    // The seconds, millis and attributes layouts carry the month zero-based (January as 0), which
    // matches what parseTime reads back.
    const unsigned int zeroMonth = month - 1;
    const unsigned int day = tm.tm_mday, hour = tm.tm_hour, minute = tm.tm_min, second = tm.tm_sec;
    char text[160];
    // The kTimeFormatFlag bit is ignored when picking the layout; any other unknown value gives an
    // empty text.
    switch (format & ~kTimeFormatFlag) {
        case kTimeSeconds:
            std::snprintf(text, sizeof text, kFormatSeconds, year, zeroMonth, day, hour, minute,
                          second);
            break;
        case kTimeMillis:
            std::snprintf(text, sizeof text, kFormatMillis, year, zeroMonth, day, hour, minute,
                          second, millis);
            break;
        case kTimeCompact:
            std::snprintf(text, sizeof text, kFormatCompact, year, month, day, hour, minute,
                          second);
            break;
        case kTimeAttributes:
            std::snprintf(text, sizeof text, kFormatAttributes, static_cast<int>(year),
                          static_cast<int>(zeroMonth), tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
            break;
        default:
            return uString();
    }
    return uString(text);
}

// Returns first minus second in seconds, or 0.0 when the format is unknown.
double getTimeDifference(const uString& first, const uString& second, int format) {
    format &= ~kTimeFormatFlag;
    ParsedTime a, b;
    if (!parseTime(first.str(), format, a) || !parseTime(second.str(), format, b)) return 0.0;
    // The texts are UTC: read them back as UTC so a daylight-saving change between the two
    // stamps does not shift the difference.
    const std::time_t ta = timegm(&a.tm);
    const std::time_t tb = timegm(&b.tm);
    const double seconds = std::difftime(ta, tb);
    // Example: first at second 10 with 250 ms and second at second 9 with 900 ms gives (1 * 1000 +
    // 250 - 900) / 1000 = 0.35 s.
    if (a.hasMillis || b.hasMillis) return (seconds * 1000.0 + a.millis - b.millis) / 1000.0;
    return seconds;
}

// Searches the table in order; a code not in it still gets its number, e.g. 404 gives "404 Not
// Found" and 499 gives "499 Unknown status".
uString httpStatusText(unsigned int code) {
    const char* phrase = "Unknown status";
    for (const StatusPhrase& s : kStatusPhrases) {
        if (s.code == code) {
            phrase = s.phrase;
            break;
        }
    }
    std::string text = std::to_string(code) + " " + phrase;
    if (text.size() > kStatusTextMax) text.resize(kStatusTextMax);
    return uString(text);
}

}  // namespace OsUtil
