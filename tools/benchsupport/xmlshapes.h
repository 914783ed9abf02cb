// Shapes of XML element content of a chosen size, for measuring that reading outside XML costs
// work linear in its size whatever its shape: many distinct names, attributes, namespace
// declarations, text, comments, processing instructions, CDATA, references, depth, breadth, long
// names and values, and text between small nodes (the most nodes a byte can make). Each shape
// is well-formed inside any root element (so it may be refused only by the reader's limits) and
// carries no document type declaration. The table is built once and may be read from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace XmlShapes {

struct Shape {
    std::string name;
    // Element content of about `bytes` bytes (within a few %, or a few hundred bytes when
    // smaller than one repeating unit); well-formed inside any root; no DOCTYPE.
    std::function<std::string(std::size_t bytes)> inner;
};

const std::vector<Shape>& table();

// openRoot + inner(bytes - overhead) + closeRoot: a document of about `bytes` bytes.
std::string document(const Shape& s, std::size_t bytes, const std::string& openRoot,
                     const std::string& closeRoot);

// The least thread CPU time of `runs` calls of fn, in seconds: the run least disturbed by other
// work on the machine.
double leastCpuSeconds(const std::function<void()>& fn, int runs);

}  // namespace XmlShapes
