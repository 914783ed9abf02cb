/*
 * Enciphers and deciphers data with DES and with AES-256-CBC. DES runs on a local implementation
 * of the FIPS 46 tables: SetKey expands the key into 16 round subkeys, cryptBlocks runs them
 * forward or reversed over whole 8-byte blocks, and the results go to hex text or a file. AES uses
 * OpenSSL EVP; every call derives key and IV from the pass phrase, salt and iteration count.
 * Failures throw DesCryptException or AesCryptException. Key material and subkeys are wiped after
 * use.
 */
#include "foundation/ciphers.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/strutil.h"

namespace {

// ---- DES tables (FIPS 46; bit 1 is the most significant bit of the first byte) ----

const std::uint8_t kInitialPerm[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

// Undoes kInitialPerm, as FIPS 46 defines it.
const std::uint8_t kFinalPerm[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                     38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                     36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                     34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Widens a 32-bit half to 48 bits, so each 4-bit group also takes the edge bits of its neighbours.
const std::uint8_t kExpansion[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                     12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                     22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const std::uint8_t kRoundPerm[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                     2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const std::uint8_t kKeyPerm1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const std::uint8_t kKeyPerm2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so C and D return to their start after the sixteenth round.
const std::uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is 4 rows of 16 entries, read at row * 16 + column.
const std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Picks bits of `in` (inBits wide, bit 1 the most significant) in table order.
std::uint64_t permute(std::uint64_t in, int inBits, const std::uint8_t* table, int outBits) {
    std::uint64_t out = 0;
    // Entries count from 1 at the most significant end: entry 1 with inBits 64 takes bit 63 of in.
    for (int i = 0; i < outBits; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
    return out;
}

// Big-endian: the first byte ends up in the highest bits.
std::uint64_t loadBits(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// The inverse of loadBits: the lowest byte of v goes to p[bytes - 1].
void storeBits(std::uint64_t v, unsigned char* p, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
}

std::uint32_t roundFunction(std::uint32_t right, std::uint64_t subKey) {
    std::uint64_t x = permute(right, 32, kExpansion, 48) ^ subKey;
    std::uint32_t out = 0;
    for (int box = 0; box < 8; ++box) {
        // Box 0 takes bits 47..42 of the 48-bit value. The outer two bits pick the row and the
        // middle four pick the column: 100001 gives row 3, column 0.
        unsigned six = static_cast<unsigned>((x >> (42 - 6 * box)) & 0x3F);
        unsigned row = ((six >> 4) & 2u) | (six & 1u);
        unsigned col = (six >> 1) & 0xF;
        out = (out << 4) | kSBoxes[box][row * 16 + col];
    }
    return static_cast<std::uint32_t>(permute(out, 32, kRoundPerm, 32));
}

std::uint64_t desBlock(std::uint64_t block, const std::uint64_t (&keys)[16]) {
    std::uint64_t ip = permute(block, 64, kInitialPerm, 64);
    std::uint32_t left = static_cast<std::uint32_t>(ip >> 32);
    std::uint32_t right = static_cast<std::uint32_t>(ip);
    for (int i = 0; i < 16; ++i) {
        std::uint32_t next = left ^ roundFunction(right, keys[i]);
        left = right;
        right = next;
    }
    // The halves are put back in swapped order before the final permutation, which undoes the swap
    // of the last round.
    std::uint64_t preOutput = (static_cast<std::uint64_t>(right) << 32) | left;
    return permute(preOutput, 64, kFinalPerm, 64);
}

// Lets FilePtr close its stream; EncryptToFile releases the stream and closes it itself so that it
// can check the result.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes the derived key material when it goes out of scope.
struct KeyMaterial {
    // Sized to OpenSSL's largest key and IV; deriveKey fills 32 key bytes for AES-256.
    unsigned char key[EVP_MAX_KEY_LENGTH];
    unsigned char iv[EVP_MAX_IV_LENGTH];
    ~KeyMaterial() {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
};

// Size of a regular file opened as `f`; -1 when it cannot be told.
long fileSize(std::FILE* f) {
    struct stat st;
    // Pipes, devices and other non-regular files give -1, as does a size that a long cannot hold.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (st.st_size > LONG_MAX) return -1;
    return static_cast<long>(st.st_size);
}

// A null text gives a null buffer, which what() reports as an empty string.
BufSmartPtr_t<char> copyText(const char* text) {
    if (!text) return BufSmartPtr_t<char>(static_cast<char*>(nullptr));
    std::size_t n = std::strlen(text);
    BufSmartPtr_t<char> buf(static_cast<unsigned>(n + 1));
    std::memcpy(buf.get(), text, n);
    return buf;
}

}  // namespace

// ---- exceptions ----

DesCryptException::DesCryptException(const char* text) : message(copyText(text)) {}

// Never returns null, so callers can print the message without checking.
const char* DesCryptException::what() const { return message.isNull() ? "" : message.get(); }

AesCryptException::AesCryptException(const char* text) : message(copyText(text)) {}

const char* AesCryptException::what() const { return message.isNull() ? "" : message.get(); }

// ---- DES ----

DesCrypt::DesCrypt() : subKeys(), ignoreParity(true), keySet(false) {}

// The subkeys are wiped so that the key schedule does not outlive the object.
DesCrypt::~DesCrypt() { OPENSSL_cleanse(subKeys, sizeof subKeys); }

// key must point to kKeySize bytes. Always returns true once the 16 subkeys are stored.
bool DesCrypt::SetKey(const unsigned char* key) {
    // PC-1 never selects the parity bits (8, 16, ..., 64), so ignoreParity holds by construction.
    std::uint64_t cd = permute(loadBits(key, kKeySize), 64, kKeyPerm1, 56);
    // The 56 selected bits are split into the 28-bit halves C (upper) and D (lower).
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFF;
    std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFF;
    for (int i = 0; i < kRounds; ++i) {
        for (int s = 0; s < kKeyShifts[i]; ++s) {
            // A left rotation within 28 bits: the bit leaving bit 27 comes back at bit 0.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        std::uint64_t joined = (static_cast<std::uint64_t>(c) << 28) | d;
        // Each 48-bit subkey is kept big-endian in kSubKeyBytes bytes for cryptBlocks to reload.
        storeBits(permute(joined, 56, kKeyPerm2, 48), subKeys[i], kSubKeyBytes);
    }
    keySet = true;
    return true;
}

// Every cipher method calls this first, so none runs before SetKey.
void DesCrypt::requireKey(const char* text) const {
    if (!keySet) throw DesCryptException(text);
}

// Enciphers or deciphers whole 8-byte blocks in place.
void DesCrypt::cryptBlocks(unsigned char* data, std::size_t length, bool decrypt) const {
    // Deciphering runs the same rounds with the subkeys in reverse order.
    std::uint64_t keys[kRounds];
    for (int i = 0; i < kRounds; ++i)
        keys[i] = loadBits(subKeys[decrypt ? kRounds - 1 - i : i], kSubKeyBytes);
    // A trailing partial block is left unchanged; the callers pass only whole blocks.
    for (std::size_t off = 0; off + kBlockSize <= length; off += kBlockSize)
        storeBits(desBlock(loadBits(data + off, kBlockSize), keys), data + off, kBlockSize);
    // The local copy of the subkeys is wiped before returning.
    OPENSSL_cleanse(keys, sizeof keys);
}

namespace {

// The data zero-padded to whole DES blocks.
std::vector<unsigned char> zeroPadded(const unsigned char* data, std::size_t length) {
    // Rounds up: 10 bytes become 2 blocks of 16 bytes with 6 zeros, and 0 bytes become an empty
    // vector.
    std::size_t blocks = (length + DesCrypt::kBlockSize - 1) / DesCrypt::kBlockSize;
    std::vector<unsigned char> buf(blocks * DesCrypt::kBlockSize, 0);
    if (length) std::memcpy(buf.data(), data, length);
    return buf;
}

}  // namespace

// Uppercase hex, 16 characters per block; deciphering returns the zero padding along with the
// data.
BufSmartPtr_t<char> DesCrypt::EncryptToHex(const unsigned char* data, std::size_t length) const {
    requireKey("Encryption Key not set!");
    std::vector<unsigned char> buf = zeroPadded(data, length);
    cryptBlocks(buf.data(), buf.size(), false);
    static const char kDigits[] = "0123456789ABCDEF";
    BufSmartPtr_t<char> hex(static_cast<unsigned>(buf.size() * 2 + 1));
    char* out = hex.get();
    for (unsigned char b : buf) {
        *out++ = kDigits[b >> 4];
        *out++ = kDigits[b & 0xF];
    }
    *out = '\0';
    return hex;
}

void DesCrypt::EncryptToFile(const unsigned char* data, std::size_t length,
                             const char* path) const {
    requireKey("Encryption Key not set!");
    if (!path || !*path)
        throw DesCryptException("Null output file argument passed to DesCrypt::EncryptToFile!");
    std::vector<unsigned char> buf = zeroPadded(data, length);
    cryptBlocks(buf.data(), buf.size(), false);
    FilePtr f(std::fopen(path, "wb"));
    if (!f) throw DesCryptException("Could not open output file in DesCrypt::EncryptToFile!");
    // An empty buffer writes nothing and still succeeds; a failed fclose counts as a failed write.
    bool ok = buf.empty() || std::fwrite(buf.data(), 1, buf.size(), f.get()) == buf.size();
    ok = (std::fclose(f.release()) == 0) && ok;
    if (!ok) throw DesCryptException("Could not write output file in DesCrypt::EncryptToFile!");
}

byteBufSmartPtr_t DesCrypt::DecryptFromHex(const char* hex) const {
    requireKey("Decryption Key not set!");
    // A null text counts as empty and yields a buffer of size 0.
    std::size_t len = hex ? std::strlen(hex) : 0;
    // Only whole enciphered blocks are accepted, so the hex length must be a multiple of 16.
    if (len % (2 * kBlockSize) != 0)
        throw DesCryptException("Input string is not a multiple of 16 characters!");
    byteBufSmartPtr_t out(static_cast<unsigned>(len / 2));
    unsigned char* bytes = out.get();
    for (std::size_t i = 0; i < len; i += 2) {
        // Each byte is rebuilt from two digits, high digit first.
        int hi = OsUtil::hexDigitValue(hex[i]);
        int lo = OsUtil::hexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw DesCryptException("Input text contains a non-hexadecimal character!");
        bytes[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
    }
    cryptBlocks(bytes, len / 2, true);
    return out;
}

byteBufSmartPtr_t DesCrypt::DecryptFromFile(const char* path) const {
    requireKey("Decryption Key not set!");
    if (!path || !*path)
        throw DesCryptException("Null input file argument passed to DesCrypt::DecryptFromFile!");
    FilePtr f(std::fopen(path, "rb"));
    if (!f) throw DesCryptException("Could not open input file in DesCrypt::DecryptFromFile!");
    long size = fileSize(f.get());
    // Keeps size + 2 within the unsigned buffer size.
    if (size < 0 || static_cast<unsigned long>(size) > UINT_MAX - 2)
        throw DesCryptException("Could not read input file in DesCrypt::DecryptFromFile!");
    // A trailing partial block can only come from a damaged or foreign file.
    if (size % static_cast<long>(kBlockSize) != 0)
        throw DesCryptException("Input file is not a multiple of 8 bytes!");
    // Two bytes more than the file; only the first size bytes are read and deciphered.
    byteBufSmartPtr_t out(static_cast<unsigned>(size + 2));
    if (size > 0 && std::fread(out.get(), 1, static_cast<std::size_t>(size), f.get()) !=
                        static_cast<std::size_t>(size))
        throw DesCryptException("Could not read input file in DesCrypt::DecryptFromFile!");
    cryptBlocks(out.get(), static_cast<std::size_t>(size), true);
    return out;
}

// ---- AES ----

AesCrypt::AesCrypt(const char* passPhrase, const unsigned char* salt, int iterations)
    : passPhrase(passPhrase), salt(salt), iterations(iterations) {}

AesCrypt::~AesCrypt() {}

void AesCrypt::deriveKey(unsigned char* key, unsigned char* iv) const {
    // A null pass phrase counts as empty.
    const char* pass = passPhrase ? passPhrase : "";
    // The return value is the key length, which must be 32 for AES-256; any other result throws.
    int n = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt,
                           reinterpret_cast<const unsigned char*>(pass),
                           static_cast<int>(std::strlen(pass)), iterations, key, iv);
    if (n != 32) throw AesCryptException("Key size should be 256 bits!");
}

byteBufSmartPtr_t AesCrypt::Encrypt(const unsigned char* data, std::size_t* length) const {
    std::size_t inLen = length ? *length : 0;
    // Keeps the int casts and the padded output size from overflowing.
    if (inLen > static_cast<std::size_t>(INT_MAX) - 2 * kBlockSize)
        throw AesCryptException("ERROR in EVP_EncryptUpdate!");
    KeyMaterial km;
    deriveKey(km.key, km.iv);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, km.key, km.iv) != 1)
        throw AesCryptException("ERROR in EVP_EncryptInit_ex!");
    // Padding always adds 1 to 16 bytes; with 16-byte blocks, 20 bytes get 32 and 32 bytes get 48.
    byteBufSmartPtr_t out(static_cast<unsigned>((inLen / kBlockSize + 1) * kBlockSize));
    int n1 = 0;
    static const unsigned char kNone = 0;
    // With no data, a valid pointer to kNone is passed rather than data, which may be null.
    if (EVP_EncryptUpdate(ctx.get(), out.get(), &n1, inLen ? data : &kNone,
                          static_cast<int>(inLen)) != 1)
        throw AesCryptException("ERROR in EVP_EncryptUpdate!");
    int n2 = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.get() + n1, &n2) != 1)
        throw AesCryptException("ERROR in EVP_EncryptFinal_ex!");
    // *length is input and output: the plaintext length goes in, the ciphertext length comes out.
    if (length) *length = static_cast<std::size_t>(n1 + n2);
    return out;
}

BufSmartPtr_t<char> AesCrypt::Decrypt(const unsigned char* data, std::size_t length,
                                      std::size_t* plainLength) const {
    if (length > static_cast<std::size_t>(INT_MAX) - 2 * kBlockSize)
        throw AesCryptException("ERROR in EVP_DecryptUpdate!");
    KeyMaterial km;
    deriveKey(km.key, km.iv);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, km.key, km.iv) != 1)
        throw AesCryptException("ERROR in EVP_DecryptInit_ex!");
    // EVP may write up to one block beyond the input length; one more byte for the NUL.
    BufSmartPtr_t<char> out(static_cast<unsigned>(length + kBlockSize + 1));
    unsigned char* plain = reinterpret_cast<unsigned char*>(out.get());
    int n1 = 0;
    static const unsigned char kNone = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain, &n1, length ? data : &kNone,
                          static_cast<int>(length)) != 1)
        throw AesCryptException("ERROR in EVP_DecryptUpdate!");
    int n2 = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plain + n1, &n2) != 1)
        throw AesCryptException("ERROR in EVP_DecryptFinal_ex!");
    // n1 + n2 is at most length + kBlockSize, so the terminator stays inside the buffer.
    plain[n1 + n2] = 0;
    if (plainLength) *plainLength = static_cast<std::size_t>(n1 + n2);
    return out;
}

void AesCrypt::EncryptToFile(const unsigned char* data, std::size_t length,
                             const char* path) const {
    if (!path || !*path)
        throw AesCryptException("Null output file argument passed to AesCrypt::EncryptToFile!");
    // Encrypt replaces cipherLen with the ciphertext length written below.
    std::size_t cipherLen = length;
    byteBufSmartPtr_t cipher = Encrypt(data, &cipherLen);

    // The new text goes beside the old file and replaces it in one rename, so readers see the
    // old file or the new one, never a part.
    std::string target(path);
    std::string tmp;
    // Fills tmp with the temporary file's path and returns its descriptor, or a negative value on
    // failure.
    int fd = OsUtil::createTempBeside(target, tmp);
    if (fd < 0) throw AesCryptException("Could not open output file in AesCrypt::EncryptToFile!");
    // The data is flushed to disk before the rename, so the name never points at unwritten
    // contents.
    bool ok = OsUtil::writeAll(fd, cipher.get(), cipherLen) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // On any failure the temporary file is removed and the target keeps its old contents.
    if (!ok || std::rename(tmp.c_str(), path) != 0) {
        ::unlink(tmp.c_str());
        throw AesCryptException("Could not write output file in AesCrypt::EncryptToFile!");
    }
    // Make the rename itself durable.
    std::string::size_type slash = target.rfind('/');
    // The directory keeps its trailing slash; a bare file name uses the current directory.
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or synced is not reported as an error.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

BufSmartPtr_t<char> AesCrypt::DecryptFromFile(const char* path, std::size_t* plainLength) const {
    if (!path || !*path)
        throw AesCryptException("Null input file argument passed to AesCrypt::DecryptFromFile!");
    FilePtr f(std::fopen(path, "rb"));
    if (!f) throw AesCryptException("Could not open input file in AesCrypt::DecryptFromFile!");
    long size = fileSize(f.get());
    // The bound keeps the size well inside Decrypt's own input limit.
    if (size < 0 || static_cast<unsigned long>(size) > static_cast<unsigned long>(INT_MAX) / 2)
        throw AesCryptException("Could not read input file in AesCrypt::DecryptFromFile!");
    std::vector<unsigned char> cipher(static_cast<std::size_t>(size));
    if (size > 0 && std::fread(cipher.data(), 1, cipher.size(), f.get()) != cipher.size())
        throw AesCryptException("Could not read input file in AesCrypt::DecryptFromFile!");
    // The file is closed before deciphering, which may throw.
    f.reset();
    return Decrypt(cipher.data(), cipher.size(), plainLength);
}
