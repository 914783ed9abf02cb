#include "agent/inventory/answerfailure.h"

#include "agent/core/clientconstants.h"
#include "agent/core/obelclient.h"
#include "corlink/corlink.h"

namespace answer_failure {

namespace {

const char* reasonFor(std::int32_t error) {
    switch (error) {
        case ZCE_ANSWER_CUT:
            return kCutShort;
        case ZCE_ANSWER_TOO_LARGE:
            return kTooLarge;
        case ZCE_ANSWER_TOO_SLOW:
            return kTooSlow;
        case ZCE_ANSWER_MALFORMED:
            return kMalformed;
        default:
            return kNoAnswer;
    }
}

}  // namespace

std::string describe(const ObelClient& client) {
    const std::int32_t error = client.GetAnswerError();
    if (error == 0 && client.GetStatus() > 0) return std::string();
    // A refused answer's status is -1 by then; its status line is kept with its headers. One
    // refused with no error of the library's came, but could not be stored.
    const auto& headers = client.GetResponseHeaders().entries;
    const auto status = headers.find(obel::kHeaderStatus);
    const bool statusCame = status != headers.end();
    const std::string text = std::string("HTTP_STATUS: ") +
                             (statusCame ? status->second : std::string(kNoStatus)) + ", " +
                             (error == 0 && statusCame ? kNotStored : reasonFor(error));
    return text;
}

}  // namespace answer_failure
