#include "foundation/settingskey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/paths.h"
#include "foundation/strutil.h"

namespace {

const char kKeyFileName[] = "ktagent.key";
const char kPassPhraseField[] = "passphrase=";
const char kSaltField[] = "salt=";
// Upper bound for a key file; anything larger is not one.
const std::size_t kMaxKeyFileSize = 4096;

const char kPassPhraseAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The key file's text for fresh random values; "" when no random bytes are to be had.
std::string randomKeyText() {
    const std::size_t alphabet = sizeof kPassPhraseAlphabet - 1;
    std::string pass;
    while (pass.size() < SettingsKey::kPassPhraseLength) {
        unsigned char b[16];
        if (RAND_bytes(b, sizeof b) != 1) return "";
        // Rejection keeps every character equally likely.
        for (unsigned char c : b) {
            if (c < 256 - 256 % alphabet && pass.size() < SettingsKey::kPassPhraseLength)
                pass += kPassPhraseAlphabet[c % alphabet];
        }
    }
    unsigned char salt[SettingsKey::kSaltLength];
    if (RAND_bytes(salt, sizeof salt) != 1) return "";
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = std::string(kPassPhraseField) + pass + "\n" + kSaltField;
    for (unsigned char c : salt) {
        text += kDigits[c >> 4];
        text += kDigits[c & 0xF];
    }
    text += "\n";
    OPENSSL_cleanse(&pass[0], pass.size());
    OPENSSL_cleanse(salt, sizeof salt);
    return text;
}

// Creates the key file unless it exists. The text is written and flushed under a unique name and
// then linked to the final name, so no process ever reads a half-written key file and, when two
// create it at once, both go on with the one that won.
bool createKeyFile(const std::string& path, std::string* error) {
    std::string text = randomKeyText();
    if (text.empty()) {
        *error = "No random data for the settings key file " + path;
        return false;
    }
    std::string tmp;
    int fd = OsUtil::createTempBeside(path, tmp);
    bool ok = fd >= 0;
    int err = errno;
    if (ok) {
        ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
             OsUtil::writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
        if (!ok) err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        // EEXIST: another process made the file first; its key is the one to use.
        if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            ok = false;
            err = errno;
        }
        ::unlink(tmp.c_str());
    }
    OPENSSL_cleanse(&text[0], text.size());
    if (!ok) *error = "Could not create the settings key file " + path + ": " + strerror(err);
    return ok;
}

}  // namespace

SettingsKey::SettingsKey() : passPhrase_(), salt_() {}

SettingsKey::~SettingsKey() {
    OPENSSL_cleanse(passPhrase_, sizeof passPhrase_);
    OPENSSL_cleanse(salt_, sizeof salt_);
}

std::string SettingsKey::filePath() { return OsUtil::getEtcDir().str() + kKeyFileName; }

bool SettingsKey::load(std::string* error) {
    std::string scratch;
    if (!error) error = &scratch;
    const std::string path = filePath();

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        OsUtil::createDirectory(OsUtil::getEtcDir());
        if (!createKeyFile(path, error)) return false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        *error = "Could not open the settings key file " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxKeyFileSize)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    OPENSSL_cleanse(buf, sizeof buf);
    bool ok = n == 0 && parse(text);
    OPENSSL_cleanse(&text[0], text.size());
    if (!ok) *error = "The settings key file " + path + " is damaged";
    return ok;
}

// Lines "passphrase=" + 8 printable ASCII characters and "salt=" + 16 hex digits, in any order.
bool SettingsKey::parse(const std::string& text) {
    bool havePass = false, haveSalt = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, sizeof kPassPhraseField - 1, kPassPhraseField) == 0) {
            std::string value = line.substr(sizeof kPassPhraseField - 1);
            if (value.size() != kPassPhraseLength) return false;
            for (char c : value)
                if (c < 0x20 || c > 0x7E) return false;
            std::memcpy(passPhrase_, value.data(), kPassPhraseLength);
            passPhrase_[kPassPhraseLength] = '\0';
            OPENSSL_cleanse(&value[0], value.size());
            havePass = true;
        } else if (line.compare(0, sizeof kSaltField - 1, kSaltField) == 0) {
            std::string value = line.substr(sizeof kSaltField - 1);
            if (value.size() != 2 * kSaltLength) return false;
            for (std::size_t i = 0; i < kSaltLength; ++i) {
                int hi = OsUtil::hexDigitValue(value[2 * i]),
                    lo = OsUtil::hexDigitValue(value[2 * i + 1]);
                if (hi < 0 || lo < 0) return false;
                salt_[i] = static_cast<unsigned char>((hi << 4) | lo);
            }
            haveSalt = true;
        }
        OPENSSL_cleanse(&line[0], line.size());
    }
    return havePass && haveSalt;
}
