/*
 * Pins down how uString behaves: its constructors, its comparison and ordering, how it decodes
 * bytes, how it encodes, argument substitution, editing, search and number formatting. A uString
 * keeps both narrow bytes and wide text, and several checks depend on the two sides differing.
 * str() and length() keep the bytes as given, while wstr() holds only what the decoder accepted.
 * An edit such as += rebuilds the narrow side from the wide one.
 */
#include "foundation/ustring.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

// Builds a std::string from raw byte values, so tests can write bytes above 0x7F as plain numbers.
std::string bytes(std::initializer_list<unsigned char> b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(UString, EmptyForms) {
    const char* nullNarrow = nullptr;
    const wchar_t* nullWide = nullptr;
    const char16_t* nullXml = nullptr;
    EXPECT_TRUE(uString().isEmpty());
    EXPECT_TRUE(uString(nullNarrow).isEmpty());
    EXPECT_TRUE(uString(nullWide).isEmpty());
    EXPECT_TRUE(uString(nullXml).isEmpty());
    EXPECT_TRUE(uString("").isEmpty());
    EXPECT_TRUE(uString(L'\0').isEmpty());
    EXPECT_TRUE(uString('\0').isEmpty());
    // A count of zero or below gives an empty string, whatever the text holds. A positive count
    // takes only that many characters, as 2 of "abc" gives "ab" below.
    EXPECT_TRUE(uString("abc", 0).isEmpty());
    EXPECT_TRUE(uString("abc", -3).isEmpty());
    EXPECT_TRUE(uString(L"abc", 0).isEmpty());
    EXPECT_EQ(uString(L"abc", 2).str(), "ab");
    EXPECT_EQ(uString('x').wstr(), L"x");
}

TEST(UString, EqualityIgnoresCaseOrderDoesNot) {
    // Equality ignores case, both between uStrings and against narrow or wide literals on either
    // side.
    EXPECT_TRUE(uString("abc") == uString("ABC"));
    EXPECT_TRUE(uString("abc") == "ABC");
    EXPECT_TRUE("ABC" == uString("abc"));
    EXPECT_TRUE(uString("") == uString());
    EXPECT_FALSE(uString("") == "a");
    EXPECT_FALSE(uString("a") != "A");
    EXPECT_TRUE(uString("a") != L"b");

    EXPECT_TRUE(uString("") < "a");
    EXPECT_FALSE(uString("a") < "");
    EXPECT_FALSE(uString("") < "");
    // Ordering is by code unit and does not fold case. 'B' (0x42) sorts before 'a' (0x61), so the
    // map below keeps "Key" and "KEY" as two entries although == calls them equal.
    EXPECT_TRUE(uString("B") < "a");
    EXPECT_FALSE(uString("a") < "B");

    std::map<uString, int> m;
    m[uString("Key")] = 1;
    m[uString("KEY")] = 2;
    EXPECT_EQ(m.size(), 2u);
}

TEST(UString, DecoderDropsFfFeAndStopsAtBadLeadByte) {
    // The decoder skips 0xFF and 0xFE, so four bytes give two wide characters and length() follows
    // the decoded text.
    uString s(bytes({'a', 0xFF, 'b', 0xFE}));
    EXPECT_EQ(s.length(), 2u);
    EXPECT_EQ(s.wstr(), L"ab");

    // 0x80 cannot start a sequence, so decoding stops there. wstr() holds "ab", but length() still
    // reports the 5 bytes given, and comparison uses the wide side.
    uString t(bytes({'a', 'b', 0x80, 'c', 'd'}));
    EXPECT_EQ(t.length(), 5u);
    EXPECT_EQ(t.wstr(), L"ab");
    EXPECT_TRUE(t == "AB");

    // Appending rebuilds the narrow side from the wide one: undecoded bytes go.
    t += uString("x");
    EXPECT_EQ(t.str(), "abx");
}

TEST(UString, TruncatedSequencesAtTheEnd) {
    struct Case {
        std::string in;
        std::wstring wide;
    } cases[] = {
        {bytes({'a', 0xC3}), L"a\u00C0"},
        {bytes({0xE2, 0x82}), L"\u2080"},
        {bytes({'a', 0xE2}), L"a"},
        {bytes({0xC0, 0x80, 'z'}), L""},  // a decoded zero ends the wide side
        {std::string("ab\0cd", 5), L"ab"},
    };
    // For every case str() returns the input bytes unchanged, and only wstr() shows the decoding.
    // A two-byte lead with its continuation missing still gives a character from its own bits
    // (0xC3 gives 0x03 << 6 = 0xC0). An incomplete three-byte lead alone gives nothing. An
    // embedded zero, or a decoded one, ends the wide side.
    for (const auto& c : cases) {
        uString s(c.in);
        EXPECT_EQ(s.wstr(), c.wide) << testing::PrintToString(c.in);
        EXPECT_EQ(s.str(), c.in);
    }
}

TEST(UString, EncoderForms) {
    EXPECT_EQ(uString(L"\u00E9").str(), bytes({0xC3, 0xA9}));
    EXPECT_EQ(uString(L"\u20AC").str(), bytes({0xE2, 0x82, 0xAC}));
    EXPECT_EQ(uString(bytes({0xE2, 0x82, 0xAC})).wstr(), L"\u20AC");

    // The two halves of a UTF-16 surrogate pair are encoded one by one, three bytes each. Decoding
    // those six bytes gives back the same two units, not one combined character.
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    uString s(pair);
    EXPECT_EQ(s.str(), bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));
    uString back(s.str());
    ASSERT_EQ(back.wstr().size(), 2u);
    EXPECT_EQ(back.wstr()[0], 0xD83D);
    EXPECT_EQ(back.wstr()[1], 0xDE00);

    // Above U+FFFF (only from own wide text) stays inside three bytes.
    EXPECT_EQ(uString(std::wstring(1, static_cast<wchar_t>(0x1F600))).length(), 3u);
}

TEST(UString, SubstituteArgs) {
    struct Case {
        const char* text;
        std::vector<uString> args;
        const char* want;
    } cases[] = {
        {"%1 and %1", {"x"}, "x and %1"},
        {"%10-%1", {"x"}, "%10-x"},
        {"%1 %2", {}, "%1 %2"},
        {"%1 %2", {"%2", "y"}, "y %2"},
        {"a%1", {uString(L"\u00E9")}, "a\xC3\xA9"},
    };
    // Arguments are applied in order, and each replaces only the first occurrence of its marker in
    // the current text. "%10" is not taken for "%1", and missing arguments leave their markers.
    // Substituted text is searched again: in "%1 %2" with {"%2", "y"}, the text becomes "%2 %2"
    // and then "y %2".
    for (const auto& c : cases) {
        uString s(c.text);
        s.substituteArgs(c.args);
        EXPECT_EQ(s.str(), c.want) << c.text;
    }
    // A substituted wide argument reaches the wide side whole, as one character.
    uString s("%1");
    s.substituteArgs({uString(L"\u20AC")});
    EXPECT_EQ(s.wstr(), L"\u20AC");
}

TEST(UString, SubstrTrimAndCase) {
    const uString h("hello");
    EXPECT_EQ(h.substr(2).str(), "llo");
    EXPECT_EQ(h.substr(1, 2).str(), "el");
    // A start at or past the end gives an empty string, with no exception thrown.
    EXPECT_TRUE(h.substr(5, 1).isEmpty());
    EXPECT_TRUE(h.substr(9, 1).isEmpty());
    EXPECT_TRUE(h.substr(0, 0).isEmpty());

    EXPECT_TRUE(uString("   ").trimRight().isEmpty());
    EXPECT_EQ(uString(" \tx ").trimLeft().str(), "x ");
    EXPECT_EQ(uString(" x \r\n").trimRight().str(), " x");
    // The two bytes decode to one non-space character, so trimRight removes nothing.
    EXPECT_EQ(uString(bytes({0xC3, 0xA0})).trimRight().length(), 2u);

    const uString a("Abc");
    // toUpper and toLower return new strings and leave the const source unchanged, as the last
    // check confirms.
    EXPECT_EQ(a.toUpper().str(), "ABC");
    EXPECT_EQ(a.toLower().str(), "abc");
    EXPECT_EQ(a.str(), "Abc");
}

TEST(UString, NumberTexts) {
    // In hex form the value is printed as its 32-bit pattern, with "0x" and eight upper-case
    // digits, so -1 gives 0xFFFFFFFF. In decimal, fromULong keeps values above 32 bits: 2^32 + 7 =
    // 4294967303.
    EXPECT_EQ(uString::fromInt(-1, true).str(), "0xFFFFFFFF");
    EXPECT_EQ(uString::fromInt(-1, false).str(), "-1");
    EXPECT_EQ(uString::fromULong(255, true).str(), "0x000000FF");
    EXPECT_EQ(uString::fromULong(4294967296UL + 7, false).str(), "4294967303");
}

TEST(UString, EditsAndSearch) {
    uString s("abcdef");
    EXPECT_EQ(s.find('d'), 3u);
    EXPECT_EQ(s.find("cd"), 2u);
    EXPECT_EQ(s.find('z'), uString::npos);
    // A search starting at position 1 cannot see "ab" at position 0.
    EXPECT_EQ(s.find("ab", 1), uString::npos);

    s.erase(1, 2);
    EXPECT_EQ(s.wstr(), L"adef");
    // replace takes UTF-8 bytes and the wide side receives the decoded character.
    s.replace(0, 1, "\xE2\x82\xAC");
    EXPECT_EQ(s.wstr(), L"\u20ACdef");
    // An out-of-range position throws std::out_of_range and leaves the string as it was, as the
    // next check confirms.
    EXPECT_THROW(s.erase(99, 1), std::out_of_range);
    EXPECT_THROW(s.replace(99, 1, "x"), std::out_of_range);
    EXPECT_EQ(s.wstr(), L"\u20ACdef");

    uString t;
    t += 'a';
    t += L'\u00E9';
    // Appending a zero character, narrow or wide, adds nothing. The text stays 'a' plus the two
    // bytes of U+00E9, which is 3 bytes in all.
    t += '\0';
    t += L'\0';
    EXPECT_EQ(t.str(), "a\xC3\xA9");
    EXPECT_EQ((t + uString("b")).wstr(), L"a\u00E9b");
    EXPECT_EQ(std::string("x") + uString("y"), "xy");
    EXPECT_EQ(std::wstring(L"x") + uString("y"), L"xy");
    // Self-assignment must keep the content intact.
    t = t;
    EXPECT_EQ(t.length(), 3u);
}
