// The shapes of XML the reader's benchmarks and growth tests use: the size asked for, and
// well-formed inside a root, so that only the reader's limits may refuse them.
#include "tools/benchsupport/xmlshapes.h"

#include <gtest/gtest.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>

#include "foundation/xmlplatform.h"

namespace {

TEST(XmlShapes, EachHasTheSizeAskedForAndIsWellFormed) {
    Xml::XercesScope xerces;
    for (const XmlShapes::Shape& shape : XmlShapes::table()) {
        SCOPED_TRACE(shape.name);
        for (std::size_t bytes : {64u << 10, 512u << 10}) {
            const std::string doc = XmlShapes::document(
                shape, bytes, "<method name=\"GetVersion\" type=\"call\">", "</method>");
            EXPECT_GE(doc.size(), bytes * 97 / 100);
            EXPECT_LE(doc.size(), bytes * 103 / 100);
            EXPECT_EQ(doc.find("<!DOCTYPE"), std::string::npos);
            xercesc::SAXParser parser;  // no limits: the shape itself is sound XML
            parser.setDoNamespaces(true);
            xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(doc.data()),
                                             doc.size(), "shape");
            parser.parse(input);
            EXPECT_EQ(parser.getErrorCount(), 0u);
        }
    }
}

}  // namespace
