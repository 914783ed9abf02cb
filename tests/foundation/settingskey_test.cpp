/*
 * Tests SettingsKey, the passphrase and salt pair stored in ktagent.key under the test root. Each
 * test runs in a fresh temporary root, so the first load() in a test creates the file and later
 * loads read it back. The cases cover creation with owner-only permissions and random values,
 * hand-written files with CRLF lines and a comment, damaged files that are refused and left as
 * written, a configuration directory that cannot be made, and concurrent first loads that must
 * agree on one key.
 */
#include "foundation/settingskey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

class SettingsKeyTest : public testsupport::TempRootTest {};

// Upper-case hex of n bytes, the same form as the salt line in the key file, so a salt can be
// compared with the file text.
std::string hexOf(const unsigned char* p, std::size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0xF];
    }
    return s;
}

TEST_F(SettingsKeyTest, CreatedRootOnlyWithRandomValuesThenReused) {
    const std::string path = SettingsKey::filePath();
    EXPECT_EQ(path, root_.under("/opt/qv/ktagent/etc/ktagent.key"));
    ASSERT_FALSE(std::filesystem::exists(path));

    SettingsKey key;
    std::string error;
    ASSERT_TRUE(key.load(&error)) << error;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = testsupport::readFile(path);
    EXPECT_TRUE(
        std::regex_match(text, std::regex("passphrase=[A-Za-z0-9]{8}\nsalt=[0-9A-F]{16}\n")))
        << text;
    EXPECT_EQ(text, std::string("passphrase=") + key.passPhrase() +
                        "\nsalt=" + hexOf(key.salt(), SettingsKey::kSaltLength) + "\n");

    SettingsKey again;
    ASSERT_TRUE(again.load(&error)) << error;
    EXPECT_STREQ(again.passPhrase(), key.passPhrase());
    EXPECT_EQ(testsupport::readFile(path), text);

    // Another installation gets other values.
    testsupport::TempRoot other;
    SettingsKey third;
    ASSERT_TRUE(third.load(&error)) << error;
    EXPECT_STRNE(third.passPhrase(), key.passPhrase());
    // The salt line holds 16 hex digits, so 8 bytes cover the whole salt.
    EXPECT_NE(hexOf(third.salt(), 8), hexOf(key.salt(), 8));
}

TEST_F(SettingsKeyTest, HandWrittenFileIsRead) {
    ASSERT_TRUE(testsupport::writeFile(
        SettingsKey::filePath(), "# site key\r\nsalt=0011aabbCCDDeeff\r\npassphrase=a b~!@#$\r\n"));
    SettingsKey key;
    std::string error;
    ASSERT_TRUE(key.load(&error)) << error;
    EXPECT_STREQ(key.passPhrase(), "a b~!@#$");
    EXPECT_EQ(hexOf(key.salt(), 8), "0011AABBCCDDEEFF");
}

TEST_F(SettingsKeyTest, DamagedFileIsRefusedAndKept) {
    // Each text breaks one rule: a missing line, a passphrase of 7 or 9 characters where 8 are
    // needed, a salt of 14 digits or with non-hex digits, or a tab in the passphrase. A space is
    // accepted, as the hand-written case shows. Each load must fail, name the file in its error,
    // and leave the bytes as written.
    const char* cases[] = {
        "",
        "passphrase=abcdefgh\n",
        "salt=0011223344556677\n",
        "passphrase=abcdefg\nsalt=0011223344556677\n",
        "passphrase=abcdefghi\nsalt=0011223344556677\n",
        "passphrase=abcdefgh\nsalt=00112233445566\n",
        "passphrase=abcdefgh\nsalt=00112233445566zz\n",
        "passphrase=abc\tdefg\nsalt=0011223344556677\n",
    };
    for (const char* text : cases) {
        ASSERT_TRUE(testsupport::writeFile(SettingsKey::filePath(), text));
        SettingsKey key;
        std::string error;
        EXPECT_FALSE(key.load(&error)) << text;
        EXPECT_NE(error.find(SettingsKey::filePath()), std::string::npos) << error;
        EXPECT_EQ(testsupport::readFile(SettingsKey::filePath()), text);
    }
}

TEST_F(SettingsKeyTest, ConfigurationDirectoryThatCannotBeMadeIsAnError) {
    // A plain file where the etc directory belongs makes creating that directory fail.
    ASSERT_TRUE(testsupport::writeFile(root_.under("/opt/qv/ktagent/etc"), "a file in the way"));
    SettingsKey key;
    std::string error;
    EXPECT_FALSE(key.load(&error));
    EXPECT_NE(error, "");
}

// Loaders that race to create the file all end up with the same key.
TEST_F(SettingsKeyTest, ConcurrentCreationAgrees) {
    // Eight threads load in the same empty root. Whichever thread creates the file, the rest must
    // read that one, so every passphrase matches. A failed load stores a "failed: " string that
    // would not match or have length 8.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([i, &seen] {
            SettingsKey key;
            std::string error;
            seen[i] = key.load(&error) ? key.passPhrase() : "failed: " + error;
        });
    }
    for (auto& t : threads) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0].size(), 8u);
}

}  // namespace
