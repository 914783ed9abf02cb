// What an XML method costs the real daemon in memory: a task id of many references, whose
// decoding once held a copy of the rest of the id per reference. Memory is the growth of the
// daemon's peak resident set (VmHWM after a reset); under a sanitizer, whose allocator keeps
// what is freed, it is not checked.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/xmlmethods.h"
#include "tests/support/growth.h"

namespace e2e {
namespace {

using xmlmethods::XmlMethodTest;

// A task id of many "&" reaches the stylesheet as that many references. Its decoding once held
// a copy of the rest of the id per reference: 4 GB for 20,000, and the daemon killed for 80,000.
TEST_F(XmlMethodTest, GetTaskStatusOfALongTaskIdTakesLittleMemory) {
    writeEntries({{"TASK-A", 20}});
    start();
    // A sanitized daemon takes minutes over 80,000: a quarter of it still goes the whole road.
    const int kReferences = testsupport::kSanitized ? 20000 : 80000;
    std::string id;
    for (int i = 0; i < kReferences; ++i) id += "&amp;";
    const std::string body =
        "<method name=\"GetTaskStatus\" type=\"call\"><caller taskid=\"ME\"/><input><taskid>" + id +
        "</taskid></input></method>";
    cgifront::Reply reply;
    const long grown = testsupport::peakGrowthKiB(pid_, [&] {
        reply = request(postVars("/ktagent", "text/xml", body, kReadOnlyRights), {body},
                        testsupport::kSanitized ? 900000 : 180000);
    });
    ASSERT_GE(grown, 0);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_NE(reply.body.find("There are no log entries for task &amp;&amp;"), std::string::npos)
        << reply.body.substr(0, 400);
    // The id is 400 KB as it reaches the stylesheet.
    if (!testsupport::kSanitized) {
        EXPECT_LT(grown, 256 * 1024);
    }
}

}  // namespace
}  // namespace e2e
