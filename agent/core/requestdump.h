// The body part of a request dump, as log entries and the not-found page show it. Which values
// are secret is decided from the reading the agent itself applies: an XML body as the agent's
// reader of outside XML parses it, a form as the form reader decodes it. A body neither reads
// keeps its text only when that names no secret field in any spelling. The text is cut to a
// bound, so that no request puts megabytes into the log. Stateless; safe from any thread while
// Xerces is started.
#pragma once

#include <cstddef>
#include <string>

namespace RequestDump {

// Bytes of a body's dump kept; the rest is counted, not copied.
constexpr std::size_t kBodyBound = 64 * 1024;

// A name whose value a dump leaves out: passwords and pass phrases, case ignored.
bool isSecretName(const std::string& name);

// The body as a dump shows it, for a body posted with this content type ("" for none).
std::string bodyText(const std::string& body, const std::string& contentType);

}  // namespace RequestDump
