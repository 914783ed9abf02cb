/*
 * Builds and destroys HttpException, copying status, message id and arguments into its members.
 */
#include "agent/core/httpexception.h"

HttpException::HttpException(std::int32_t status, std::int32_t messageId,
                             const std::vector<uString>& args)
    : status(status), messageId(messageId), args(args) {}

HttpException::~HttpException() = default;
