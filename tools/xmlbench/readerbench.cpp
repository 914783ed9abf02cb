// xmlbench reader: the reader of XML from outside, in this process, over the shapes of
// tools/benchsupport/xmlshapes and the peer-only shapes with a document type: CPU time per MB
// and the outcome of each parse, as a request's classification reads a caller's body (DOM with
// namespaces), as the request document is read (SAX), and as a repository answer is read (DOM).
#include "tools/xmlbench/readerbench.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>

#include "foundation/outsidexml.h"
#include "foundation/xmlplatform.h"
#include "tests/support/outsidexmlfixtures.h"
#include "tools/benchsupport/xmlshapes.h"

namespace {

using Xml::OutsideSource;

// msPerMb comes from the least CPU time; read and heldMb are written by each run of the measuring
// lambda, so they describe the last run made.
struct Outcome {
    double msPerMb = 0;
    bool read = false;
    double heldMb = 0;  // memory the parser held after the parse (the tree), in MB
};

// Bytes currently allocated through glibc malloc; the difference across a parse is what that parse
// left allocated.
double heldBytes() { return static_cast<double>(::mallinfo2().uordblks); }

// A new parser for each run, so that the memory held after it is the tree of this run alone.
template <class Parser>
Outcome measure(const std::function<std::unique_ptr<Parser>()>& make, const std::string& doc,
                int runs) {
    Outcome out;
    // The input source points into doc's buffer, so doc must outlive every parse made through it.
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(),
                                     "shape");
    const double seconds = XmlShapes::leastCpuSeconds(
        [&] {
            std::unique_ptr<Parser> parser = make();
            // Taken after the parser is built, so the parser object itself is not counted. It is
            // read again while the parser is still alive, since the parser is destroyed at the end
            // of the lambda, after the second reading.
            const double before = heldBytes();
            try {
                parser->parse(input);
                out.read = parser->getErrorCount() == 0;
            } catch (...) {
                out.read = false;
            }
            out.heldMb = (heldBytes() - before) / (1 << 20);
        },
        runs);
    // For example, 0.05 s over a 4 MB document gives 50 ms / 4 = 12.5 ms per MB.
    out.msPerMb = seconds * 1e3 / (static_cast<double>(doc.size()) / (1 << 20));
    return out;
}

// Caller DOM validates whenever a grammar is declared (Val_Auto) and processes namespaces.
std::unique_ptr<Xml::OutsideDomParser> callerDom() {
    auto parser = std::make_unique<Xml::OutsideDomParser>(OutsideSource::kCaller);
    parser->setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
    parser->setDoNamespaces(true);
    return parser;
}

// The SAX reader validates the same way but does not turn on namespaces.
std::unique_ptr<Xml::OutsideSaxParser> callerSax() {
    auto parser = std::make_unique<Xml::OutsideSaxParser>(OutsideSource::kCaller);
    parser->setValidationScheme(xercesc::SAXParser::Val_Auto);
    return parser;
}

// The peer reader keeps the parser's default settings.
std::unique_ptr<Xml::OutsideDomParser> peerDom() {
    return std::make_unique<Xml::OutsideDomParser>(OutsideSource::kPeer);
}

struct Doc {
    std::string name;
    std::function<std::string(std::size_t)> make;
    bool peerOnly;
};

// Shapes from the table are wrapped in a GetVersion method element and read by all three parsers;
// the peer shapes come already built and are marked peerOnly.
std::vector<Doc> documents() {
    std::vector<Doc> docs;
    for (const XmlShapes::Shape& s : XmlShapes::table())
        docs.push_back({s.name,
                        [&s](std::size_t bytes) {
                            return XmlShapes::document(s, bytes,
                                                       "<method name=\"GetVersion\" type=\"call\">",
                                                       "</method>");
                        },
                        false});
    for (const auto& p : testsupport::outsidexml::peerShapes())
        docs.push_back({p.name, p.make, true});
    return docs;
}

}  // namespace

int readerBench(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < argc; ++i)
        sizes.push_back(static_cast<std::size_t>(std::strtod(argv[i], nullptr) * (1 << 20)));
    // With no arguments, the sizes are 1, 4 and 16 MB.
    if (sizes.empty()) sizes = {1 << 20, 4 << 20, 16 << 20};
    const char* only = std::getenv("XMLBENCH_SHAPE");
    const char* parserName = std::getenv("XMLBENCH_PARSER");
    const std::string parsers = parserName ? parserName : "caller sax peer";
    const char* runsText = std::getenv("XMLBENCH_RUNS");
    const int runs = runsText ? std::max(1, std::atoi(runsText)) : 2;
    Xml::XercesScope xerces;
    std::printf("%-44s %5s  %22s  %22s  %22s\n", "shape", "MB", "caller DOM ms/MB (held)",
                "caller SAX ms/MB", "peer DOM ms/MB (held)");
    for (const Doc& d : documents()) {
        // XMLBENCH_SHAPE must equal the shape's name exactly.
        if (only && d.name != only) continue;
        for (std::size_t bytes : sizes) {
            const std::string doc = d.make(bytes);
            // Cells that show held memory add it in whole MB after the outcome.
            auto cell = [](const Outcome& o, bool held) {
                char text[64];
                if (held)
                    std::snprintf(text, sizeof text, "%8.1f %-7s %5.0fMB", o.msPerMb,
                                  o.read ? "read" : "refused", o.heldMb);
                else
                    std::snprintf(text, sizeof text, "%8.1f %-7s", o.msPerMb,
                                  o.read ? "read" : "refused");
                return std::string(text);
            };
            std::string caller = "-", sax = "-";
            std::string peerCell = "-";
            // A substring test, so XMLBENCH_PARSER="peer" runs only the peer DOM, and any list
            // containing "sax" runs the SAX reader.
            auto wanted = [&](const char* name) { return parsers.find(name) != std::string::npos; };
            // Peer-only shapes are never given to the caller parsers; their cells stay "-".
            if (!d.peerOnly && wanted("caller"))
                caller = cell(measure<Xml::OutsideDomParser>(callerDom, doc, runs), true);
            if (!d.peerOnly && wanted("sax"))
                sax = cell(measure<Xml::OutsideSaxParser>(callerSax, doc, runs), false);
            if (wanted("peer"))
                peerCell = cell(measure<Xml::OutsideDomParser>(peerDom, doc, runs), true);
            std::printf("%-44s %5.1f  %22s  %22s  %22s\n", d.name.c_str(),
                        static_cast<double>(doc.size()) / (1 << 20), caller.c_str(), sax.c_str(),
                        peerCell.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
