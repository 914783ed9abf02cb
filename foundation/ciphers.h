// The two ciphers of the settings: DesCrypt, our own DES (FIPS 46, ECB, zero padding), for the
// legacy settings file and single hex-coded values; AesCrypt, AES-256-CBC through OpenSSL with
// the key derived by EVP_BytesToKey (SHA-1). Objects keep no shared state: separate objects may be
// used from separate threads at once. Failures throw DesCryptException / AesCryptException.
#pragma once

#include <cstddef>

#include "foundation/smartptr.h"

// Thrown by value, caught by reference; copies share the text.
class DesCryptException {
public:
    explicit DesCryptException(const char* text);
    // The text; "" when built from a null text.
    const char* what() const;

private:
    BufSmartPtr_t<char> message;
};

class AesCryptException {
public:
    explicit AesCryptException(const char* text);
    const char* what() const;

private:
    BufSmartPtr_t<char> message;
};

class DesCrypt {
public:
    static constexpr std::size_t kBlockSize = 8;
    static constexpr std::size_t kKeySize = 8;

    DesCrypt();
    ~DesCrypt();

    // Builds the round keys from 8 key bytes. Parity bits are ignored; always true.
    bool SetKey(const unsigned char* key);

    // ECB with zero padding; upper-case hex, 16 digits per block, NUL-terminated.
    BufSmartPtr_t<char> EncryptToHex(const unsigned char* data, std::size_t length) const;
    // Writes the raw cipher blocks to `path` (created or truncated).
    void EncryptToFile(const unsigned char* data, std::size_t length, const char* path) const;
    // Hex text (a multiple of 16 digits, either case) to exactly length / 2 plain bytes.
    byteBufSmartPtr_t DecryptFromHex(const char* hex) const;
    // The whole file deciphered, followed by two zero bytes (file size + 2 bytes in all).
    byteBufSmartPtr_t DecryptFromFile(const char* path) const;

private:
    static constexpr int kRounds = 16;
    static constexpr int kSubKeyBytes = 6;

    void requireKey(const char* text) const;
    void cryptBlocks(unsigned char* data, std::size_t length, bool decrypt) const;

    unsigned char subKeys[kRounds][kSubKeyBytes];
    bool ignoreParity;
    bool keySet;
};

class AesCrypt {
public:
    static constexpr std::size_t kBlockSize = 16;
    static constexpr std::size_t kSaltSize = 8;
    // Iterations of the key derivation used for the settings file.
    static constexpr int kKeyIterations = 5;

    // Neither the pass phrase (NUL-terminated) nor the 8-byte salt is copied: the caller keeps
    // both alive while the object is used. `iterations` is the key derivation's count.
    AesCrypt(const char* passPhrase, const unsigned char* salt, int iterations = kKeyIterations);
    ~AesCrypt();

    // Enciphers (PKCS#7 padding, no header). *length: in the plain length, out the cipher length.
    byteBufSmartPtr_t Encrypt(const unsigned char* data, std::size_t* length) const;
    // Deciphers into a NUL-terminated text; *plainLength (when given) gets the plain length.
    BufSmartPtr_t<char> Decrypt(const unsigned char* data, std::size_t length,
                                std::size_t* plainLength = nullptr) const;
    // Enciphers and replaces `path` as a whole: the cipher text goes to a new file (mode 0600) in
    // the same folder, is flushed to disk and renamed over `path`. Any failure leaves an existing
    // file as it was.
    void EncryptToFile(const unsigned char* data, std::size_t length, const char* path) const;
    // Reads the whole file (one cipher text) and deciphers it.
    BufSmartPtr_t<char> DecryptFromFile(const char* path, std::size_t* plainLength = nullptr) const;

private:
    void deriveKey(unsigned char* key, unsigned char* iv) const;

    const char* passPhrase;
    const unsigned char* salt;
    int iterations;
};
