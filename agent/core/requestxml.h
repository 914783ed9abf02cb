// The reading of the request document into its variables and body blocks, event by event,
// without building a tree, by the reader of XML from outside (foundation/outsidexml.h) as a
// caller's body. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace RequestXml {

// What a request document carries: every "var" element below the root that has a "name"
// attribute, as (name, value), and every "data" element below the root, each in document order.
// Names, values and blocks are the base64-decoded text of the attribute and of the element's
// first child node (empty when that node is an element, an entity reference or missing). Each is
// decoded as its text arrives, a piece at a time: a block is the one copy of its bytes.
struct RequestContent {
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::string> blocks;
};

// Reads a request document into content. Throws what the parser throws when the document is
// not well-formed (or passes one of the reader's limits); content is then left unchanged.
void readRequestDocument(const std::string& text, RequestContent& content);

// The variables of the head of a request document (its first bytes), as readRequestDocument reads
// them: those whose "var" element ends within the head. A head cut short, or not well-formed,
// keeps the variables read before the cut or the fault; nothing is thrown.
std::vector<std::pair<std::string, std::string>> readLeadingVariables(std::string_view head);

}  // namespace RequestXml
