/*
 * Checks the spool naming helpers, which write numbers in a base-32 alphabet and build
 * eight-character cache names from these digits. The tests also check the test that recognises
 * names the library treats as its own temporary files.
 */
#include "corlink/spool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "corlink/corlink.h"

namespace {

// Digits run 0-9, then the letters without I, O, U and Z: 18 is J, 22 is N, 28 is V and 31 is Y.
// Only the low 5 bits per digit are kept, so 1024 with two digits is "00".
TEST(CorlinkSpool, Base32Digits) {
    const struct {
        uint32_t value;
        int digits;
        const char* text;
    } cases[] = {{0, 2, "00"},    {31, 2, "0Y"},   {32, 2, "10"},
                 {1023, 2, "YY"}, {1024, 2, "00"}, {0x3FFFFFFF, 6, "YYYYYY"},
                 {18, 1, "J"},    {22, 1, "N"},    {28, 1, "V"}};
    for (const auto& c : cases) {
        char buf[16];
        EXPECT_STREQ(DtxZaphBase32Value(c.value, buf, c.digits), c.text) << c.value;
    }
}

// A name is six digits of the current time followed by two counter digits, so two names from one
// second differ only in the counter. The test skips if the second changes in between.
TEST(CorlinkSpool, NamesOfOneSecondDifferInTheCounter) {
    char a[9], b[9];
    time_t before = time(nullptr);
    DtxZaphCreateCacheName(a);
    DtxZaphCreateCacheName(b);
    if (time(nullptr) != before) GTEST_SKIP() << "second changed while naming";
    ASSERT_EQ(std::strlen(a), 8u);
    char now[8];
    DtxZaphBase32Value(static_cast<uint32_t>(before), now, 6);
    EXPECT_EQ(std::string(a, 6), now);
    EXPECT_EQ(std::string(a, 6), std::string(b, 6));
    EXPECT_NE(std::string(a + 6), std::string(b + 6));
    for (const char* p = a; *p; ++p) EXPECT_EQ(std::strchr("IOUZ", *p), nullptr);
}

// A process that alone uses the library's folders removes what an earlier run left there by
// these names: every name the library gives a body it receives, and its cookie file's
// replacement, and nothing else.
TEST(CorlinkSpool, TheLibraryKnowsItsTemporaryNames) {
    // The 2,000 names exceed the 1,024 values that two counter digits can hold.
    for (int i = 0; i < 2000; ++i) {
        char name[9];
        const std::string file = std::string(DtxZaphCreateCacheName(name)) + ".tmp";
        ASSERT_EQ(CorlinkIsTemporaryFileName(file.c_str()), 1) << file;
    }
    EXPECT_EQ(CorlinkIsTemporaryFileName("COOKIE.$U$"), 1);
    // Only exactly eight upper-case alphabet characters followed by a lower-case ".tmp", or
    // exactly "COOKIE.$U$", count as temporary names.
    for (const char* other :
         {"COOKIE.DAT", "clientca.pem", "0ABCDEFG.tmp.x", "0ABCDEF.tmp", "0ABCDEFGH.tmp",
          "0abcdefg.tmp", "0ABCDEFI.tmp", "0ABCDEFG.TMP", "notes.tmp", ".tmp", "", "COOKIE.$U$x"})
        EXPECT_EQ(CorlinkIsTemporaryFileName(other), 0) << other;
    EXPECT_EQ(CorlinkIsTemporaryFileName(nullptr), 0);
}

}  // namespace
