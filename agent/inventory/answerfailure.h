// How the agent's events name what ended a repository exchange whose answer was not taken
// (the catalog's event 103, a package download's entries 925 and 201): the answer's HTTP status,
// as its status line gave it, and the reason the client refused it. Stateless; any thread.
#pragma once

#include <string>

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
constexpr char kNotStored[] = "answer not stored";
constexpr char kNoAnswer[] = "no answer";

// "" when the client's last exchange brought an answer it took whole (whatever its status);
// otherwise "HTTP_STATUS: <status or none>, <reason>". A coding the agent did not ask for
// (chunked, gzip) is a malformed answer to the client library.
std::string describe(const ObelClient& client);

}  // namespace answer_failure
