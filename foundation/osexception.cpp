#include "foundation/osexception.h"

#include <cerrno>
#include <cstring>

namespace OsUtil {

namespace {
constexpr const char kUnknownErrorText[] = "unknown error";
}

Exception::Exception(int errorNumber) : code(errorNumber) {
    if (errorNumber != 0) message = getErrorText(errorNumber);
}

Exception::Exception(const char* text) : code(0), message(text) {}

int getLastError() { return errno; }

uString getErrorText(int errorNumber) {
    // strerror_r fills a buffer of our own, so no lock is needed around the shared text of
    // strerror (taking a named lock here could fail and recurse through Exception).
    char buf[256] = {0};
    const char* text = strerror_r(errorNumber, buf, sizeof buf);
    if (!text || !*text) return uString(kUnknownErrorText);
    return uString(text);
}

}  // namespace OsUtil
