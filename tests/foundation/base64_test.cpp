/*
 * Tests base64Encode and base64Decode. Encoding pads its output to groups of four characters with
 * "=", and a zero length gives a null buffer. Decoding stops at the first character outside the
 * alphabet. The two round-trip every byte value.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

std::string decoded(const char* text) {
    byteBufSmartPtr_t b = base64Decode(text);
    // A null result shows as "<null>", so it can be told apart from an empty decoded string.
    if (b.isNull()) return "<null>";
    return std::string(reinterpret_cast<const char*>(b.get()), b.size());
}

TEST(Base64, Encode) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"abcdefg", "YWJjZGVmZw=="}};
    for (const Case& c : cases) {
        BufSmartPtr_t<char> out = base64Encode(bytes(c.in), std::strlen(c.in));
        ASSERT_FALSE(out.isNull()) << c.in;
        EXPECT_STREQ(out.get(), c.out);
    }
    EXPECT_TRUE(base64Encode(bytes("abc"), 0).isNull());
}

TEST(Base64, DecodeStopsAtFirstCharacterOutsideAlphabet) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"YWJj", "abc"}, {"YWI=", "ab"}, {"YQ==", "a"},         {"YWJjZA", "abc"},
        {"YW Jj", "a"},  {"====", ""},   {"YWJj\nYQ==", "abc"}, {"YWJ\xc3\xa9", "ab"},
    };
    // "YW Jj" gives "a": decoding stops at the space, and "YW" holds just one whole byte.
    for (const Case& c : cases) EXPECT_EQ(decoded(c.in), c.out) << c.in;
    EXPECT_EQ(base64Decode(nullptr).size(), 0u);
    EXPECT_TRUE(base64Decode(nullptr).isNull());
    EXPECT_TRUE(base64Decode("").isNull());
}

TEST(Base64, RoundTripsAllByteValues) {
    unsigned char all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    // The lengths 1, 2, 3, 255 and 256 cover each remainder modulo 3, so every padding form is
    // exercised.
    for (unsigned len : {1u, 2u, 3u, 255u, 256u}) {
        BufSmartPtr_t<char> text = base64Encode(all, len);
        byteBufSmartPtr_t back = base64Decode(text.get());
        ASSERT_EQ(back.size(), len);
        EXPECT_EQ(std::memcmp(back.get(), all, len), 0);
    }
}

}  // namespace
