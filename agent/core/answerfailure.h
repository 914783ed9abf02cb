// How the agent's events name what ended an exchange with the repository or the management host
// whose answer was not used (the version call's and the catalog's event 103, the dependency
// answer's event, a package download's entries 925 and 201): the answer's HTTP status, as its
// status line gave it, and why it was refused: by the client (cut short, too slow, too large,
// malformed, a refused coding, the server's certificate, no answer at all), by the login the
// answer asked for, or by the agent reading it. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/outsidexml.h"

class ObelClient;

namespace answer_failure {

// The status part when no status line came.
constexpr char kNoStatus[] = "none";

// The reasons, by the client library's error (see corlink.h); an answer refused without one came
// but could not be stored, and no status line and no error is no answer at all.
constexpr char kCutShort[] = "answer cut short";
constexpr char kTooLarge[] = "answer too large";
constexpr char kTooSlow[] = "answer too slow";
constexpr char kMalformed[] = "answer malformed";
// A coding the agent never asks for (chunked, gzip): the body as sent is not the file.
constexpr char kRefusedCoding[] = "answer malformed: refused coding";
constexpr char kCertificateExpired[] = "certificate expired";
constexpr char kCertificateNotYetValid[] = "certificate not yet valid";
constexpr char kCertificateUnknownCa[] = "certificate of an unknown CA";
constexpr char kCertificateUntrusted[] = "certificate not trusted";
constexpr char kCertificateWrongName[] = "certificate for another name";
constexpr char kNotStored[] = "answer not stored";
constexpr char kNoAnswer[] = "no answer";
// Before the reason of a login's exchange, when the answer asked for a login that it ended.
constexpr char kLoginPrefix[] = "login: ";
// The agent's refusals of an answer taken whole that its reader of outside XML could not read
// for memory: past the bounds of one answer (nodes, the parse's budget), or no room in the
// memory the answers in work share, which others held for longer than the reading could wait.
constexpr char kTooLargeForAgent[] = "answer too large for the agent";
constexpr char kNoRoomNow[] = "answer not read: no room now";

// The reason for a client library error (ZAPHClientError); kNoAnswer for one that names none.
const char* reasonFor(std::int32_t error);

// The agent's refusal of a peer's answer its reader could not read: kTooLargeForAgent with the
// bound it passed, or kNoRoomNow; "" for a verdict that says nothing of its size (usable, not
// well-formed).
std::string readingRefusal(Xml::OutsideVerdict verdict);

// "HTTP_STATUS: <status or none>, <reason>"
std::string refusal(std::int32_t status, const std::string& reason);

// "" when the client's last exchange brought an answer it took whole (whatever its status) and
// did not end in a login refused for a reason of the library's; otherwise
// "HTTP_STATUS: <status or none>, <reason>", the reason of a refused login after kLoginPrefix.
std::string describe(const ObelClient& client);

// The data of an event about an answer that was not used: describe()'s text, or for an answer
// the client took whole but the agent refused, "HTTP_STATUS: <status>, <agentReason>" (when
// agentReason is given), then CR LF and the answer's header lines; the header lines alone for an
// answer taken whole and not refused.
std::string eventData(const ObelClient& client, const char* agentReason = nullptr);

}  // namespace answer_failure
