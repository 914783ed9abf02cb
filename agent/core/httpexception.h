// HttpException: what a handler throws to be answered with an error reply of its request's
// kind: an HTTP status, a message id of the message table and the message's arguments.
// A plain value; thrown by value, caught by reference.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/ustring.h"

class HttpException {
public:
    HttpException(std::int32_t status, std::int32_t messageId,
                  const std::vector<uString>& args = std::vector<uString>());
    HttpException(const HttpException& other) = default;
    virtual ~HttpException();

    std::int32_t status;
    std::int32_t messageId;
    std::vector<uString> args;
};
