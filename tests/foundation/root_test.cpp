/*
 * Checks that setRootForTests moves fixed absolute paths under the test root, gives the root a
 * trailing slash and raises the root generation, and that the root "/" leaves paths unchanged. The
 * saved root is restored last.
 */
#include "foundation/root.h"

#include <gtest/gtest.h>

TEST(Root, FixedPathsMoveUnderTheRoot) {
    const std::string saved = OsUtil::rootDir();
    const auto gen = OsUtil::rootGeneration();
    OsUtil::setRootForTests("/tmp/kta-root");
    EXPECT_EQ(OsUtil::rootDir(), "/tmp/kta-root/");
    EXPECT_EQ(OsUtil::underRoot("/opt/qv/ktagent/"), "/tmp/kta-root/opt/qv/ktagent/");
    EXPECT_GT(OsUtil::rootGeneration(), gen);
    OsUtil::setRootForTests("/");
    EXPECT_EQ(OsUtil::underRoot("/var/run/ktagent.pid"), "/var/run/ktagent.pid");
    OsUtil::setRootForTests(saved);
}
