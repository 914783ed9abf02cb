// The work of the real message page over long details, counted on the calling thread: decoding
// costs about nothing beside the text, and a detail four times as long costs about four times.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "tests/agent/core/dispatchfixture.h"
#include "tests/support/growth.h"
#include "tests/support/tempdir.h"

namespace {

class MsgHandlerCostTest : public dispatchtest::DispatchTest {
protected:
    MsgHandlerCostTest() {
        ktLog::ResetInstanceForTests();
        MsgTable::ResetInstanceForTests();
        testsupport::writeFile(
            OsUtil::getMessageFilePath().str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<messages>\n <msg id=\"5\"><severity "
            "code=\"1\"/><content><text lang=\"en\">Five</text></content></msg>\n</messages>\n");
        ktLog::Instance();
    }

    // The detail text of message 5's page whose detail is `count` times `escaped`, between the
    // page's <pre> tags.
    std::string detailOf(std::size_t count, const char* escaped) {
        std::string query = "messageId=5&detailInfo=";
        for (std::size_t i = 0; i < count; ++i) query += escaped;
        const std::string body = run(dispatchtest::getVars("/ktagent/msg", query)).body;
        const std::string open = "<pre class=\"detail\">";
        const std::size_t at = body.find(open);
        if (at == std::string::npos) return "<none>";
        const std::size_t from = at + open.size();
        return body.substr(from, body.find("</pre>", from) - from);
    }
};

TEST_F(MsgHandlerCostTest, LongDetailsDecodeInWorkLinearInTheirLength) {
    const auto meter = testsupport::WorkMeter::thisThread();
    std::string letters, amps, smallMixed, largeMixed;
    // A detail of "&" against one of letters as long as its parameter literal and its page
    // text ("&" is written "&amp;" in both): the decoding costs a fixed share more (counted,
    // 1.86 times), not a share growing with the length.
    const testsupport::Growth decoding = testsupport::growthOf(
        *meter, [&] { letters = detailOf(32768 * 5, "x"); },
        [&] { amps = detailOf(32768, "%26"); });
    EXPECT_EQ(letters, std::string(32768 * 5, 'x'));
    EXPECT_EQ(amps.size(), 32768u * 5);
    EXPECT_LT(decoding.ratio, meter->allowance(1.3 * 1.86, 3.0)) << decoding;

    // Four times the "&" between letters of references, about four times the work; work
    // growing with the square of the length would be sixteen times.
    const testsupport::Growth longer = testsupport::growthOf(
        *meter, [&] { smallMixed = detailOf(16384, "a%26"); },
        [&] { largeMixed = detailOf(65536, "a%26"); }, 5);
    EXPECT_EQ(smallMixed.size(), 16384u * 6);
    EXPECT_EQ(largeMixed.size(), 65536u * 6);
    EXPECT_LT(longer.ratio, meter->allowance(4 * 1.3, 10.0)) << longer;
    std::cout << "[ figures  ] " << meter->road()
              << "\n163840 letters, then 32768 \"&\": " << decoding
              << "\n16384, then 65536 \"a&\": " << longer << "\n";
}

}  // namespace
