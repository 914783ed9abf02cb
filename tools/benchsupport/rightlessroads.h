// The roads a caller WITHOUT rights reaches in the agent, as the benchmark and the tests of the
// work before the rights send them, and the shapes sent on them: the request variables of each
// road (no rights variable), where a shape's text goes (the body inside a root element, a
// url-encoded body, the query string, the path, a header variable) and the shapes of text each
// takes. Plain data; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/benchsupport/xmlshapes.h"

namespace bench {

// Where a road puts the text of a shape.
enum class Carrier {
    kXmlBody,  // a body: openRoot + XML shape + closeRoot
    kBody,     // a body: the text itself
    kQuery,    // QUERY_STRING
    kPath,     // SCRIPT_URL: "/ktagent/" + the text
    kHeader,   // a request header variable
};

struct RightlessRoad {
    std::string name;
    bool lite;  // served only with the lite repository on
    std::vector<std::pair<std::string, std::string>> vars;  // CONTENT_LENGTH not among them
    std::string openRoot;
    std::string closeRoot;
    Carrier carrier = Carrier::kXmlBody;
};

// Roads with an XML body: xml, an XML method call posted to /ktagent; cim, a CIM call posted to
// /cimom; plain, a text/plain body posted to an unknown path (only the request dump reads it);
// lite, the lite repository's method route, which asks for no rights.
const std::vector<RightlessRoad>& rightlessRoads();
// Roads of other text: form, a url-encoded body posted to a page; query, a GET of a page with a
// query string; path, a GET of a long unknown path; header, a GET of a page with a long header.
const std::vector<RightlessRoad>& rightlessTextRoads();

// The request variables of a road for a shape's text of this many bytes (the body's, or the
// text itself where the road carries it in a variable).
std::vector<std::pair<std::string, std::string>> rightlessVars(const RightlessRoad& road,
                                                               std::size_t bodyBytes);
std::vector<std::pair<std::string, std::string>> rightlessVars(const RightlessRoad& road,
                                                               const std::string& text);
// The body blocks of the request (none where the text goes into a variable).
std::vector<std::string> rightlessData(const RightlessRoad& road, const std::string& text);

// XML shapes beyond the reader's table that the work before the rights must bear: one start tag
// of as many attributes as fit, a value of '"' in apostrophes (each written back as "&quot;")
// beside a password attribute, and elements named secret by an attribute holding such values.
const std::vector<XmlShapes::Shape>& rightlessXmlShapes();

// Shapes of url-encoded and other text, and the text roads each is sent on.
struct TextShape {
    std::string name;
    std::function<std::string(std::size_t bytes)> make;  // about `bytes` bytes
    std::vector<std::string> roads;                      // names of the text roads
};
const std::vector<TextShape>& rightlessTextShapes();

}  // namespace bench
