// XML that arrives with a request (the request document, a request body): parser settings with
// the foundation's safe settings (no DTD loading, no external entities) and a small limit on
// entity expansion, so that an internal DTD cannot make one request parse for long; and the
// reading of the request document into its variables and body blocks, event by event, without
// building a tree. Stateless; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>
#include <xercesc/parsers/XercesDOMParser.hpp>

namespace RequestXml {

// Entity references a request's document may expand in all; more make it not well-formed.
constexpr unsigned kEntityExpansionLimit = 100;

void secureRequestParser(xercesc::XercesDOMParser& parser);

// What a request document carries: every "var" element below the root that has a "name"
// attribute, as (name, value), and every "data" element below the root, each in document order.
// Names, values and blocks are the base64-decoded text of the attribute and of the element's
// first child node (empty when that node is an element, an entity reference or missing).
struct RequestContent {
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::string> blocks;
};

// Reads a request document into content. Throws what the parser throws when the document is
// not well-formed (or passes the entity expansion limit); content is then left unchanged.
void readRequestDocument(const std::string& text, RequestContent& content);

}  // namespace RequestXml
