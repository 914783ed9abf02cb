// OsUtil::Exception: the one exception for operating-system failures, an error number (or 0)
// and its text. Thrown by value, caught by reference. Also the two error-number helpers.
// Safe to use from any thread.
#pragma once

#include <cstdint>

#include "foundation/ustring.h"

namespace OsUtil {

class Exception {
public:
    // From an error number: the system's text for it; 0 leaves the message empty.
    explicit Exception(int errorNumber);
    // From a text: code 0.
    explicit Exception(const char* text);
    Exception(const Exception& other) = default;
    Exception& operator=(const Exception& other) = default;
    virtual ~Exception() = default;

    std::int32_t code = 0;
    uString message;
};

// The calling thread's errno.
int getLastError();
// The system library's text for an error number, or "unknown error" when it has none.
uString getErrorText(int errorNumber);

}  // namespace OsUtil
