/*
 * Checks crc32 on the digits 1 to 9, whole and chained in two pieces, and that null or empty input
 * gives zero even with a seed.
 */
#include "foundation/crc32.h"

#include <gtest/gtest.h>

namespace {

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(Crc32, CheckValueAndPieces) {
    const unsigned char* digits = bytes("123456789");
    EXPECT_EQ(crc32(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32(crc32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
    EXPECT_EQ(crc32(0x12345678u, nullptr, 9), 0u);
    EXPECT_EQ(crc32(0, digits, 0), 0u);
}

}  // namespace
