/*
 * Turns the outcome of a client's last exchange into the text of an event about an answer that was
 * not used. describe() reads the client's library error, statuses and login error and picks one
 * reason; line() formats it, and eventData() falls back on the agent's own reason and appends the
 * response headers. reasonFor() and readingRefusal() map library errors and reader verdicts to the
 * header's fixed texts. Nothing is kept between calls.
 */
#include "agent/core/answerfailure.h"

#include "agent/core/clientconstants.h"
#include "agent/core/obelclient.h"
#include "corlink/corlink.h"

namespace answer_failure {

namespace {

std::string statusText(std::int32_t status) {
    // A status of 0 or below, such as obel::kStatusFailed (-1), means no status line came and is
    // written as kNoStatus; 404 is written as "404".
    return status > 0 ? std::to_string(status) : std::string(kNoStatus);
}

std::string line(std::int32_t status, const std::string& reason) {
    return "HTTP_STATUS: " + statusText(status) + ", " + reason;
}

// Only after one of these statuses does describe() look at the login error.
bool asksForLogin(std::int32_t status) {
    return status == obel::kStatusFound || status == obel::kStatusUnauthorized ||
           status == obel::kStatusForbidden;
}

}  // namespace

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
        case ZCE_ANSWER_CODING:
            return kRefusedCoding;
        case ZCE_CERT_EXPIRED:
            return kCertificateExpired;
        case ZCE_CERT_NOT_YET_VALID:
            return kCertificateNotYetValid;
        case ZCE_CERT_UNKNOWN_CA:
            return kCertificateUnknownCa;
        case ZCE_CERT_UNTRUSTED:
            return kCertificateUntrusted;
        case ZCE_CERT_WRONG_NAME:
            return kCertificateWrongName;
        default:
            return kNoAnswer;
    }
}

std::string readingRefusal(Xml::OutsideVerdict verdict) {
    switch (verdict) {
        case Xml::OutsideVerdict::kNodeBound:
            return std::string(kTooLargeForAgent) + ": more than " +
                   std::to_string(Xml::kMaxPeerNodes) + " nodes";
        case Xml::OutsideVerdict::kBudgetSpent:
            // Shifting by 20 turns the byte budget into whole MiB, rounded down.
            return std::string(kTooLargeForAgent) + ": more than " +
                   std::to_string(Xml::kPeerBudget >> 20) + " MiB to read";
        case Xml::OutsideVerdict::kNoRoom:
            return kNoRoomNow;
        default:
            return std::string();
    }
}

std::string refusal(std::int32_t status, const std::string& reason) { return line(status, reason); }

std::string describe(const ObelClient& client) {
    const std::int32_t error = client.GetAnswerError();
    const std::int32_t status = client.GetAnswerStatus();
    // An answer counts as taken only with no library error and a positive GetStatus(); the text
    // itself always shows GetAnswerStatus().
    if (error == ZCE_NO_ERROR && client.GetStatus() > 0) {
        // Taken whole; one that still asks for a login says what ended that login.
        if (asksForLogin(client.GetStatus()) && client.GetLoginError() != ZCE_NO_ERROR)
            return line(status, std::string(kLoginPrefix) + reasonFor(client.GetLoginError()));
        return std::string();
    }
    // An answer refused with no error of the library's came, but could not be stored.
    return line(status, error == ZCE_NO_ERROR && status > 0 ? kNotStored : reasonFor(error));
}

std::string eventData(const ObelClient& client, const char* agentReason) {
    std::string reason = describe(client);
    // The agent's reason is used only when describe() accepted the answer. For example, a 200
    // answer taken whole with agentReason kNoRoomNow gives "HTTP_STATUS: 200, answer not read: no
    // room now".
    if (reason.empty() && agentReason) reason = line(client.GetAnswerStatus(), agentReason);
    const std::string headers = client.GetResponseHeaders().ToString();
    return reason.empty() ? headers : reason + "\r\n" + headers;
}

}  // namespace answer_failure
