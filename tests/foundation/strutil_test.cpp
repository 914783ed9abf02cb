#include "foundation/strutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>

namespace {

TEST(StrUtil, NumberTexts) {
    char buf[32];
    EXPECT_STREQ(itoa(-5, buf, 10), "-5");
    EXPECT_STREQ(itoa(-5, buf, 16), "fffffffb");
    EXPECT_STREQ(itoa(255, buf, 0), "ff");
    std::strcpy(buf, "keep");
    EXPECT_EQ(itoa(8, buf, 8), nullptr);
    EXPECT_STREQ(buf, "keep");
    EXPECT_STREQ(ltoa(-5, buf, 10), "-5");
    EXPECT_STREQ(ltoa(4096, buf, 16), "1000");
    EXPECT_STREQ(ultoa(4294967295UL, buf, 10), "4294967295");
    EXPECT_STREQ(ultoa(3054UL, buf, 16), "bee");
    EXPECT_EQ(ultoa(1, buf, 2), nullptr);
}

TEST(StrUtil, CaseFunctionsChangeInPlace) {
    char text[] = "ABC\xC9z";
    EXPECT_EQ(strlwr(text), text);
    EXPECT_STREQ(text, "abc\xC9z");
    EXPECT_EQ(strupr(text), text);
    EXPECT_STREQ(text, "ABC\xC9Z");
    EXPECT_EQ(strlwr(nullptr), nullptr);
    EXPECT_EQ(strupr(nullptr), nullptr);

    wchar_t wide[] = L"Ab\u00c9";
    EXPECT_EQ(wcsupr(wide), wide);
    EXPECT_EQ(wcslwr(nullptr), nullptr);

    EXPECT_EQ(tolower('Q'), 'q');
    EXPECT_EQ(toupper('q'), 'Q');
    EXPECT_EQ(tolower(static_cast<char>(0xC9)), static_cast<char>(0xC9));
    EXPECT_EQ(toupper(static_cast<char>(0xE9)), static_cast<char>(0xE9));
    EXPECT_EQ(tolower('['), '[');

    EXPECT_EQ(OsUtil::toLowerCase("MiXeD-1\xC9"), "mixed-1\xC9");
    EXPECT_EQ(OsUtil::toLowerCase(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(OsUtil::toLowerCase(std::string("ABC")), "abc");
}

TEST(StrUtil, CaseInsensitiveComparison) {
    EXPECT_EQ(stricmp("Content-Length", "content-length"), 0);
    EXPECT_LT(stricmp("abc", "ABD"), 0);
    EXPECT_GT(stricmp("b", "A"), 0);
    EXPECT_EQ(strnicmp("HTTP/1.0 200", "http/1.1", 7), 0);
    EXPECT_NE(strnicmp("HTTP/1.0 200", "http/1.1", 8), 0);
    EXPECT_EQ(strnicmp("x", "y", 0), 0);
}

TEST(StrUtil, SafeWcstombs) {
    char buf[8];
    EXPECT_FALSE(safeWcstombs(nullptr, buf, sizeof buf));
    EXPECT_FALSE(safeWcstombs(L"a", nullptr, sizeof buf));
    EXPECT_FALSE(safeWcstombs(L"a", buf, 0));
    EXPECT_TRUE(safeWcstombs(L"abc", buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(safeWcstombs(L"abcdefghijk", buf, sizeof buf));
    EXPECT_STREQ(buf, "abcdefg");  // cut, last byte zero
    // Not representable in the C locale.
    EXPECT_FALSE(safeWcstombs(L"\u20ac", buf, sizeof buf));
    EXPECT_EQ(buf[sizeof buf - 1], '\0');
}

TEST(StrUtil, CharToXMLChWidensEachByte) {
    std::unique_ptr<char16_t[]> x(charToXMLCh("a\xE9"));
    ASSERT_TRUE(x);
    EXPECT_EQ(x[0], u'a');
    EXPECT_EQ(x[1], char16_t{0xE9});
    EXPECT_EQ(x[2], 0);
    EXPECT_EQ(charToXMLCh(nullptr), nullptr);
}

TEST(StrUtil, UrlCoding) {
    EXPECT_EQ(OsUtil::urlEncode("a b/c", false), "a%20b/c");
    EXPECT_EQ(OsUtil::urlEncode("a b/c", true), "a%20b%2fc");
    EXPECT_EQ(OsUtil::urlEncode("\xE9\x01~", false), "%e9%01~");
    EXPECT_EQ(OsUtil::urlEncode(";/?:@&=+$,", true), "%3b%2f%3f%3a%40%26%3d%2b%24%2c");
    EXPECT_EQ(OsUtil::urlEncode("%\"<>#", true), "%\"<>#");
    EXPECT_EQ(OsUtil::urlEncode(nullptr, true), "");
    EXPECT_EQ(OsUtil::urlEncode("", true), "");

    EXPECT_EQ(OsUtil::urlDecode("a%2Fb+c%zz"), "a/b c%zz");
    EXPECT_EQ(OsUtil::urlDecode("%e9%E9"), "\xE9\xE9");
    EXPECT_EQ(OsUtil::urlDecode("50%"), "50%");
    EXPECT_EQ(OsUtil::urlDecode("%4"), "%4");
    EXPECT_EQ(OsUtil::urlDecode("%%41"), "%A");
    EXPECT_EQ(OsUtil::urlDecode(nullptr), "");
    const std::string all = "x y;\xff/%";
    EXPECT_EQ(OsUtil::urlDecode(OsUtil::urlEncode(all.c_str(), true).c_str()), all);
}

}  // namespace
