// The settings pass phrase (settingsPassPhrase) and key-derivation salt (settingsSalt): site
// configuration shared by ktagent and ktasetup, kept in the root-only key file "ktagent.key" of
// the configuration directory and created there with random values when missing. A SettingsKey
// is a plain value owned by its user; load may run on several threads and processes at once.
#pragma once

#include <cstddef>
#include <string>

class SettingsKey {
public:
    static constexpr std::size_t kPassPhraseLength = 8;
    static constexpr std::size_t kSaltLength = 8;

    SettingsKey();
    ~SettingsKey();
    SettingsKey(const SettingsKey&) = default;
    SettingsKey& operator=(const SettingsKey&) = default;

    // Reads the key file, first creating it (mode 0600) when it does not exist. False with a
    // text in *error when the file cannot be made or read, or is not in the key file's form; a
    // damaged key file is never replaced, since the settings it keys would be lost with it.
    bool load(std::string* error);

    // The key file: the configuration directory + "ktagent.key".
    static std::string filePath();

    // Eight printable ASCII characters, NUL-terminated; the DES key and the AES pass phrase.
    const char* passPhrase() const { return passPhrase_; }
    // Eight bytes.
    const unsigned char* salt() const { return salt_; }

private:
    bool parse(const std::string& text);

    char passPhrase_[kPassPhraseLength + 1];
    unsigned char salt_[kSaltLength];
};
