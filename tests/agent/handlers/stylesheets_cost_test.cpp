// Parameters and entry data any caller can make long render in work linear in their length,
// counted on the calling thread: "&" in parameters (each passed as "&amp;"), "&" in the log
// page's task links, an entry of many lines. Four times the length costs about four times the
// work, never the sixteen times of work growing with its square.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

#include "tests/agent/handlers/stylesheetrender.h"
#include "tests/support/growth.h"

namespace {

// An entry as the log writes it, and a log of entries.
std::string entry(const std::string& id, const std::string& time, const std::string& task,
                  int msgid, const std::string& text, const std::string& extra = "") {
    return "<entry id=\"" + id + "\" timestamp=\"" + time +
           "\"><size value=\"00000100\" /><userId>u</userId><taskid>" + task + "</taskid><msgid>" +
           std::to_string(msgid) + "</msgid><severity>1</severity>" + extra +
           "<xlates><xlate lang=\"en\">" + text + "</xlate></xlates></entry>";
}

std::string log(const std::string& entries, int total) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktalog version=\"1.0\"><created><size "
           "value=\"00000085\" /><onMachine name=\"vm\" address=\"127.0.0.1\" /><when "
           "utcDateTime=\"2026-11-31 23:59:59.900\" /></created>" +
           entries + "<total_entries>" + std::to_string(total) + "</total_entries></ktalog>";
}

const std::string kLog = log(
    entry("KTA1", "2026-11-14 09:30:00.125", "1", 20, "Install of task 1 started.") +
        entry("KTA2", "2027-00-01 00:00:00.000", "12", 20, "Install of task 12 started.") +
        entry("KTA3", "2027-08-30 12:00:00.000", "1", 24, "Task 1 ended.", "<code result=\"3\"/>"),
    3);

struct Shape {
    const char* name;
    const char* sheet;
    std::function<testsupport::StylesheetParams(std::size_t length)> params;
    std::function<std::string(std::size_t length)> input;
    std::string what;  // in the page once for each unit of length
};

using StylesheetsCostTest = testsupport::StylesheetRenderTest;

TEST_F(StylesheetsCostTest, LongInputsRenderInWorkLinearInTheirLength) {
    const std::string settings =
        "<swmgrConfig version=\"1.0\"><settings><value key=\"softwareRepository\">r</value>"
        "</settings></swmgrConfig>";
    auto amps = [](const char* param) {
        return [param](std::size_t n) {
            return testsupport::StylesheetParams{{param, std::string(n, '&')}};
        };
    };
    auto same = [](const std::string& input) { return [input](std::size_t) { return input; }; };
    const Shape shapes[] = {
        {"CIM reply", "cfgcim.xsl", amps("messageId"), same(settings), "&amp;"},
        {"entry page id", "ktlogentry.xsl", amps("entryId"), same(kLog), "&amp;"},
        {"log page's task in its links", "smlog.xsl",
         [](std::size_t n) {
             return testsupport::StylesheetParams{{"taskId", std::string(n, '&')},
                                                  {"showRefresh", "5"}};
         },
         same(kLog), "%26"},
        {"entry page", "ktlogentry.xsl",
         [](std::size_t) {
             return testsupport::StylesheetParams{{"entryId", "KTA9"}};
         },
         [](std::size_t n) {
             std::string text;
             for (std::size_t i = 0; i < n; ++i) text += "&#x3C;x&#x3E;<br/>";
             return log(entry("KTA9", "2026-11-14 09:30:00.125", "1", 1, "x",
                              "<data><![CDATA[" + text + "]]></data>"),
                        1);
         },
         "&lt;x&gt;<br>"},
    };
    constexpr std::size_t kSmall = 4000, kLarge = 4 * kSmall;
    const auto meter = testsupport::WorkMeter::thisThread();
    std::cout << "[ figures  ] " << meter->road() << "\n";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const testsupport::StylesheetParams smallParams = shape.params(kSmall),
                                            largeParams = shape.params(kLarge);
        const std::string smallInput = shape.input(kSmall), largeInput = shape.input(kLarge);
        std::string out;
        const testsupport::Growth g = testsupport::growthOf(
            *meter, [&] { out = renderSheet(shape.name, shape.sheet, smallParams, smallInput); },
            [&] { out = renderSheet(shape.name, shape.sheet, largeParams, largeInput); });
        std::cout << "[ figures  ] " << shape.name << ", " << kSmall << " then " << kLarge << ": "
                  << g << "\n";
        // Counted, the page's fixed part keeps the ratio below four; in CPU time up to three
        // times a length's share, as a thread-sanitized run on a loaded machine costs (8.1 for
        // the log page's links, 3.8 without a sanitizer).
        EXPECT_LT(g.ratio, meter->allowance(4 * 1.3, 12.0)) << g;
        std::size_t n = 0;
        for (std::size_t p = out.find(shape.what); p != std::string::npos;
             p = out.find(shape.what, p + 1))
            ++n;
        EXPECT_GE(n, kLarge);
    }
}

}  // namespace
