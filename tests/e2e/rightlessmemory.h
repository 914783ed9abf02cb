// The real ktagent with the roads a caller without rights reaches, for the tests of what such
// callers make it hold and their memory-peak tests: each road by name, a shape's text on it,
// and a request sent along it. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"
#include "tools/benchsupport/rightlessroads.h"
#include "tools/benchsupport/xmlshapes.h"

namespace e2e {
namespace rightlessmemory {

// A shape's text: large enough that a few times its size stands clear of the base.
inline constexpr std::size_t kTextBytes = 4 << 20;

// The reply a request gets when the budget of work before the rights had no room for it in time:
// the status line alone, as for a request that found no worker.
inline constexpr char kBusyReply[] = "Status: 503 Service Unavailable\r\n\r\n";

inline const bench::RightlessRoad& roadNamed(const std::string& name) {
    for (const auto* roads : {&bench::rightlessRoads(), &bench::rightlessTextRoads()})
        for (const bench::RightlessRoad& road : *roads)
            if (road.name == name) return road;
    throw std::runtime_error("no road " + name);
}

// The shape's text on the road: an XML body inside the road's root, or the text itself.
inline std::string textOf(const bench::RightlessRoad& road, const std::string& shape,
                          std::size_t bytes) {
    if (road.carrier != bench::Carrier::kXmlBody) {
        for (const bench::TextShape& s : bench::rightlessTextShapes())
            if (s.name == shape) return s.make(bytes);
    } else {
        std::vector<XmlShapes::Shape> shapes = XmlShapes::table();
        for (const XmlShapes::Shape& s : bench::rightlessXmlShapes()) shapes.push_back(s);
        for (const XmlShapes::Shape& s : shapes)
            if (s.name == shape)
                return XmlShapes::document(s, bytes, road.openRoot, road.closeRoot);
    }
    throw std::runtime_error("no shape " + shape);
}

class RightlessDaemonTest : public DaemonTest {
protected:
    void startFor(const bench::RightlessRoad& road) {
        if (road.lite) {
            const std::string folder = root_.under("/srv/repo");
            std::filesystem::create_directories(folder);
            testsupport::writeFile(etc("ktrm.conf"),
                                   "<ktrmoptions version=\"2.0\"><settings active=\"1\">" + folder +
                                       "</settings></ktrmoptions>");
        }
        ASSERT_NO_FATAL_FAILURE(start());
    }

    cgifront::Reply send(const bench::RightlessRoad& road, const std::string& text,
                         std::size_t& documentBytes) {
        cgifront::Request r;
        r.vars = bench::rightlessVars(road, text);
        r.data = bench::rightlessData(road, text);
        documentBytes = cgifront::requestDocument(r).size();
        return request(r.vars, r.data, 600000);
    }
};

}  // namespace rightlessmemory
}  // namespace e2e
