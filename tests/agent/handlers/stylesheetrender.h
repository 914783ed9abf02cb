// The rendering of a page stylesheet of data/sm/xsl over an input document with string
// parameters, as the handlers render their pages; shared by the stylesheet tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace testsupport {

using StylesheetParams = std::vector<std::pair<std::string, std::string>>;

class StylesheetRenderTest : public TempRootTest {
protected:
    // The page `sheet` (below data/sm/xsl) makes of `input`; a failed transform fails the test.
    std::string renderSheet(const std::string& name, const std::string& sheet,
                            const StylesheetParams& params, const std::string& input) {
        const std::string path = dir_.sub("input.xml");
        writeFile(path, input);
        XSLTTransform transform;
        transform.setStylesheet(uString(sourceDir() + "/data/sm/xsl/" + sheet));
        XSLTParameters values;
        for (const auto& [param, value] : params)
            values.add(xalanc::XalanDOMString(param.c_str()), xslParamLiteral(value));
        transform.setParameters(values);
        std::ostringstream out;
        EXPECT_TRUE(transform.applyTransform(path, &out)) << name;
        return out.str();
    }

    Xml::XalanScope xalan_;
    TempDir dir_;
};

}  // namespace testsupport
