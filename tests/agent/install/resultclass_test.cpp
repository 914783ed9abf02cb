// Result classes and the tool-log rule.
#include "agent/install/resultclass.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

// Each row gives the kind, exit code, codes4To7 flag and expected class. For example, kind 2 with
// code 5 gives 3 with the flag but 0 without it, and kind 1 gives 0 for code 2 but 3 for code 3.
// Kinds 3 and -1 give 0 in every row here.
TEST(ResultClassTest, ClassifyExitCode) {
    struct Case {
        int kind, code;
        bool codes4To7;
        int cls;
    } cases[] = {
        {0, 0, false, 1},  {0, 16, false, 2}, {0, 2, false, 3},  {0, 7, false, 3},
        {0, 17, false, 3}, {0, 18, false, 3}, {0, 19, false, 3}, {0, 24, false, 3},
        {0, 1, false, 0},  {0, 15, false, 0}, {1, 0, false, 1},  {1, 1, false, 2},
        {1, 3, false, 3},  {1, 2, false, 0},  {1, 15, false, 0}, {1, 255, false, 0},
        {2, 0, true, 1},   {2, 1, true, 2},   {2, 2, true, 3},   {2, 3, true, 3},
        {2, 4, true, 3},   {2, 5, true, 3},   {2, 7, true, 3},   {2, 5, false, 0},
        {2, 8, true, 0},   {2, -1, true, 0},  {3, 0, true, 0},   {-1, 0, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classifyExitCode(c.kind, c.code, c.codes4To7), c.cls)
            << c.kind << "/" << c.code << "/" << c.codes4To7;
    // The name is kept as given, with its spaces and commas.
    EXPECT_EQ(packageTaskData("a b.rpm,c.rpm,"), "<package fileName=\"a b.rpm,c.rpm,\"/>");
}

// The mark is taken on the file before a run, and appended() reads what is new after it. With
// shrinkRule, a 500-byte log rewritten to 120 bytes yields the new text without its first byte;
// without the rule, a shrunken log yields nothing.
TEST(ResultClassTest, ToolLogRule) {
    testsupport::TempRoot root;
    const std::string log = root.under("/var/dtx/Component.log");
    struct Case {
        std::string before, after;  // "-" : no file
        bool shrinkRule;
        std::string appended;
    } cases[] = {
        {"-", "new text", false, "new text"},
        {"old ", "old more", false, "more"},
        {"same", "same", false, ""},
        {"-", "-", false, ""},
        {std::string(500, 'a'), "0" + std::string(119, 'b'), true, std::string(119, 'b')},
        {std::string(500, 'a'), std::string(120, 'b'), false, ""},  // another tool's log shrank
        {"x", std::string("ab\0cd", 5) + "e", false, "b"},          // up to the first NUL
    };
    for (const Case& c : cases) {
        std::remove(log.c_str());
        if (c.before != "-") testsupport::writeFile(log, c.before);
        const ToolLogMark mark("/var/dtx/Component.log");
        // Removing and rewriting makes the after-state independent of the before-state. For
        // example, "x" followed by "ab\0cd" plus "e" yields only "b", since reading stops at the
        // first NUL.
        std::remove(log.c_str());
        if (c.after != "-") testsupport::writeFile(log, c.after);
        EXPECT_EQ(mark.appended(c.shrinkRule), c.appended) << c.before << " -> " << c.after;
    }
}

}  // namespace
