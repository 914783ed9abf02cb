// The roads a caller WITHOUT rights reaches in the agent with a body, as the benchmark and the
// tests of the work before the rights send them: the request variables of each (no rights
// variable) and the root element a body goes inside. Plain data; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RightlessRoad {
    std::string name;
    bool lite;  // served only with the lite repository on
    std::vector<std::pair<std::string, std::string>> vars;  // CONTENT_LENGTH not among them
    std::string openRoot;
    std::string closeRoot;
};

// xml: an XML method call posted to /ktagent; cim: a CIM call posted to /cimom; plain: a
// text/plain body posted to an unknown path (only the request dump reads it); lite: the lite
// repository's method route, which asks for no rights.
const std::vector<RightlessRoad>& rightlessRoads();

// The variables of a road's request for a body of this many bytes.
std::vector<std::pair<std::string, std::string>> rightlessVars(const RightlessRoad& road,
                                                               std::size_t bodyBytes);

}  // namespace bench
