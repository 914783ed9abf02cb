// The body part of a request dump, as log entries and the not-found page show it, and the other
// texts from outside a dump holds. Which values are secret is decided from the reading the agent
// itself applies: an XML body as the agent's reader of outside XML reads it (the request's own
// reading, requestbody.h), a form as the form reader decodes it. A body neither reads keeps its
// text only when that names no secret field in any spelling the check decodes, and holds no
// escape it leaves undecoded. An XML body is read event by event and written back with its
// secrets left out, keeping no more than a log entry's share of the text: a dump costs memory
// bounded whatever the body's size. A text is cut so that a log entry holds no more than a bound
// of it, never inside a character, and at the first byte the log's text cannot carry; a cut says
// how much was left out. Stateless; safe from any thread while Xerces is started.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// A text from outside as it came (a path, a header's value), as a dump shows it: cut at the
// bound and at its first byte that is no character of the log's text (not UTF-8, a character
// past three bytes, a NUL), saying how much was left out.
std::string outsideText(std::string_view text);

}  // namespace RequestDump
