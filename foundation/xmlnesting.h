// A check of the element nesting of XML from outside, run on its bytes before any tree parse, so
// that no parser, DOM copy or transform ever recurses through an unbounded tree. The scan follows
// what the parser will see: comments, CDATA sections, processing instructions, quoted attribute
// values and the document type declaration add no depth; elements that internal entities bring
// in count where the entity is referenced; UTF-16, UCS-4 and other encodings are read as the
// parser reads them. Stateless; safe from any thread (Xerces must be started for documents in
// an encoding other than UTF-8, ASCII, the ISO-8859 and Windows code pages, UTF-16 or UCS-4).
#pragma once

#include <cstddef>
#include <string>
#include <xercesc/sax/SAXParseException.hpp>

namespace Xml {

// Deepest element nesting a document from outside may have; far above any designed document.
constexpr std::size_t kMaxNesting = 256;

// True when no element of the document lies deeper than `bound` levels (the document element
// is level 1). Bytes that are no XML at all pass: the parser refuses them itself.
bool nestingWithin(const char* data, std::size_t size, std::size_t bound = kMaxNesting);
bool nestingWithin(const std::string& text, std::size_t bound = kMaxNesting);

// The same for a file's contents; true when the file cannot be read (its parse fails on its own).
bool fileNestingWithin(const std::string& path, std::size_t bound = kMaxNesting);

// The parse error that a document nested too deep stands for, for readers whose parse errors
// throw. Xerces must be started.
xercesc::SAXParseException nestingError(const std::string& systemId);

}  // namespace Xml
