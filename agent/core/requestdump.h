// The body part of a request dump, as log entries and the not-found page show it. Which values
// are secret is decided from the reading the agent itself applies: an XML body as the agent's
// reader of outside XML parses it (the request's own reading, requestbody.h), a form as the form
// reader decodes it. A body neither reads keeps its text only when that names no secret field in
// any spelling the check decodes, and holds no escape it leaves undecoded. The text is cut so
// that a log entry holds no more than a bound of it. Stateless; safe from any thread while
// Xerces is started.
#pragma once

#include <cstddef>
#include <string>

class RequestBody;

namespace RequestDump {

// Bytes of a body's dump a log entry holds, as written there (escaped); the rest is counted, not
// copied.
constexpr std::size_t kBodyBound = 64 * 1024;

// A name whose value a dump leaves out: passwords and pass phrases, case ignored.
bool isSecretName(const std::string& name);

// The body as a dump shows it, from the request's own reading of it.
std::string bodyText(RequestBody& body);
// The same for a body posted with this content type ("" for none), read here.
std::string bodyText(const std::string& body, const std::string& contentType);

}  // namespace RequestDump
