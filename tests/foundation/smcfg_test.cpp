/*
 * Tests SmCfg, the settings document stored as an AES-enciphered XML file whose passphrase and
 * salt come from the SettingsKey file in the same directory. Each test runs in a fresh temporary
 * root with Xerces set up. Helpers decipher the file to plain text, write enciphered text
 * directly, backdate files and read inodes and modes, so tests can tell whether a save really
 * replaced the file. A load that fails leaves the object without a document, and every later save
 * on it is refused, keeping the file's bytes. Later tests cover the process-wide kept copy of the
 * last file read, and readers and writers running in threads and in a second process.
 */
#include "foundation/smcfg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <xercesc/dom/DOM.hpp>

#include "foundation/ciphers.h"
#include "foundation/filestamp.h"
#include "foundation/hostinfo.h"
#include "foundation/settingskey.h"
#include "foundation/xmlplatform.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"
#include "tools/benchsupport/privatemount.h"

namespace {

// The nine keys every new or loaded document holds, in the order a default file lists them.
const char* const kNineKeys[] = {"softwareRepository", "srLoginAccountName", "srLoginPassword",
                                 "referenceBundlekit", "versionsMatchSP",    "mandatorySP",
                                 "ktLogAgingDays",     "ktLogPageSize",      "usernamepassword"};

// Files count as settled at once while it lives, so that fresh files are kept.
struct SettleMargin {
    // A margin of zero lets every file count as settled at once, so even a file written a moment
    // ago is served from the kept copy.
    SettleMargin() { setFileSettleMarginForTests(std::chrono::milliseconds(0)); }
    ~SettleMargin() { setFileSettleMarginForTests(std::chrono::milliseconds(-1)); }
};

class SmCfgTest : public testsupport::TempRootTest {
protected:
    // A member, so Xerces is set up before any SmCfg in the test body and stays set up until the
    // fixture is destroyed.
    Xml::XercesScope xerces;

    static std::string confPath() { return SmCfg::getFilePath(); }

    static SettingsKey loadKey() {
        SettingsKey key;
        std::string error;
        EXPECT_TRUE(key.load(&error)) << error;
        return key;
    }

    // The settings file deciphered, with its length (a NUL inside counts).
    static std::string plainText() {
        // n counts every deciphered byte, so a NUL that a save appends shows up in the returned
        // string.
        SettingsKey key = loadKey();
        AesCrypt aes(key.passPhrase(), key.salt());
        std::size_t n = 0;
        BufSmartPtr_t<char> p = aes.DecryptFromFile(confPath().c_str(), &n);
        return std::string(p.get(), n);
    }

    // Writes a settings file in the current form from a plain text.
    static void writePlain(const std::string& text) {
        SettingsKey key = loadKey();
        // Makes the etc directory first, because a test may call this before any SmCfg has created
        // it. The text is enciphered exactly as given, with no NUL appended.
        std::filesystem::create_directories(std::filesystem::path(confPath()).parent_path());
        AesCrypt aes(key.passPhrase(), key.salt());
        aes.EncryptToFile(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          confPath().c_str());
    }

    static ino_t inode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Gives a file a modification time of its own, well in the past.
    static void backdate(const std::string& path, int secondsAgo) {
        // Access and modification time are both set to the same whole second.
        const timespec t = {std::time(nullptr) - secondsAgo, 0};
        const timespec times[2] = {t, t};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    static mode_t mode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }
};

// A first object in an empty root creates the key file and a default settings file, each with mode
// 0600 and both in one directory. The document holds all nine keys with empty values and no error.
TEST_F(SmCfgTest, MissingFileGetsDefaultFileAndKeyFile) {
    ASSERT_FALSE(std::filesystem::exists(confPath()));
    {
        SmCfg cfg(nullptr);
        ASSERT_NE(cfg.getDocument(), nullptr) << cfg.getLastError();
        EXPECT_EQ(cfg.getLastError(), "");
        EXPECT_FALSE(cfg.isReadOnly());
        ASSERT_EQ(cfg.getSettings().size(), 9u);
        for (const char* k : kNineKeys) {
            ASSERT_NE(cfg.getSettings().find(k), nullptr) << k;
            EXPECT_EQ(cfg.getValue(k), "") << k;
        }
    }
    EXPECT_EQ(mode(confPath()), 0600u);
    EXPECT_EQ(mode(SettingsKey::filePath()), 0600u);
    EXPECT_EQ(std::filesystem::path(SettingsKey::filePath()).parent_path(),
              std::filesystem::path(confPath()).parent_path());

    const std::string plain = plainText();
    // The default file's exact layout: an XML declaration, a lastUpdate stamp in date and time
    // form, and the nine value elements inside settings in this order, with these runs of spaces
    // between them.
    std::regex form(
        "<\\?xml version=\"1\\.0\" encoding=\"UTF-8\"\\?><swmgrConfig version=\"1\\.0\"> "
        "<lastUpdate utcDateTime=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\"/> <settings>  "
        "<value key=\"softwareRepository\" />  <value key=\"srLoginAccountName\" />  "
        "<value key=\"srLoginPassword\" />  <value key=\"referenceBundlekit\" />  "
        "<value key=\"versionsMatchSP\" />  <value key=\"mandatorySP\" />  "
        "<value key=\"ktLogAgingDays\" />  <value key=\"ktLogPageSize\" />  "
        "<value key=\"usernamepassword\" /> </settings></swmgrConfig>");
    EXPECT_TRUE(std::regex_match(plain, form)) << plain;

    // Nothing changed: neither destroying nor saving rewrites the file.
    const ino_t before = inode(confPath());
    SmCfg again(nullptr);
    EXPECT_TRUE(again.save());
    EXPECT_EQ(inode(confPath()), before);
}

TEST_F(SmCfgTest, KeyFileIsKeptRandomAndNeverReplacedWhenDamaged) {
    { SmCfg cfg(nullptr); }
    const std::string keyText = testsupport::readFile(SettingsKey::filePath());
    EXPECT_TRUE(
        std::regex_match(keyText, std::regex("passphrase=[A-Za-z0-9]{8}\nsalt=[0-9A-F]{16}\n")))
        << keyText;
    {
        SmCfg cfg(nullptr);
        EXPECT_EQ(cfg.getLastError(), "");
    }
    EXPECT_EQ(testsupport::readFile(SettingsKey::filePath()), keyText);

    // Another installation gets another key.
    {
        // A second TempRoot moves the root for its lifetime, so loadKey here creates a separate
        // key file.
        testsupport::TempRoot other;
        SettingsKey k2 = loadKey();
        EXPECT_EQ(keyText.find(std::string("passphrase=") + k2.passPhrase()), std::string::npos);
    }

    // A key file that fails the format rules makes the object have no document, name ktagent.key
    // in its error and refuse to save. The damaged key file is kept as written, not replaced with
    // a new one.
    const std::string damaged = "passphrase=short\nsalt=00\n";
    ASSERT_TRUE(testsupport::writeFile(SettingsKey::filePath(), damaged));
    SmCfg cfg(nullptr);
    EXPECT_EQ(cfg.getDocument(), nullptr);
    EXPECT_NE(cfg.getLastError().find("ktagent.key"), std::string::npos) << cfg.getLastError();
    EXPECT_FALSE(cfg.save());
    EXPECT_EQ(testsupport::readFile(SettingsKey::filePath()), damaged);
}

TEST_F(SmCfgTest, SetValueKeysAndRepositoryBrackets) {
    struct Case {
        const char* key;
        const char* value;
        const char* storedKey;
        const char* stored;
    } cases[] = {
        {"softwarerepository", "fe80::1", "softwareRepository", "[fe80::1]"},
        {"softwareRepository", "[fe80::1]", "softwareRepository", "[fe80::1]"},
        {"SOFTWAREREPOSITORY", "repohost", "softwareRepository", "repohost"},
        {"softwareRepository", "repohost:7443", "softwareRepository", "[repohost:7443]"},
        {"SRLOGINACCOUNTNAME", "admin:x", "srLoginAccountName", "admin:x"},
        {"ktlogpagesize", "25", "ktLogPageSize", "25"},
    };
    // Keys match without regard to case when setting and are stored under their canonical
    // spelling. A repository value containing a colon is wrapped in brackets unless it already is,
    // while other keys keep colons as given.
    SmCfg cfg(nullptr);
    for (const Case& c : cases) {
        cfg.setValue(c.key, c.value);
        EXPECT_EQ(cfg.getValue(c.storedKey).str(), c.stored) << c.key << " " << c.value;
    }
    cfg.setValue("srLoginPassword", "secret");
    // getValue does not fold case, so the upper-case spelling finds nothing and returns empty.
    EXPECT_EQ(cfg.getValue("SRLOGINPASSWORD"), "");  // lookups are exact
    // setValue with a key outside the document adds nothing; the count stays at nine.
    cfg.setValue("noSuchKey", "x");
    EXPECT_EQ(cfg.getSettings().find("noSuchKey"), nullptr);
    EXPECT_EQ(cfg.getSettings().size(), 9u);
}

TEST_F(SmCfgTest, UnknownKeyStillRewritesWithFreshStamp) {
    writePlain(
        "<swmgrConfig version=\"1.0\"><lastUpdate utcDateTime=\"2001-00-01 00:00:00\"/>"
        "<settings><value key=\"ktLogAgingDays\">90</value></settings></swmgrConfig>");
    SmCfg cfg(nullptr);
    ASSERT_EQ(cfg.getLastError(), "");
    // An unknown key changes no value. The save still rewrites the file with a new lastUpdate
    // stamp, and the unknown key is not written.
    cfg.setValue("unknown", "x");
    ASSERT_TRUE(cfg.save());
    const std::string plain = plainText();
    EXPECT_EQ(plain.find("2001-00-01"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("unknown"), std::string::npos);
    EXPECT_NE(plain.find("<value key=\"ktLogAgingDays\">90</value>"), std::string::npos);
}

TEST_F(SmCfgTest, SaveAndReloadKeepsEveryValue) {
    // Markup characters and multibyte text must survive escaping on save and parsing on load byte
    // for byte.
    const std::string odd = "a&b<c>\"d' \xC3\xA9\xE2\x82\xAC";  // markup, é and €
    {
        SmCfg cfg(nullptr);
        cfg.setValue("softwareRepository", "repo.example:7443");
        cfg.setValue("srLoginPassword", odd);
        SmCfg::Settings s = cfg.getSettings();
        // Keys beyond the nine can come only through setSettings; this one is kept across the
        // save, making ten keys on reload.
        s.set("extraKey", "kept");
        ASSERT_TRUE(cfg.setSettings(s));
        ASSERT_TRUE(cfg.save());
        EXPECT_EQ(mode(confPath()), 0600u);
    }
    const std::string plain = plainText();
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.back(), '\0');
    EXPECT_EQ(plain.find('\0'), plain.size() - 1);  // exactly one NUL, at the end
    EXPECT_NE(plain.find("</settings></swmgrConfig>"), std::string::npos);  // settings is last

    SmCfg back(nullptr);
    ASSERT_EQ(back.getLastError(), "");
    EXPECT_EQ(back.getValue("softwareRepository"), "[repo.example:7443]");
    EXPECT_EQ(back.getValue("srLoginPassword").str(), odd);
    EXPECT_EQ(back.getValue("extraKey"), "kept");
    EXPECT_EQ(back.getSettings().size(), 10u);
}

// U+1F600 needs two 16-bit units. The file must hold its four-byte UTF-8 form, and reading it back
// gives those two units as wide characters.
TEST_F(SmCfgTest, CharacterBeyondSixteenBitsIsNotCut) {
    // A wide text of our own may hold U+1F600; the file must not get U+F600 in its place.
    {
        SmCfg cfg(nullptr);
        cfg.setValue("srLoginAccountName", uString(std::wstring(1, static_cast<wchar_t>(0x1F600))));
        ASSERT_TRUE(cfg.save());
    }
    EXPECT_NE(plainText().find("\xF0\x9F\x98\x80"), std::string::npos);
    SmCfg back(nullptr);
    const std::wstring want = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(back.getValue("srLoginAccountName").wstr(), want);
}

TEST_F(SmCfgTest, LoadOddDocuments) {
    // Three line feeds from hand editing, a duplicate key, a value outside <settings>, a key
    // missing from the file.
    writePlain(
        "<swmgrConfig version=\"1.0\">\n\n\n<lastUpdate utcDateTime=\"x\"/>"
        "<value key=\"mandatorySP\">outside</value>"
        "<settings><value key=\"ktLogPageSize\">10</value><value key=\"ktLogPageSize\">20</value>"
        "</settings></swmgrConfig>");
    // On load, the last duplicate wins, a value outside settings is still read, and the missing
    // keys are added as empty. The save leaves no two line feeds in a row, keeps one
    // ktLogPageSize, and writes the stray value inside settings.
    SmCfg cfg(nullptr);
    ASSERT_EQ(cfg.getLastError(), "");
    EXPECT_EQ(cfg.getValue("ktLogPageSize"), "20");
    EXPECT_EQ(cfg.getValue("mandatorySP"), "outside");
    EXPECT_EQ(cfg.getValue("usernamepassword"), "");
    EXPECT_EQ(cfg.getSettings().size(), 9u);
    cfg.setValue("versionsMatchSP", "");
    ASSERT_TRUE(cfg.save());

    const std::string plain = plainText();
    EXPECT_EQ(plain.find("\n\n"), std::string::npos);
    EXPECT_NE(plain.find("\n"), std::string::npos);
    std::smatch m;
    std::string rest = plain;
    int count = 0;
    while (std::regex_search(rest, m, std::regex("key=\"ktLogPageSize\""))) {
        ++count;
        rest = m.suffix();
    }
    EXPECT_EQ(count, 1);
    const auto settingsAt = plain.find("<settings>");
    EXPECT_GT(plain.find("<value key=\"mandatorySP\">outside</value>", settingsAt), settingsAt);
}

TEST_F(SmCfgTest, LegacyFileIsReadOnRequestAndRewritten) {
    const std::string text =
        "<swmgrConfig version=\"1.0\"><lastUpdate utcDateTime=\"x\"/><settings>"
        "<value key=\"srLoginAccountName\">olduser</value></settings></swmgrConfig>";
    {
        // Builds a file enciphered with DES keyed by the passphrase, the form the legacy flag
        // reads.
        SettingsKey key = loadKey();
        std::filesystem::create_directories(std::filesystem::path(confPath()).parent_path());
        DesCrypt des;
        des.SetKey(reinterpret_cast<const unsigned char*>(key.passPhrase()));
        des.EncryptToFile(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          confPath().c_str());
    }
    const std::string desBytes = testsupport::readFile(confPath());
    {
        // The normal AES load fails with the cipher's padding error, and a failed load never
        // saves, so the DES bytes stay unchanged.
        SmCfg plain(nullptr);
        EXPECT_EQ(plain.getDocument(), nullptr);
        EXPECT_EQ(plain.getLastError(), "ERROR in EVP_DecryptFinal_ex!");
        EXPECT_FALSE(plain.save());
        EXPECT_EQ(testsupport::readFile(confPath()), desBytes);
    }
    {
        // The second argument true selects the legacy reading. Its save rewrites the file even
        // with no change, after which a normal object reads the value.
        SmCfg legacy("/some/dir", true);
        ASSERT_EQ(legacy.getLastError(), "");
        EXPECT_EQ(legacy.getValue("srLoginAccountName"), "olduser");
        ASSERT_TRUE(legacy.save());  // no change, still rewritten
    }
    SmCfg current(nullptr);
    ASSERT_EQ(current.getLastError(), "");
    EXPECT_EQ(current.getValue("srLoginAccountName"), "olduser");
}

TEST_F(SmCfgTest, EncryptAndDecryptValues) {
    SmCfg cfg(nullptr);
    struct Case {
        const char* value;
        std::size_t hexDigits;
    } cases[] = {{"", 16}, {"1234567", 16}, {"12345678", 32}, {"p\xC3\xA4sswort!", 32}};
    for (const Case& c : cases) {
        cfg.setValue("srLoginPassword", c.value);
        ASSERT_TRUE(cfg.encryptValue("srLoginPassword"));
        const std::string hex = cfg.getValue("srLoginPassword").str();
        EXPECT_EQ(hex.size(), c.hexDigits) << c.value;
        EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9A-F]*"))) << hex;
        ASSERT_TRUE(cfg.decryptValue("srLoginPassword"));
        EXPECT_EQ(cfg.getValue("srLoginPassword").str(), c.value);
    }
    // A key that is not in the document makes both calls return false.
    EXPECT_FALSE(cfg.encryptValue("missing"));
    EXPECT_FALSE(cfg.decryptValue("missing"));

    // The last of the 16 characters is not a hex digit, so decryptValue throws DesCryptException,
    // and the stored value stays as it was.
    cfg.setValue("srLoginPassword", "0123456789ABCDEX");
    try {
        cfg.decryptValue("srLoginPassword");
        ADD_FAILURE() << "no exception";
    } catch (const DesCryptException& e) {
        EXPECT_STREQ(e.what(), "Input text contains a non-hexadecimal character!");
    }
    EXPECT_EQ(cfg.getValue("srLoginPassword"), "0123456789ABCDEX");
}

TEST_F(SmCfgTest, FailedLoadNeverSaves) {
    struct Case {
        const char* name;
        std::string fileBytes;  // raw file content
        bool encipher;
    } cases[] = {
        // Not a whole number of cipher blocks: no key can read it (whole blocks of noise read as
        // padded text once in some 256 keys).
        {"damaged", std::string(47, '\x5a'), false},
        {"empty", "", false},
        {"not xml", "<swmgrConfig><settings>", true},
    };
    // Raw bytes are written unenciphered so they fail in the cipher with the padding error. The
    // "not xml" case deciphers but does not parse, so its error text is only checked for being
    // non-empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.encipher) {
            writePlain(c.fileBytes);
        } else {
            ASSERT_TRUE(testsupport::writeFile(confPath(), c.fileBytes));
        }
        const std::string before = testsupport::readFile(confPath());
        SmCfg cfg(nullptr);
        EXPECT_EQ(cfg.getDocument(), nullptr);
        EXPECT_NE(cfg.getLastError(), "");
        if (!c.encipher) {
            EXPECT_EQ(cfg.getLastError(), "ERROR in EVP_DecryptFinal_ex!");
        }
        EXPECT_EQ(cfg.getValue("softwareRepository"), "");
        // Even after a setValue, an object without a document refuses to save, and the file keeps
        // its bytes.
        cfg.setValue("softwareRepository", "host");
        EXPECT_FALSE(cfg.save());
        EXPECT_NE(cfg.getLastError(), "");
        EXPECT_EQ(testsupport::readFile(confPath()), before);
    }
}

// A save cut short by a file size limit (as on a full disk) fails and leaves the old file.
TEST_F(SmCfgTest, ShortWriteKeepsOldSettings) {
    {
        SmCfg cfg(nullptr);
        cfg.setValue("srLoginAccountName", "keepme");
        ASSERT_TRUE(cfg.save());
    }
    const std::string before = testsupport::readFile(confPath());
    SmCfg cfg(nullptr);
    // 16384 bytes make the new file larger than the 8192-byte limit set below, so the write is cut
    // short.
    cfg.setValue("referenceBundlekit", std::string(16384, 'b'));

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored while the limit holds, so going past it makes the write fail instead of
    // ending the test process.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = cfg.save();
    // The limit and handler are restored straight after the save, before any assertion runs, so
    // later steps write normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(cfg.getLastError(), "Could not write output file in AesCrypt::EncryptToFile!");
    EXPECT_EQ(testsupport::readFile(confPath()), before);
    SmCfg back(nullptr);
    EXPECT_EQ(back.getValue("srLoginAccountName"), "keepme");
    // Once there is room again the same object saves.
    EXPECT_TRUE(cfg.save());
}

// The same on a real, tiny file system that runs full (needs root or user namespaces).
TEST_F(SmCfgTest, FullFileSystemKeepsOldSettings) {
    const std::string etc = std::filesystem::path(confPath()).parent_path().string();
    std::filesystem::create_directories(etc);
    // A 64 KiB tmpfs over the etc directory for the test's lifetime. The test is skipped where
    // mounting is not allowed.
    bench::PrivateTmpfs disk(etc, 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

    {
        SmCfg cfg(nullptr);
        cfg.setValue("srLoginAccountName", "keepme");
        ASSERT_TRUE(cfg.save()) << cfg.getLastError();
    }
    const std::string before = testsupport::readFile(confPath());
    const std::string filler = etc + "/filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        std::string block(4096, 'f');
        // Writes 4096-byte blocks until a write or flush fails, leaving the tmpfs full before the
        // next save.
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    SmCfg cfg(nullptr);
    cfg.setValue("referenceBundlekit", std::string(16384, 'b'));
    EXPECT_FALSE(cfg.save());
    EXPECT_NE(cfg.getLastError(), "");
    EXPECT_EQ(testsupport::readFile(confPath()), before);
    // No file whose name starts with ktagent.conf. may remain: the failed save must not leave its
    // temporary behind.
    for (const auto& entry : std::filesystem::directory_iterator(etc))
        EXPECT_EQ(entry.path().filename().string().rfind("ktagent.conf.", 0), std::string::npos);
    SmCfg back(nullptr);
    EXPECT_EQ(back.getValue("srLoginAccountName"), "keepme");

    // With the filler gone there is room again, and the object whose save failed saves.
    std::filesystem::remove(filler);
    EXPECT_TRUE(cfg.save()) << cfg.getLastError();
}

// Readers in several threads never see a half-written file while others save.
// A save killed half way leaves its temporary beside the settings. Loading and saving remove
// such files once they are older than any save takes, and leave every other file alone.
TEST_F(SmCfgTest, StaleTemporariesAreRemoved) {
    { SmCfg cfg(nullptr); }
    const std::string conf = confPath();
    // Writes a one-byte file. When stale, the file is backdated an hour, older than any save
    // takes.
    auto plant = [](const std::string& file, bool stale) {
        std::ofstream(file) << "x";
        if (!stale) return;
        const timespec old = {std::time(nullptr) - 3600, 0};
        const timespec times[2] = {old, old};
        utimensat(AT_FDCWD, file.c_str(), times, 0);
    };
    auto exists = [](const std::string& file) { return access(file.c_str(), F_OK) == 0; };
    // Only the exact temporary name counts: the settings path, .DTXTempFile and six letters or
    // digits, and only once stale. A fresh one may be another process's save in progress. Names
    // with an extra character, a hyphen, another prefix or another suffix are kept.
    const struct {
        std::string name;
        bool stale;
        bool removed;
    } files[] = {
        {conf + ".DTXTempFileAb12Z9", true, true},
        {conf + ".DTXTempFileCd34Y8", false, false},  // a save of another process, in progress
        {conf + ".bak", true, false},
        {conf + ".backup", true, false},  // six letters, as mkstemp's, but not the save's name
        {conf + ".DTXTempFileAb12Z9x", true, false},
        {conf + "x.DTXTempFileAb12Z9", true, false},
        {conf + ".DTXTempFileAb-2Z9", true, false},
    };
    for (const auto& f : files) plant(f.name, f.stale);
    // Loading alone removes the stale temporary.
    SmCfg cfg(nullptr);
    for (const auto& f : files) EXPECT_EQ(exists(f.name), !f.removed) << f.name;

    // Planted after the load, so only the save can remove it.
    plant(conf + ".DTXTempFileEf56X7", true);
    cfg.setValue("mandatorySP", "1");
    ASSERT_TRUE(cfg.save()) << cfg.getLastError();
    EXPECT_FALSE(exists(conf + ".DTXTempFileEf56X7"));
    EXPECT_EQ(SmCfg(nullptr).getValue("mandatorySP").str(), "1");
}

// The process keeps the file it read last; every way the file or its key can change makes the
// next object read it again.
TEST_F(SmCfgTest, EveryChangeOfTheFilesIsSeenByTheNextObject) {
    auto doc = [](const std::string& pageSize) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><swmgrConfig version=\"1.0\">"
               "<lastUpdate utcDateTime=\"2024-00-01 00:00:00\"/><settings>"
               "<value key=\"ktLogPageSize\">" +
               pageSize + "</value></settings></swmgrConfig>";
    };
    // Each call builds a new object, so it shows what the next object gets, from the file or from
    // the kept copy.
    auto pageSize = [] { return SmCfg(nullptr).getValue("ktLogPageSize").str(); };
    const SettleMargin noMargin;
    // Each backdate uses a smaller age, so every change gets its own modification time, one second
    // later than the last, whatever the clock's resolution. The key file stays older than the
    // settings file.
    int age = 1000;
    writePlain(doc("10"));
    backdate(SettingsKey::filePath(), age);
    backdate(confPath(), --age);
    EXPECT_EQ(pageSize(), "10");
    EXPECT_EQ(pageSize(), "10");  // from the kept copy

    {  // saved by this process
        SmCfg cfg(nullptr);
        cfg.setValue("ktLogPageSize", "11");
        ASSERT_TRUE(cfg.save()) << cfg.getLastError();
    }
    backdate(confPath(), --age);
    EXPECT_EQ(pageSize(), "11");

    writePlain(doc("12"));  // replaced by another writer
    backdate(confPath(), --age);
    EXPECT_EQ(pageSize(), "12");

    {  // rewritten in place with a cipher text of the same size
        // Same size and same inode: only the content and the backdated time differ, so the change
        // must be found from the time stamp, not from size or inode.
        const std::string conf = confPath();
        const ino_t before = inode(conf);
        const auto size = std::filesystem::file_size(conf);
        const std::string other = conf + ".other";
        SettingsKey key = loadKey();
        const std::string text = doc("13");
        AesCrypt(key.passPhrase(), key.salt())
            .EncryptToFile(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           other.c_str());
        std::ifstream in(other, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::filesystem::remove(other);
        // Both documents have texts of equal length, so their ciphertexts match in size, which
        // this case relies on.
        ASSERT_EQ(bytes.size(), size);
        std::ofstream(conf, std::ios::binary | std::ios::trunc) << bytes;
        ASSERT_EQ(inode(conf), before);
        backdate(conf, --age);
    }
    EXPECT_EQ(pageSize(), "13");

    {  // another key file: the kept values must not outlive the key they were read with
        // A new key file must not let the kept values be served. Reading the old file with the new
        // key fails, so the value is empty.
        std::ofstream(SettingsKey::filePath(), std::ios::trunc)
            << "passphrase=Zz9Yy8Xx\nsalt=0011223344556677\n";
        backdate(SettingsKey::filePath(), --age);
        SmCfg cfg(nullptr);
        EXPECT_EQ(cfg.getValue("ktLogPageSize").str(), "");
        EXPECT_NE(cfg.getLastError(), "");  // almost always the cipher's padding error
    }
}

// An object made from the kept copy has the document a load gives: the keys the file lacked
// added, and nothing to save until a value changes.
TEST_F(SmCfgTest, TheKeptCopyGivesTheDocumentOfALoad) {
    const SettleMargin noMargin;
    writePlain(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><swmgrConfig version=\"1.0\">"
        "<lastUpdate utcDateTime=\"2024-00-01 00:00:00\"/><settings>"
        "<value key=\"srLoginAccountName\">admin</value></settings></swmgrConfig>");
    // Lists the key attribute of every value element, or nothing when the object has no document.
    auto keysOf = [](SmCfg& cfg) {
        std::vector<std::string> keys;
        xercesc::DOMDocument* document = cfg.getDocument();
        if (!document) return keys;
        xercesc::DOMNodeList* values = document->getElementsByTagName(u"value");
        for (XMLSize_t i = 0; i < values->getLength(); ++i)
            keys.push_back(
                uString(static_cast<xercesc::DOMElement*>(values->item(i))->getAttribute(u"key"))
                    .str());
        return keys;
    };
    SmCfg first(nullptr);
    const ino_t before = inode(confPath());
    // first loads the file and adds the eight missing keys without writing. second must get the
    // same nine keys from the kept copy.
    SmCfg second(nullptr);  // from the kept copy
    EXPECT_EQ(keysOf(second), keysOf(first));
    EXPECT_EQ(keysOf(second).size(), 9u);
    EXPECT_EQ(second.getValue("srLoginAccountName").str(), "admin");
    EXPECT_TRUE(second.save());
    EXPECT_EQ(inode(confPath()), before);  // nothing changed, nothing written

    // The first real change makes the copy-based object write, and a fresh object then sees both
    // the new value and the one from the file.
    second.setValue("mandatorySP", "yes");
    ASSERT_TRUE(second.save()) << second.getLastError();
    SmCfg third(nullptr);
    EXPECT_EQ(third.getValue("mandatorySP").str(), "yes");
    EXPECT_EQ(third.getValue("srLoginAccountName").str(), "admin");
}

// Objects made while another process saves see a whole file each time, never a failed load,
// and the last save once the other process is done.
TEST_F(SmCfgTest, ReadersMeetSavesOfAnotherProcess) {
    const SettleMargin noMargin;  // the kept copy serves readers between the saves
    { SmCfg init(nullptr); }
    constexpr int kSaves = 60;
    // Starts the settings_writer program from the build directory, which saves ktLogPageSize as 0,
    // 1, up to kSaves-1 in this root.
    const pid_t writer = OsUtil::startProcess(
        {testsupport::binaryDir() + "/tests/settings_writer", std::to_string(kSaves)});
    ASSERT_GT(writer, 0);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                SmCfg cfg(nullptr);
                const std::string value = cfg.getValue("ktLogPageSize").str();
                // A read counts as known when it is empty, from the initial file, or a plain
                // decimal in 0..kSaves-1. Anything else, or any load error, counts as a failure.
                const bool known =
                    value.empty() ||
                    (std::atoi(value.c_str()) >= 0 && std::atoi(value.c_str()) < kSaves &&
                     std::to_string(std::atoi(value.c_str())) == value);
                if (!cfg.getLastError().empty() || !known) ++failures;
                ++reads;
            }
        });
    }
    const int status = OsUtil::waitProcess(writer);
    // Readers stop only after the writer has exited, so they overlap every one of its saves.
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(failures.load(), 0) << "of " << reads.load() << " reads";
    backdate(confPath(), 500);  // a stamp no kept copy can have, whatever the clock's ticks
    // After the writer finishes, a fresh object must see its last save.
    EXPECT_EQ(SmCfg(nullptr).getValue("ktLogPageSize").str(), std::to_string(kSaves - 1));
}

// Four threads in one process, two of them saving 25 values each. Every object must load a
// document, and every save must succeed.
TEST_F(SmCfgTest, ConcurrentReadersAndWriters) {
    { SmCfg init(nullptr); }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                SmCfg cfg(nullptr);
                if (!cfg.getDocument()) ++failures;
                if (t % 2 == 0) {
                    cfg.setValue("ktLogPageSize", std::to_string(i));
                    if (!cfg.save()) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
