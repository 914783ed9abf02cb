// Parser settings for XML that arrives with a request (the request document, a request body):
// the foundation's safe settings (no DTD loading, no external entities) and a small limit on
// entity expansion, so that an internal DTD cannot make one request parse for long.
// Stateless; safe from any thread.
#pragma once

#include <xercesc/parsers/XercesDOMParser.hpp>

namespace RequestXml {

// Entity references a request's document may expand in all; more make it not well-formed.
constexpr unsigned kEntityExpansionLimit = 100;

void secureRequestParser(xercesc::XercesDOMParser& parser);

}  // namespace RequestXml
