/*
 * Builds the table of XML shapes once, from makers that each turn a byte count into element
 * content. It also provides document(), which wraps a shape in a root, and leastCpuSeconds(),
 * which times work. Most makers go through fill, which appends whole numbered units until the next
 * one would overshoot and then pads with spaces. putName supplies the distinct names that the
 * shapes of many names need. kDepth and kManyAttributes keep shapes under the reader's nesting and
 * attribute bounds.
 */
#include "tools/benchsupport/xmlshapes.h"

#include <time.h>

#include <algorithm>

#include "foundation/outsidexml.h"

namespace XmlShapes {
namespace {

// Appends unit(out, i) for i = 0, 1, ... while the result fits in `bytes`, then pads with spaces.
using Unit = std::function<void(std::string& out, std::size_t i)>;

std::string fill(std::size_t bytes, const Unit& unit) {
    std::string out;
    out.reserve(bytes);
    // Each unit is appended and then cut back if it overshoots, so no partial unit remains. This
    // keeps every multi-element unit balanced. For example, unit "<e/>" with bytes 10 gives two
    // units (8 bytes) and then 2 spaces.
    for (std::size_t i = 0;; ++i) {
        const std::size_t before = out.size();
        unit(out, i);
        if (out.size() > bytes) {
            out.resize(before);
            break;
        }
    }
    // The padding is whitespace text, so the content stays well-formed. The result is always
    // exactly `bytes` long, and is all spaces when not even one unit fits.
    out.append(bytes - out.size(), ' ');
    return out;
}

// text, padded with spaces to `bytes`.
std::string padded(std::string text, std::size_t bytes) {
    // Text is never cut, so a text longer than bytes comes back longer than asked.
    if (text.size() < bytes) text.append(bytes - text.size(), ' ');
    return text;
}

// A distinct name for each i: a letter then `width` base-26 letters (width 5 covers 11 million).
void putName(std::string& out, char first, std::size_t i, std::size_t width = 5) {
    out += first;
    const std::size_t at = out.size();
    out.append(width, 'a');
    // The digits are written from the right, least significant first. For example, i = 27 gives
    // "aaabb". Digits beyond width are dropped, so indexes from 26^5 upward repeat earlier names.
    for (std::size_t k = 0; k < width && i != 0; ++k, i /= 26)
        out[at + width - 1 - k] = static_cast<char>('a' + i % 26);
}

// Room left for a shape's own levels inside a root that may itself be a few levels deep.
constexpr std::size_t kDepth = Xml::kMaxNesting - 16;
// Attributes per element where a shape wants many: near, not over, the reader's bound.
constexpr std::size_t kManyAttributes = Xml::kMaxAttributes * 3 / 4;

// Blocks of `levels` nested elements declaring `perLevel` distinct prefixes each, each element
// named with a prefix declared at the block's top, so that every lookup walks past all
// declarations in scope. The declarations per level grow with the size up to 300, then the
// blocks repeat.
std::string namespaceBlocks(std::size_t bytes) {
    // kDeclBytes is the per-declaration estimate used to size the blocks. most = 200 * 300 * 24 =
    // 1,440,000 bytes is what one block of the widest levels takes.
    constexpr std::size_t kLevels = 200, kMaxPerLevel = 300, kDeclBytes = 24;
    const std::size_t most = kLevels * kMaxPerLevel * kDeclBytes;
    const std::size_t blocks = std::max<std::size_t>(1, (bytes + most - 1) / most);
    const std::size_t perLevel =
        std::clamp<std::size_t>(bytes / blocks / (kLevels * kDeclBytes), 1, kMaxPerLevel);
    // This counter is shared across blocks, so every prefix and URI in the whole document is
    // distinct. fill's own index goes unused.
    std::size_t declared = 0;
    return fill(bytes, [&](std::string& out, std::size_t) {
        for (std::size_t l = 0; l < kLevels; ++l) {
            out += l == 0 ? "<q:e xmlns:q=\"urn:q\"" : "<q:e";
            for (std::size_t k = 0; k < perLevel; ++k, ++declared) {
                out += " xmlns:";
                putName(out, 'p', declared);
                out += "=\"";
                putName(out, 'u', declared);
                out += '"';
            }
            out += '>';
        }
        // The whole block closes inside one unit, so when fill drops an overshooting block, no
        // element is left open.
        for (std::size_t l = 0; l < kLevels; ++l) out += "</q:e>";
    });
}

std::vector<Shape> build() {
    auto repeated = [](const std::string& unit) {
        // The unit is captured by value because the maker runs long after build returns.
        return [unit](std::size_t bytes) {
            return fill(bytes, [&](std::string& out, std::size_t) { out += unit; });
        };
    };
    // before + a distinct name + after, repeated.
    auto numbered = [](const std::string& before, char first, const std::string& after) {
        // The [=] capture copies before, first and after into the maker for the same reason.
        return [=](std::size_t bytes) {
            return fill(bytes, [&](std::string& out, std::size_t i) {
                out += before;
                putName(out, first, i);
                out += after;
            });
        };
    };
    std::vector<Shape> shapes;
    shapes.push_back({"distinct element names", numbered("<", 'e', "/>")});
    shapes.push_back({"distinct attribute names", [](std::size_t bytes) {
                          return fill(bytes, [](std::string& out, std::size_t i) {
                              out += "<e";
                              for (std::size_t k = 0; k < kManyAttributes; ++k) {
                                  out += ' ';
                                  // Numbering by i * kManyAttributes + k keeps attribute names
                                  // distinct across all elements, not only within one element.
                                  putName(out, 'a', i * kManyAttributes + k);
                                  out += "=\"\"";
                              }
                              out += "/>";
                          });
                      }});
    shapes.push_back({"namespace declarations over many levels", namespaceBlocks});
    shapes.push_back(
        {"namespace declaration on every sibling", numbered("<e xmlns=\"", 'u', "\"/>")});
    shapes.push_back({"prefixed attributes", [](std::size_t bytes) {
                          return fill(bytes, [](std::string& out, std::size_t) {
                              // Attribute names repeat from element to element, but within one
                              // element the numbers k keep them distinct under prefix p.
                              out += "<p:e xmlns:p=\"urn:p\"";
                              for (std::size_t k = 0; k < kManyAttributes; ++k)
                                  out += " p:a" + std::to_string(k) + "=\"\"";
                              out += "/>";
                          });
                      }});
    shapes.push_back({"text", repeated("A long run of text, without markup, line after line.\n")});
    shapes.push_back({"comments", repeated("<!-- a comment, - with dashes - and <markup/> -->")});
    shapes.push_back(
        {"processing instructions", repeated("<?pi some data for the instruction ?>")});
    shapes.push_back({"distinct processing instruction targets", numbered("<?", 't', " data?>")});
    shapes.push_back({"CDATA sections", repeated("<![CDATA[<not/> markup & no ]] end]]>")});
    shapes.push_back(
        {"references in text", repeated("&lt;&gt;&amp;&quot;&apos;&#60;&#x3E;&#233;&#x1F600;")});
    shapes.push_back({"references in attribute values",
                      repeated("<e a=\"&lt;&gt;&amp;&quot;&apos;&#60;&#x3E;&#233;&#x1F600;\"/>")});
    shapes.push_back({"depth", [](std::size_t bytes) {
                          // The block is built once per call and repeated. Each copy is kDepth
                          // levels deep and closed before the next one starts.
                          std::string block;
                          for (std::size_t l = 0; l < kDepth; ++l) block += "<d>";
                          for (std::size_t l = 0; l < kDepth; ++l) block += "</d>";
                          return fill(bytes, [&](std::string& out, std::size_t) { out += block; });
                      }});
    shapes.push_back({"breadth", repeated("<e/>")});
    shapes.push_back({"breadth with text", repeated("<e>x</e>y")});
    // Nodes of a few bytes each: the most nodes a byte can make.
    shapes.push_back({"empty processing instructions", repeated("<?a?>")});
    shapes.push_back({"text between empty processing instructions", repeated("x<?a?>")});
    shapes.push_back({"text between empty comments", repeated("x<!---->")});
    shapes.push_back({"text between empty CDATA sections", repeated("x<![CDATA[]]>")});
    shapes.push_back({"text between empty elements", repeated("<e/>x")});
    // One element: its name and one attribute's name share the size.
    shapes.push_back({"long names", [](std::size_t bytes) {
                          // The fixed markup is 9 bytes, so subtracting 10 always leaves room. For
                          // example, bytes 100 gives half 45, which is 99 bytes plus 1 space. For
                          // bytes 10 or fewer, half is 1 and the result is 11 bytes.
                          const std::size_t half = bytes > 10 ? (bytes - 10) / 2 : 1;
                          return padded("<n" + std::string(half, 'n') + " m" +
                                            std::string(half, 'm') + "=\"\"/>",
                                        bytes);
                      }});
    shapes.push_back({"long attribute values", [](std::size_t bytes) {
                          // The fixed markup is 14 bytes. For example, bytes 100 gives half 42,
                          // which is 98 bytes plus 2 spaces.
                          const std::size_t half = bytes > 16 ? (bytes - 16) / 2 : 1;
                          const std::string value(half, 'v');
                          return padded("<e a=\"" + value + "\" b=\"" + value + "\"/>", bytes);
                      }});
    shapes.push_back(
        {"same few attribute names", repeated("<e a=\"1\" b=\"2\" c=\"3\" d=\"4\"/>")});
    shapes.push_back({"hundreds of attributes, same names", [](std::size_t bytes) {
                          // The same element is repeated, unlike "distinct attribute names", so
                          // names recur across elements.
                          std::string unit = "<e";
                          for (std::size_t k = 0; k < kManyAttributes; ++k)
                              unit += " a" + std::to_string(k) + "=\"\"";
                          unit += "/>";
                          return fill(bytes, [&](std::string& out, std::size_t) { out += unit; });
                      }});
    return shapes;
}

}  // namespace

const std::vector<Shape>& table() {
    // The table is built on the first call only; initialization of a function-local static is
    // thread-safe in C++11 and later.
    static const std::vector<Shape> shapes = build();
    return shapes;
}

std::string document(const Shape& s, std::size_t bytes, const std::string& openRoot,
                     const std::string& closeRoot) {
    const std::size_t overhead = openRoot.size() + closeRoot.size();
    // When the roots alone reach bytes, the shape gets 0, and the fill-based shapes then add
    // nothing.
    return openRoot + s.inner(bytes > overhead ? bytes - overhead : 0) + closeRoot;
}

// With runs of zero or fewer, the result is 0.
double leastCpuSeconds(const std::function<void()>& fn, int runs) {
    double least = 0;
    for (int r = 0; r < runs; ++r) {
        timespec start{}, end{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        fn();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        const double seconds =
            static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
        if (r == 0 || seconds < least) least = seconds;
    }
    return least;
}

}  // namespace XmlShapes
