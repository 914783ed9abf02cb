/*
 * Tests the INI-style profile functions: reading a key of a section with a default or as an
 * integer, editing the file in place on write, and filelength on file descriptors. The fixture
 * gives each test its own temporary directory and one file path. ini() overwrites that file, and
 * get() reads through a 64-byte buffer and keeps the returned length in lastLength_ so the next
 * assertion can check it. The table cases fix the parsing rules: names match exactly and by case,
 * a header may be padded or followed by a semicolon comment but not by other text, a carriage
 * return stays part of a value, and an empty value falls back to the default. A leading double
 * quote is dropped, and a closing one is dropped only when it is the last byte of the line.
 */
#include "foundation/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/tempdir.h"

namespace {

class Profile : public ::testing::Test {
protected:
    // Overwrites the single fixture file and returns its path, so in a table loop each case starts
    // from exactly its own text and never from what the previous case left behind.
    std::string ini(const std::string& content) {
        testsupport::writeFile(path_, content);
        return path_;
    }
    // The 64-byte buffer caps results at 63 characters. The default "x" makes a miss visible in
    // the returned text.
    std::string get(const char* section, const char* key, const char* def = "x") {
        char out[64];
        lastLength_ = GetPrivateProfileString(section, key, def, out, sizeof out, path_.c_str());
        return out;
    }
    std::string content() const { return testsupport::readFile(path_); }

    // Declared before path_ because members are initialised in declaration order and path_ is
    // built from dir_.
    testsupport::TempDir dir_{"kta-profile"};
    std::string path_ = dir_.sub("ktagent.ini");
    // Stays -1 until the first get(), so an assertion on it without a read cannot pass by
    // accident.
    int lastLength_ = -1;
};

TEST_F(Profile, ReadsValuesAndFallsBackToTheDefault) {
    struct Case {
        const char* file;
        const char* section;
        const char* key;
        const char* expected;
    };
    // Worked cases: with CRLF lines, "A=1\r\n" yields "1\r" because only the line feed ends the
    // line. "[KTA] y" is not a header, so its A=1 is skipped and the later real [KTA] gives 2. "A
    // =1" defines the key "A " and not "A". Leading blanks before a key, as in "   A=7", are
    // allowed.
    const Case cases[] = {
        {"[KTA]\nA=1\n", "KTA", "A", "1"},
        {"[KTA]\nA=1\n", "KTA", "B", "x"},
        {"[KTA]\r\nA=1\r\n", "KTA", "A", "1\r"},
        {"[KTA]\nA=\"quoted value\"\n", "KTA", "A", "quoted value"},
        {"[KTA]\nA=\"half\n", "KTA", "A", "half"},
        {"[KTA]\nA=\"q\"\r\n", "KTA", "A", "q\"\r"},
        {"[KTA]\nA=\n", "KTA", "A", "x"},
        {"[KTA]\nA=1", "KTA", "A", "1"},
        {"  [KTA]  ; note\nA=1\n", "KTA", "A", "1"},
        {"x [KTA]\nA=1\n", "KTA", "A", "x"},
        {"[KTA] y\nA=1\n", "KTA", "A", "x"},
        {"[KTA] y\nA=1\n[KTA]\nA=2\n", "KTA", "A", "2"},
        {"[kta]\nA=1\n", "KTA", "A", "x"},
        {"[KTA]\na=1\n", "KTA", "A", "x"},
        {"[KTA]\nB=1\n[Other]\nA=1\n", "KTA", "A", "x"},
        {"[Other]\nA=1\n\n  [KTA]\n\n   A=7\n", "KTA", "A", "7"},
        {"[KTA]\nA =1\n", "KTA", "A", "x"},
        {"[KTA]", "KTA", "A", "x"},
    };
    for (const Case& c : cases) {
        ini(c.file);
        EXPECT_EQ(get(c.section, c.key), c.expected) << c.file;
        // A default returned for an absent key in an existing file still reports its length ("x"
        // gives 1). The missing-file check in the next test shows that no file at all returns 0
        // instead.
        EXPECT_EQ(lastLength_, static_cast<int>(std::string(c.expected).size())) << c.file;
    }
}

// A buffer of 4 holds 3 characters plus the terminator: the value 123456 becomes "123" and the
// call returns 3, the count actually copied.
TEST_F(Profile, MissingFileAndNarrowBuffers) {
    EXPECT_EQ(get("KTA", "A"), "x");
    EXPECT_EQ(lastLength_, 0);  // the default stays, but nothing was read

    ini("[KTA]\nA=123456\n");
    char out[4];
    EXPECT_EQ(GetPrivateProfileString("KTA", "A", "default", out, sizeof out, path_.c_str()), 3);
    EXPECT_STREQ(out, "123");
}

// Section names of 253 characters are found and 254 are not. Writes with a 254-character section
// or a 255-character key are refused with 0.
TEST_F(Profile, OverlongNamesAreNotFound) {
    const std::string longSection(254, 's'), okSection(253, 's');
    ini("[" + longSection + "]\nA=1\n[" + okSection + "]\nA=2\n");
    EXPECT_EQ(get(longSection.c_str(), "A"), "x");
    EXPECT_EQ(get(okSection.c_str(), "A"), "2");
    EXPECT_EQ(WritePrivateProfileString(longSection.c_str(), "A", "1", path_.c_str()), 0);
    EXPECT_EQ(WritePrivateProfileString("S", std::string(255, 'k').c_str(), "1", path_.c_str()), 0);
}

// Values are parsed as integers with base 0: 0x10 gives 16, 010 gives octal 8, and -7 stays
// negative. Text with no digits, such as abc, gives 0 and not the default. An empty value, an
// absent key and a missing file give the default 5.
TEST_F(Profile, IntegersUseBaseZero) {
    ini("[KTA]\nH=0x10\nO=010\nT=abc\nN=-7\nE=\n");
    const std::string p = path_;
    EXPECT_EQ(GetPrivateProfileInt("KTA", "H", 5, p.c_str()), 16);
    EXPECT_EQ(GetPrivateProfileInt("KTA", "O", 5, p.c_str()), 8);
    EXPECT_EQ(GetPrivateProfileInt("KTA", "T", 5, p.c_str()), 0);
    EXPECT_EQ(GetPrivateProfileInt("KTA", "N", 5, p.c_str()), -7);
    EXPECT_EQ(GetPrivateProfileInt("KTA", "E", 5, p.c_str()), 5);
    EXPECT_EQ(GetPrivateProfileInt("KTA", "Missing", 5, p.c_str()), 5);
    EXPECT_EQ(GetPrivateProfileInt("KTA", "H", 5, dir_.sub("none.ini").c_str()), 5);
}

TEST_F(Profile, WritesInPlace) {
    struct Case {
        const char* before;
        const char* key;
        const char* value;
        const char* after;
    };
    const Case cases[] = {
        // replaced line keeps its own line end
        {"[KTA]\r\nA=1\r\nB=5\r\n", "A", "2", "[KTA]\r\nA=2\r\nB=5\r\n"},
        {"[KTA]\nA=a much longer value\nB=5\n", "A", "s", "[KTA]\nA=s\nB=5\n"},
        {"[KTA]\nA=1", "A", "22", "[KTA]\nA=22"},
        // a new key goes directly before the next section
        {"[KTA]\nA=1\n[Two]\nA=9\n", "Z", "3", "[KTA]\nA=1\nZ=3\n[Two]\nA=9\n"},
        {"[KTA]\nA=1", "Z", "3", "[KTA]\nA=1\nZ=3\n"},
        {"[KTA]\nA=1\n", "Z", "3", "[KTA]\nA=1\nZ=3\n"},
        // a new section is appended
        {"", "A", "1", "[KTA]\nA=1\n"},
        {"[Two]\nA=9", "A", "1", "[Two]\nA=9\n[KTA]\nA=1\n"},
        {"[Two]\nA=9\n", "A", "1", "[Two]\nA=9\n[KTA]\nA=1\n"},
        // a header on the last line without a line feed still is the section
        {"[KTA]", "A", "1", "[KTA]\nA=1\n"},
    };
    for (const Case& c : cases) {
        ini(c.before);
        EXPECT_EQ(WritePrivateProfileString("KTA", c.key, c.value, path_.c_str()), 1) << c.before;
        EXPECT_EQ(content(), c.after) << c.before;
        // Only the CRLF case leaves a carriage return after the new value, because the replaced
        // line keeps its own line end and the reader keeps the carriage return.
        const std::string lineEnd = std::strchr(c.before, '\r') ? "\r" : "";
        EXPECT_EQ(get("KTA", c.key), c.value + lineEnd) << c.before;
    }
}

// A missing file is created with a [KTA] header. A null section, key or value returns 0 without
// creating the file. A path inside a missing directory also returns 0.
TEST_F(Profile, WriteCreatesAMissingFileAndRejectsBadArguments) {
    EXPECT_EQ(WritePrivateProfileString("KTA", "AgentLogPath", "/x/y.log", path_.c_str()), 1);
    EXPECT_EQ(content(), "[KTA]\nAgentLogPath=/x/y.log\n");
    EXPECT_EQ(WritePrivateProfileString("KTA", "MsgTblPath", "/m", path_.c_str()), 1);
    EXPECT_EQ(get("KTA", "AgentLogPath"), "/x/y.log");
    EXPECT_EQ(get("KTA", "MsgTblPath"), "/m");

    const std::string missing = dir_.sub("absent.ini");
    EXPECT_EQ(WritePrivateProfileString(nullptr, "A", "1", missing.c_str()), 0);
    EXPECT_EQ(WritePrivateProfileString("KTA", nullptr, "1", missing.c_str()), 0);
    EXPECT_EQ(WritePrivateProfileString("KTA", "A", nullptr, missing.c_str()), 0);
    EXPECT_EQ(testsupport::readFile(missing), "");
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    EXPECT_EQ(WritePrivateProfileString("KTA", "A", "1", dir_.sub("no/such/dir.ini").c_str()), 0);
}

// Reads stop at a NUL byte, and so does a write: what it writes can be read back, and the bytes
// after the NUL stay as they were.
TEST_F(Profile, TextAfterANulByteIsInvisibleToReadsAndWrites) {
    // A NUL followed by a second section. Because reads and writes stop at the NUL, this [Two] is
    // never seen. A write to "Two" therefore adds a new section before the NUL, and every expected
    // file ends with these bytes unchanged.
    const std::string hidden = std::string(1, '\0') + "[Two]\nB=2\n";
    const struct {
        const char* before;
        const char* section;
        const char* after;
    } cases[] = {
        {"[KTA]\nA=1\n", "KTA", "[KTA]\nA=1\nC=3\n"},
        {"[KTA]\nA=1\n", "Two", "[KTA]\nA=1\n[Two]\nC=3\n"},
        {"[KTA]\nA=1", "New", "[KTA]\nA=1\n[New]\nC=3\n"},
        {"[KTA]\nC=1\n", "KTA", "[KTA]\nC=3\n"},
        {"", "KTA", "[KTA]\nC=3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " / " + c.section);
        // The const char* plus std::string yields a std::string, so the embedded NUL and the text
        // after it reach the file.
        ini(c.before + hidden);
        EXPECT_EQ(WritePrivateProfileString(c.section, "C", "3", path_.c_str()), 1);
        EXPECT_EQ(content(), c.after + hidden);
        EXPECT_EQ(get(c.section, "C"), "3");
    }
}

TEST_F(Profile, FailedWriteIsReported) {
    // The test is skipped on systems without /dev/full, where no write can be forced to fail this
    // way.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // Every write to /dev/full fails with ENOSPC.
    EXPECT_EQ(WritePrivateProfileString("KTA", "A", "1", "/dev/full"), 0);
}

// filelength gives the size of an open descriptor: 1234 for a file of 1234 bytes. It gives -1 once
// the descriptor is closed, and -1 for -1 itself.
TEST(FileLength, OpenAndClosedDescriptors) {
    testsupport::TempDir dir("kta-filelength");
    const std::string p = dir.sub("f");
    testsupport::writeFile(p, std::string(1234, 'a'));
    const int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(filelength(fd), 1234);
    close(fd);
    EXPECT_EQ(filelength(fd), -1);
    EXPECT_EQ(filelength(-1), -1);
}

}  // namespace
