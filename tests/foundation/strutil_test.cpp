/*
 * Tests for the string and text helpers: number-to-text conversion, in-place case changes,
 * case-insensitive comparison, bounded wide-to-multibyte conversion, byte widening to char16_t,
 * URL coding, UTC time texts and the differences between them, HTTP status lines and XML escaping.
 * Each test calls the helpers directly with fixed inputs and compares the results with literal
 * texts. The time tests set TZ through ScopedTimeZone, so a result that matches shows the helpers
 * work in UTC whatever the local zone is. The conversion test saves and restores LC_CTYPE, because
 * the locale belongs to the whole process.
 */
#include "foundation/strutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Negative values in a non-decimal base print as their 32-bit unsigned pattern, and base 0 prints
// like base 16. A rejected base (8, and 2 for ultoa) returns nullptr.
TEST(StrUtil, NumberTexts) {
    char buf[32];
    EXPECT_STREQ(itoa(-5, buf, 10), "-5");
    // 2^32 - 5 = 4294967291 = 0xfffffffb.
    EXPECT_STREQ(itoa(-5, buf, 16), "fffffffb");
    EXPECT_STREQ(itoa(255, buf, 0), "ff");
    // Filling the buffer first shows that a rejected base writes nothing into it.
    std::strcpy(buf, "keep");
    EXPECT_EQ(itoa(8, buf, 8), nullptr);
    EXPECT_STREQ(buf, "keep");
    EXPECT_STREQ(ltoa(-5, buf, 10), "-5");
    EXPECT_STREQ(ltoa(4096, buf, 16), "1000");
    EXPECT_STREQ(ultoa(4294967295UL, buf, 10), "4294967295");
    // 3054 = 11*256 + 14*16 + 14, which gives the digits b, e, e.
    EXPECT_STREQ(ultoa(3054UL, buf, 16), "bee");
    EXPECT_EQ(ultoa(1, buf, 2), nullptr);
}

TEST(StrUtil, CaseFunctionsChangeInPlace) {
    // Only ASCII letters change; the byte above 0x7F stays the same in both directions.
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
    // Single-character conversion also leaves bytes above 0x7F unchanged, in either case
    // direction.
    EXPECT_EQ(tolower(static_cast<char>(0xC9)), static_cast<char>(0xC9));
    EXPECT_EQ(toupper(static_cast<char>(0xE9)), static_cast<char>(0xE9));
    EXPECT_EQ(tolower('['), '[');

    EXPECT_EQ(OsUtil::toLowerCase("MiXeD-1\xC9"), "mixed-1\xC9");
    // A null pointer gives an empty string rather than an error.
    EXPECT_EQ(OsUtil::toLowerCase(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(OsUtil::toLowerCase(std::string("ABC")), "abc");
}

TEST(StrUtil, CaseInsensitiveComparison) {
    EXPECT_EQ(stricmp("Content-Length", "content-length"), 0);
    EXPECT_LT(stricmp("abc", "ABD"), 0);
    EXPECT_GT(stricmp("b", "A"), 0);
    // The first seven characters, "HTTP/1.", match without regard to case; the eighth ('0' against
    // '1') differs.
    EXPECT_EQ(strnicmp("HTTP/1.0 200", "http/1.1", 7), 0);
    EXPECT_NE(strnicmp("HTTP/1.0 200", "http/1.1", 8), 0);
    // A count of zero compares nothing, so the strings are equal.
    EXPECT_EQ(strnicmp("x", "y", 0), 0);
}

TEST(StrUtil, SafeWcstombs) {
    char buf[8];
    // A null source, a null destination or a zero size each return false.
    EXPECT_FALSE(safeWcstombs(nullptr, buf, sizeof buf));
    EXPECT_FALSE(safeWcstombs(L"a", nullptr, sizeof buf));
    EXPECT_FALSE(safeWcstombs(L"a", buf, 0));
    EXPECT_TRUE(safeWcstombs(L"abc", buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");
    // Input longer than the buffer is cut to size-1 characters plus a terminating zero, and this
    // still counts as success.
    EXPECT_TRUE(safeWcstombs(L"abcdefghijk", buf, sizeof buf));
    EXPECT_STREQ(buf, "abcdefg");  // cut, last byte zero
    // Not representable in the C locale (another test may have set the process's locale).
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    EXPECT_FALSE(safeWcstombs(L"\u20ac", buf, sizeof buf));
    std::setlocale(LC_CTYPE, saved.c_str());
    // Even when the conversion fails, the last byte of the buffer is zero.
    EXPECT_EQ(buf[sizeof buf - 1], '\0');
}

TEST(StrUtil, CharToXMLChWidensEachByte) {
    // The array comes from new[], and unique_ptr<char16_t[]> releases it. Each byte is widened as
    // unsigned, so 0xE9 becomes 0x00E9, not a sign-extended value.
    std::unique_ptr<char16_t[]> x(charToXMLCh("a\xE9"));
    ASSERT_TRUE(x);
    EXPECT_EQ(x[0], u'a');
    EXPECT_EQ(x[1], char16_t{0xE9});
    EXPECT_EQ(x[2], 0);
    EXPECT_EQ(charToXMLCh(nullptr), nullptr);
}

TEST(StrUtil, UrlCoding) {
    // Passing true also encodes the separators, such as '/'.
    EXPECT_EQ(OsUtil::urlEncode("a b/c", false), "a%20b/c");
    EXPECT_EQ(OsUtil::urlEncode("a b/c", true), "a%20b%2fc");
    // Control bytes and bytes above 0x7F become lowercase %xx; '~' stays literal.
    EXPECT_EQ(OsUtil::urlEncode("\xE9\x01~", false), "%e9%01~");
    EXPECT_EQ(OsUtil::urlEncode(";/?:@&=+$,", true), "%3b%2f%3f%3a%40%26%3d%2b%24%2c");
    // '%', '"', '<', '>' and '#' pass through unchanged even in the full form.
    EXPECT_EQ(OsUtil::urlEncode("%\"<>#", true), "%\"<>#");
    EXPECT_EQ(OsUtil::urlEncode(nullptr, true), "");
    EXPECT_EQ(OsUtil::urlEncode("", true), "");

    // '+' decodes to a space, hex digits may be either case, and "%zz" is kept as text.
    EXPECT_EQ(OsUtil::urlDecode("a%2Fb+c%zz"), "a/b c%zz");
    EXPECT_EQ(OsUtil::urlDecode("%e9%E9"), "\xE9\xE9");
    // A '%' that lacks two hex digits after it, at the end or cut short, is copied as it is.
    EXPECT_EQ(OsUtil::urlDecode("50%"), "50%");
    EXPECT_EQ(OsUtil::urlDecode("%4"), "%4");
    // The first '%' is followed by "%4", not two hex digits, so it is copied; "%41" then decodes
    // to 'A'.
    EXPECT_EQ(OsUtil::urlDecode("%%41"), "%A");
    EXPECT_EQ(OsUtil::urlDecode(nullptr), "");
    const std::string all = "x y;\xff/%";
    EXPECT_EQ(OsUtil::urlDecode(OsUtil::urlEncode(all.c_str(), true).c_str()), all);
}

}  // namespace

namespace {

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // tzset makes the time functions read TZ again.
    explicit ScopedTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        // If TZ was unset before, it is removed again, so the environment is left as it was found.
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

TEST(TimeText, FormatsOfAGivenTime) {
    struct Case {
        std::time_t when;
        int format;
        const char* expected;
    };
    const std::time_t jan9 = 1231505359;   // 2009-01-09 12:49:19 UTC
    const std::time_t dec31 = 1262303999;  // 2009-12-31 23:59:59 UTC
    // In the dashed forms and the attribute form, months count from 0 for January, while the
    // compact form uses 01 to 12. Formats 3 and 5 give empty text.
    const Case cases[] = {
        {0, OsUtil::kTimeSeconds, "1970-00-01 00:00:00"},
        {0, OsUtil::kTimeCompact, "19700101T000000Z"},
        {0, OsUtil::kTimeMillis, "1970-00-01 00:00:00.000"},
        {jan9, OsUtil::kTimeSeconds, "2009-00-09 12:49:19"},
        {jan9, OsUtil::kTimeMillis | OsUtil::kTimeFormatFlag, "2009-00-09 12:49:19.000"},
        {jan9, OsUtil::kTimeCompact, "20090109T124919Z"},
        {jan9, OsUtil::kTimeAttributes,
         "year=\"2009\" month=\"0\" day=\"9\" hour=\"12\" minute=\"49\" second=\"19\""},
        {dec31, OsUtil::kTimeSeconds, "2009-11-31 23:59:59"},
        {dec31, OsUtil::kTimeCompact, "20091231T235959Z"},
        {dec31, OsUtil::kTimeAttributes,
         "year=\"2009\" month=\"11\" day=\"31\" hour=\"23\" minute=\"59\" second=\"59\""},
        {jan9, 3, ""},
        {jan9, 5, ""},
    };
    // JST-9 is nine hours ahead of UTC, so any conversion to local time would shift every expected
    // text.
    ScopedTimeZone tz("JST-9");  // local time must not leak into the texts
    for (const Case& c : cases)
        EXPECT_EQ(OsUtil::formatTime(c.format, &c.when).str(), c.expected) << c.format;
}

TEST(TimeText, NowIsCurrentUtc) {
    const std::time_t before = std::time(nullptr);
    const uString now = OsUtil::formatTime(OsUtil::kTimeMillis);
    const std::time_t after = std::time(nullptr);
    // 23 is the length of "YYYY-MM-DD hh:mm:ss.mmm".
    ASSERT_EQ(now.length(), 23u);
    const double fromBefore = OsUtil::getTimeDifference(
        now, OsUtil::formatTime(OsUtil::kTimeMillis, &before), OsUtil::kTimeMillis);
    EXPECT_GE(fromBefore, 0.0);
    // before has whole seconds (.000), so the difference lies between 0 and the elapsed whole
    // seconds plus up to one second for the milliseconds of now.
    EXPECT_LE(fromBefore, static_cast<double>(after - before) + 1.0);
}

TEST(TimeText, Differences) {
    // 20.500 - 19.250 = 1.25 seconds; swapping the arguments flips the sign.
    EXPECT_DOUBLE_EQ(OsUtil::getTimeDifference("2009-00-09 12:49:20.500", "2009-00-09 12:49:19.250",
                                               OsUtil::kTimeMillis),
                     1.25);
    EXPECT_DOUBLE_EQ(OsUtil::getTimeDifference("2009-00-09 12:49:19.250", "2009-00-09 12:49:20.500",
                                               OsUtil::kTimeMillis),
                     -1.25);
    // Month 00 is January: 1 February minus 31 January is one day.
    EXPECT_DOUBLE_EQ(OsUtil::getTimeDifference("2009-01-01 00:00:00", "2009-00-31 00:00:00",
                                               OsUtil::kTimeSeconds | OsUtil::kTimeFormatFlag),
                     86400.0);
    // In the compact form the months are 01 to 12, so this is also 1 February minus 31 January.
    EXPECT_DOUBLE_EQ(
        OsUtil::getTimeDifference("20090201T000000Z", "20090131T000000Z", OsUtil::kTimeCompact),
        86400.0);
    // 3725 s = 1 h 2 min 5 s, so the hour, minute and second attributes all differ.
    const std::time_t a = 1231505359, b = a - 3725;
    EXPECT_DOUBLE_EQ(OsUtil::getTimeDifference(OsUtil::formatTime(OsUtil::kTimeAttributes, &a),
                                               OsUtil::formatTime(OsUtil::kTimeAttributes, &b),
                                               OsUtil::kTimeAttributes),
                     3725.0);
    // An unknown format gives 0.
    EXPECT_DOUBLE_EQ(OsUtil::getTimeDifference("x", "y", 3), 0.0);
}

TEST(TimeText, DifferenceIgnoresDaylightSavingTime) {
    // Central European rules: clocks go forward at 01:00 UTC on 29 March 2009.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        const char* first;
        const char* second;
        int format;
    };
    // With months counted from 0, 2009-02-29 is 29 March, and 00:30 to 03:30 spans the switch.
    // Read as local time this would be two hours; the expected three hours shows the texts are
    // treated as UTC.
    const Case cases[] = {
        {"2009-02-29 03:30:00", "2009-02-29 00:30:00", OsUtil::kTimeSeconds},
        {"20090329T033000Z", "20090329T003000Z", OsUtil::kTimeCompact},
        {"2009-09-25 03:30:00", "2009-09-25 00:30:00", OsUtil::kTimeSeconds},  // back in October
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(OsUtil::getTimeDifference(c.first, c.second, c.format), 10800.0)
            << c.first;
}

TEST(StatusText, ReasonPhrases) {
    struct Case {
        unsigned int code;
        const char* expected;
    };
    // 306 is not in the table, so it falls back to "Unknown status"; 4294967295 shows that the
    // full unsigned range is printed.
    const Case cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {409, "409 Conflict"},
        {408, "408 Request Time-out"},
        {414, "414 Request-URI Too Large"},
        {416, "416 Requested range not satisfiable"},
        {504, "504 Gateway Time-out"},
        {505, "505 HTTP Version not supported"},
        {306, "306 Unknown status"},
        {0, "0 Unknown status"},
        {4294967295u, "4294967295 Unknown status"},
    };
    for (const Case& c : cases) EXPECT_EQ(OsUtil::httpStatusText(c.code).str(), c.expected);
}

// The one escaper in every form its callers use, narrow and wide: only what the form names
// changes, and characters XML does not allow become '?' only when the form says so.
TEST(XmlEscape, FormsNarrowAndWide) {
    // Judging by the cases, the four flags select in turn: '>' escaped, '"' escaped, '\'' written
    // as &#39;, and characters XML does not allow replaced by '?'. '&' and '<' are escaped in
    // every form.
    const OsUtil::XmlForm selection{false, true, false, false};
    const OsUtil::XmlForm literal{true, true, true, false};
    const OsUtil::XmlForm logText{true, true, false, true};
    struct Case {
        OsUtil::XmlForm form;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {OsUtil::kXmlText, "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d\"e'f"},
        {OsUtil::kXmlAttribute, "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
        {selection, "a&b<c>d\"e'f", "a&amp;b&lt;c>d&quot;e'f"},
        {literal, "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
        {logText, "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
        {OsUtil::kXmlText, "&amp; stays text", "&amp;amp; stays text"},
        {OsUtil::kXmlText, "\x01\t\x1f\r\n", "\x01\t\x1f\r\n"},
        {logText, "\x01\t\x1f\r\n", "?\t?\r\n"},
        {logText, "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(OsUtil::xmlEscaped(std::string_view(c.in), c.form), c.out);
        EXPECT_EQ(uString(OsUtil::xmlEscaped(uString(c.in).wstr(), c.form)).str(), c.out);
    }
    // In the bool overload, true also escapes '"', and the default leaves it.
    EXPECT_EQ(OsUtil::xmlEscaped(std::string("x\"<"), true), "x&quot;&lt;");
    EXPECT_EQ(OsUtil::xmlEscaped(std::string("x\"<")), "x\"&lt;");
    // Wide characters XML does not allow: a lone surrogate, U+FFFE, one past the last.
    EXPECT_EQ(OsUtil::xmlEscaped(std::wstring(L"a\xD800"
                                              L"b\xFFFE"
                                              L"c\x110000&"),
                                 logText),
              L"a?b?c?&amp;");
    // A character beyond U+FFFF is allowed and kept; only the '<' after it is escaped.
    EXPECT_EQ(OsUtil::xmlEscaped(std::wstring(L"\U0001F600<"), logText), L"\U0001F600&lt;");
}

}  // namespace
