/*
 * Tests DesCrypt and AesCrypt. DES is checked against published known answers, an iterated chain
 * and OpenSSL's legacy DES-ECB. Its hex and file forms are checked too: zero padding to 8-byte
 * blocks and the messages thrown for bad hex, a missing key and bad paths. AES with pass phrase
 * and salt is checked for padded lengths, failing decryption, files the openssl enc command reads
 * and writes (with key and IV derived independently), and a short write that leaves the old file
 * whole. Each test runs under its own temporary root with a directory for its files.
 */
#include "foundation/ciphers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the hex digits two at a time; a trailing odd digit is dropped.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Upper-case digits, matching the case of the vectors and of EncryptToHex's output, so hex strings
// compare directly.
std::string toHex(const unsigned char* p, std::size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0xF];
    }
    return s;
}

// The key is 16 hex digits, giving 8 key bytes.
std::string desEncryptHex(const std::string& keyHex, const Bytes& data) {
    DesCrypt des;
    des.SetKey(fromHex(keyHex).data());
    return des.EncryptToHex(data.data(), data.size()).get();
}

Bytes desDecryptHex(const std::string& keyHex, const std::string& hex) {
    DesCrypt des;
    des.SetKey(fromHex(keyHex).data());
    // The returned buffer carries its own size, so the result keeps every decrypted byte, zero
    // padding included.
    byteBufSmartPtr_t out = des.DecryptFromHex(hex.c_str());
    return Bytes(out.get(), out.get() + out.size());
}

// Every test runs under its own root: the smart pointers' counter lock lives there.
class CipherTest : public testsupport::TempRootTest {
protected:
    // std::system returns 0 only when the shell ran the command and it exited with status 0.
    static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

    testsupport::TempDir dir{"ciphers"};
};

class DesCryptTest : public CipherTest {};
class AesCryptTest : public CipherTest {};

// Runs f and returns what() of an Ex it throws, or "<no exception>" if f returns normally;
// exceptions of other types pass through.
template <typename Ex, typename F>
std::string thrownText(F f) {
    try {
        f();
    } catch (const Ex& e) {
        return e.what();
    }
    return "<no exception>";
}

// ---------------------------------------------------------------- DES

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Published DES known-answer vectors (FIPS 81 example, NIST SP 800-17 variable text,
// variable key, permutation and substitution tables).
const DesVector kDesVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
};

TEST_F(DesCryptTest, KnownAnswerVectors) {
    for (const DesVector& v : kDesVectors) {
        SCOPED_TRACE(std::string(v.key) + " " + v.plain);
        // Both directions are checked for each vector under the vector's key.
        EXPECT_EQ(desEncryptHex(v.key, fromHex(v.plain)), v.cipher);
        EXPECT_EQ(desDecryptHex(v.key, v.cipher), fromHex(v.plain));
    }
    // A multi-block ECB text: "Now is the time for all ".
    std::string text = "Now is the time for all ";
    // 24 bytes make three ECB blocks, so the answer is 48 hex digits with no padding.
    EXPECT_EQ(desEncryptHex("0123456789ABCDEF", Bytes(text.begin(), text.end())),
              "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
}

// Rivest's iterated test: sixteen alternating encryptions and decryptions, each keyed with the
// previous value, exercise every S-box entry path widely.
TEST_F(DesCryptTest, IteratedKnownAnswer) {
    std::string x = "9474B8E8C73BCA7D";
    // Each step takes the previous result as both key and data: even steps encrypt, odd steps
    // decrypt, and after 16 steps the value must equal the expected one.
    for (int i = 0; i < 16; ++i) {
        Bytes xb = fromHex(x);
        if (i % 2 == 0) {
            x = desEncryptHex(x, xb);
        } else {
            Bytes d = desDecryptHex(x, x);
            x = toHex(d.data(), d.size());
        }
    }
    EXPECT_EQ(x, "1B1A2DDB4C642438");
}

// Random keys and blocks against the DES of OpenSSL's legacy provider, when it is installed.
TEST_F(DesCryptTest, MatchesOpenSslDesEcb) {
    // A private library context, so the process-wide providers the AES code uses stay as they are.
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(libctx, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(libctx, "default");
    // The fetch is tried only when both providers have loaded into the private context.
    EVP_CIPHER* desEcb = legacy && deflt ? EVP_CIPHER_fetch(libctx, "DES-ECB", nullptr) : nullptr;
    // Whatever did load is unloaded and the context freed before the test is skipped.
    if (!desEcb) {
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (deflt) OSSL_PROVIDER_unload(deflt);
        OSSL_LIB_CTX_free(libctx);
        GTEST_SKIP() << "OpenSSL legacy provider not available";
    }
    // 200 rounds of random 8-byte keys and 32-byte texts; 32 bytes are four whole blocks, so with
    // padding off the reference is also 32 bytes long.
    for (int round = 0; round < 200; ++round) {
        unsigned char key[8];
        unsigned char data[32];
        ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
        ASSERT_EQ(RAND_bytes(data, sizeof data), 1);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, desEcb, nullptr, key, nullptr), 1);
        // Padding off keeps OpenSSL from adding a block, so its output lines up with DesCrypt's
        // block-aligned cipher text.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        unsigned char ref[32];
        int n = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx, ref, &n, data, sizeof data), 1);
        EVP_CIPHER_CTX_free(ctx);
        DesCrypt des;
        des.SetKey(key);
        ASSERT_EQ(std::string(des.EncryptToHex(data, sizeof data).get()), toHex(ref, n));
    }
    EVP_CIPHER_free(desEcb);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
    OSSL_LIB_CTX_free(libctx);
}

TEST_F(DesCryptTest, HexLengthsAndZeroPadding) {
    const std::string key = "0123456789ABCDEF";
    // Empty input gives empty hex; 8 bytes fill one block, 16 digits; 9 bytes need a second block,
    // 32 digits.
    EXPECT_EQ(desEncryptHex(key, Bytes()), "");
    EXPECT_EQ(desEncryptHex(key, Bytes(8, 'a')).size(), 16u);
    EXPECT_EQ(desEncryptHex(key, Bytes(9, 'a')).size(), 32u);

    Bytes five = {'h', 'e', 'l', 'l', 'o'};
    Bytes back = desDecryptHex(key, desEncryptHex(key, five));
    // Five bytes come back as eight: the short block was padded with zeros, and decryption keeps
    // them.
    EXPECT_EQ(back, (Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
    EXPECT_TRUE(desDecryptHex(key, "").empty());

    std::string upper = desEncryptHex(key, five);
    std::string lower = upper;
    // Lower-case hex must decrypt to the same bytes as upper-case.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(desDecryptHex(key, lower), back);
}

TEST_F(DesCryptTest, BadHexInput) {
    struct Case {
        const char* hex;
        const char* text;
    } cases[] = {
        {"0123456789ABCDE", "Input string is not a multiple of 16 characters!"},
        {"0123456789ABCDEFA", "Input string is not a multiple of 16 characters!"},
        {"0123456789ABCDEG", "Input text contains a non-hexadecimal character!"},
        {"0123 56789ABCDEF", "Input text contains a non-hexadecimal character!"},
    };
    // 15 and 17 digits fail the length check; a G or a space within 16 digits fails the hex check.
    for (const Case& c : cases) {
        EXPECT_EQ(thrownText<DesCryptException>([&] { desDecryptHex("0101010101010101", c.hex); }),
                  c.text)
            << c.hex;
    }
}

TEST_F(DesCryptTest, ParityBitsIgnored) {
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    // The second key differs from the first only in each byte's lowest bit, the DES parity bit, so
    // the cipher text stays the same; changing the first byte from 01 to 02 alters a key bit and
    // the cipher text.
    EXPECT_EQ(desEncryptHex("0123456789ABCDEF", data), desEncryptHex("0022446688AACCEE", data));
    EXPECT_NE(desEncryptHex("0123456789ABCDEF", data), desEncryptHex("0223456789ABCDEF", data));
}

TEST_F(DesCryptTest, KeyMustBeSet) {
    DesCrypt des;
    unsigned char b[8] = {};
    EXPECT_EQ(thrownText<DesCryptException>([&] { des.EncryptToHex(b, 8); }),
              "Encryption Key not set!");
    // The key is tested before the path.
    EXPECT_EQ(thrownText<DesCryptException>([&] { des.EncryptToFile(b, 8, nullptr); }),
              "Encryption Key not set!");
    // Without a key DecryptFromHex throws as well; only its message is left unchecked.
    EXPECT_NE(thrownText<DesCryptException>([&] { des.DecryptFromHex("0011223344556677"); }),
              "<no exception>");
}

TEST_F(DesCryptTest, FileRoundTripAndErrors) {
    DesCrypt des;
    des.SetKey(fromHex("0123456789ABCDEF").data());
    std::string text = "<swmgrConfig/>";  // 14 bytes: two blocks
    const std::string path = dir.sub("legacy.conf");
    des.EncryptToFile(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      path.c_str());
    // The 14 bytes are zero-padded to two 8-byte blocks, so the file holds 16 bytes.
    EXPECT_EQ(testsupport::readFile(path).size(), 16u);

    byteBufSmartPtr_t back = des.DecryptFromFile(path.c_str());
    ASSERT_EQ(back.size(), 18u);
    // Building the string from the pointer stops at byte 14, which the loop below shows is zero,
    // so the text compares equal.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.get())), text);
    for (unsigned i = 14; i < 18; ++i) EXPECT_EQ(back.get()[i], 0) << i;

    const std::string partial = dir.sub("partial");
    // 12 bytes are not a whole number of 8-byte blocks.
    ASSERT_TRUE(testsupport::writeFile(partial, std::string(12, 'x')));
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {nullptr, "Null input file argument passed to DesCrypt::DecryptFromFile!"},
        {"", "Null input file argument passed to DesCrypt::DecryptFromFile!"},
        {"/nonexistent/x", "Could not open input file in DesCrypt::DecryptFromFile!"},
        {partial.c_str(), "Input file is not a multiple of 8 bytes!"},
    };
    // A null path and an empty path give the same null-argument message.
    for (const Case& c : cases) {
        EXPECT_EQ(thrownText<DesCryptException>([&] { des.DecryptFromFile(c.path); }), c.text);
    }
    unsigned char b[8] = {};
    EXPECT_EQ(thrownText<DesCryptException>([&] { des.EncryptToFile(b, 8, ""); }),
              "Null output file argument passed to DesCrypt::EncryptToFile!");
    // The directory "missing" does not exist, so the output file cannot be opened.
    EXPECT_EQ(thrownText<DesCryptException>(
                  [&] { des.EncryptToFile(b, 8, dir.sub("missing/x").c_str()); }),
              "Could not open output file in DesCrypt::EncryptToFile!");
}

// ---------------------------------------------------------------- AES

const unsigned char kSalt[8] = {0x3a, 0x91, 0x0c, 0x5e, 0xd2, 0x47, 0x88, 0x16};
// The same pass phrase and salt serve every AES test; kSalt's bytes are also handed to openssl as
// hex with -S.
const char kPass[] = "Tq7rW2zK";

std::string aesDecrypt(const AesCrypt& aes, const byteBufSmartPtr_t& c, std::size_t n,
                       std::size_t* plainLen = nullptr) {
    // Decrypt's buffer is read as a C string, so only the bytes before the first NUL reach the
    // returned string.
    return aes.Decrypt(c.get(), n, plainLen).get();
}

TEST_F(AesCryptTest, CipherLengthsAndRoundTrip) {
    AesCrypt aes(kPass, kSalt);
    for (std::size_t in : {0u, 1u, 15u, 16u, 17u, 100u}) {
        std::string plain(in, 'p');
        std::size_t len = in;
        byteBufSmartPtr_t c =
            aes.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), &len);
        // Padding always adds 1 to 16 bytes: 0 and 15 give 16, 16 and 17 give 32, 100 gives 112.
        EXPECT_EQ(len, (in / 16 + 1) * 16) << in;
        // Starting at 99 shows that Decrypt writes plainLen.
        std::size_t plainLen = 99;
        EXPECT_EQ(aesDecrypt(aes, c, len, &plainLen), plain);
        EXPECT_EQ(plainLen, in);
    }
}

TEST_F(AesCryptTest, DecryptFailures) {
    AesCrypt aes(kPass, kSalt);
    std::string plain = "settings text that is long enough";
    std::size_t len = plain.size();
    byteBufSmartPtr_t c = aes.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), &len);

    AesCrypt other("Tq7rW2zL", kSalt);
    const unsigned char otherSalt[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    AesCrypt otherSaltAes(kPass, otherSalt);
    const std::string kFinal = "ERROR in EVP_DecryptFinal_ex!";
    // Another pass phrase or another salt gives another key, and decryption fails at the final
    // step; a cipher text cut by one byte and a null, empty input fail with the same message.
    EXPECT_EQ(thrownText<AesCryptException>([&] { aesDecrypt(other, c, len); }), kFinal);
    EXPECT_EQ(thrownText<AesCryptException>([&] { aesDecrypt(otherSaltAes, c, len); }), kFinal);
    EXPECT_EQ(thrownText<AesCryptException>([&] { aesDecrypt(aes, c, len - 1); }), kFinal);
    EXPECT_EQ(thrownText<AesCryptException>([&] { aes.Decrypt(nullptr, 0); }), kFinal);
}

// A cipher text whose last block decrypts to a full padding block: the plain text fills the
// whole input length but one block, and the buffer must still hold the terminating NUL.
TEST_F(AesCryptTest, DecryptBufferHoldsFullBlockPadding) {
    AesCrypt aes(kPass, kSalt);
    std::string plain(64, 'z');
    std::size_t len = plain.size();
    byteBufSmartPtr_t c = aes.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), &len);
    // 64 bytes plus a full block of padding make 80.
    ASSERT_EQ(len, 80u);
    std::size_t plainLen = 0;
    BufSmartPtr_t<char> back = aes.Decrypt(c.get(), len, &plainLen);
    EXPECT_EQ(plainLen, 64u);
    // Index 64 lies past the text, so the buffer must hold at least 65 bytes for the NUL.
    EXPECT_EQ(back.get()[64], '\0');
}

class AesFileTest : public CipherTest {
protected:
    // EVP_BytesToKey for AES-256-CBC over SHA-1, computed from its definition with plain
    // digests: D_i = SHA1^count(D_{i-1} || pass || salt); key || iv = D_1 || D_2 || D_3.
    static void independentKeyIv(const std::string& pass, const unsigned char* salt, int count,
                                 std::string* keyHex, std::string* ivHex) {
        // SHA-1 gives 20 bytes per round, so three rounds give 60 bytes: the first 32 form the key
        // and the next 16 the IV.
        Bytes all, prev;
        while (all.size() < 48) {
            Bytes in = prev;
            in.insert(in.end(), pass.begin(), pass.end());
            in.insert(in.end(), salt, salt + 8);
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned mdLen = 0;
            // The first digest covers prev, pass and salt; each later one covers only the digest
            // before it. prev is empty in the first round.
            for (int i = 0; i < count; ++i) {
                EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
                in.assign(md, md + mdLen);
            }
            prev = in;
            all.insert(all.end(), in.begin(), in.end());
        }
        *keyHex = toHex(all.data(), 32);
        *ivHex = toHex(all.data() + 32, 16);
    }
};

// With one iteration `openssl enc -md sha1` derives the same key from pass phrase and salt.
TEST_F(AesFileTest, OpensslEncReadsAndWritesOurFormat) {
    // With a count of 1, AesCrypt's derivation matches what openssl enc does with -md sha1 and the
    // salt given by -S.
    AesCrypt aes(kPass, kSalt, 1);
    std::string plain = "<swmgrConfig version=\"1.0\"><settings/></swmgrConfig>";
    const std::string ours = dir.sub("ours.bin"), out = dir.sub("out.txt");
    aes.EncryptToFile(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      ours.c_str());
    const std::string common = std::string("openssl enc -aes-256-cbc -md sha1 -S ") +
                               toHex(kSalt, 8) + " -pass pass:" + kPass;
    // A nonzero exit from openssl fails the test before the output is read.
    ASSERT_TRUE(run(common + " -d -in " + ours + " -out " + out + " 2>/dev/null"));
    EXPECT_EQ(testsupport::readFile(out), plain);

    // And the other way: a file written by openssl (no salt header) reads back here.
    const std::string src = dir.sub("src.txt"), theirs = dir.sub("theirs.bin");
    ASSERT_TRUE(testsupport::writeFile(src, "written by the openssl command"));
    ASSERT_TRUE(run(common + " -in " + src + " -out " + theirs + " 2>/dev/null"));
    // With the salt given by -S, openssl writes no "Salted__" header: the bare cipher text.
    EXPECT_STREQ(aes.DecryptFromFile(theirs.c_str()).get(), "written by the openssl command");
}

// The settings count of 5 iterations: openssl enc offers that count only with PBKDF2, so the key
// and IV are derived independently from pass phrase, salt and count and given to openssl enc.
TEST_F(AesFileTest, SettingsIterationCountDecryptsWithOpensslEnc) {
    AesCrypt aes(kPass, kSalt);
    std::string plain = "value with the NUL that save writes";
    const std::string ours = dir.sub("ours.bin"), out = dir.sub("out.txt");
    // plain.size() + 1 includes the terminating NUL, which the file openssl decrypts must then end
    // with.
    aes.EncryptToFile(reinterpret_cast<const unsigned char*>(plain.c_str()), plain.size() + 1,
                      ours.c_str());
    std::string key, iv;
    // The key and IV are derived with the count AesCrypt uses by default and passed as hex with -K
    // and -iv, so openssl derives nothing itself.
    independentKeyIv(kPass, kSalt, AesCrypt::kKeyIterations, &key, &iv);
    ASSERT_TRUE(run("openssl enc -d -aes-256-cbc -md sha1 -K " + key + " -iv " + iv + " -in " +
                    ours + " -out " + out));
    EXPECT_EQ(testsupport::readFile(out), plain + std::string(1, '\0'));
}

TEST_F(AesFileTest, FileRoundTripKeepsEmbeddedNul) {
    AesCrypt aes(kPass, kSalt);
    const std::string path = dir.sub("settings.bin");
    const char text[] = "first\0second";
    aes.EncryptToFile(reinterpret_cast<const unsigned char*>(text), sizeof text, path.c_str());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The written file has mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // sizeof text is 13 (the text, the inner NUL and the final NUL), which pads to one 16-byte
    // block.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), 16u);

    std::size_t plainLen = 0;
    BufSmartPtr_t<char> back = aes.DecryptFromFile(path.c_str(), &plainLen);
    EXPECT_EQ(plainLen, sizeof text);
    // STREQ stops at the inner NUL; the memcmp then checks all 13 bytes.
    EXPECT_STREQ(back.get(), "first");
    EXPECT_EQ(std::memcmp(back.get(), text, sizeof text), 0);
}

TEST_F(AesFileTest, FileErrors) {
    AesCrypt aes(kPass, kSalt);
    unsigned char b[4] = {1, 2, 3, 4};
    EXPECT_EQ(thrownText<AesCryptException>([&] { aes.EncryptToFile(b, 4, nullptr); }),
              "Null output file argument passed to AesCrypt::EncryptToFile!");
    EXPECT_EQ(thrownText<AesCryptException>(
                  [&] { aes.EncryptToFile(b, 4, dir.sub("missing/x").c_str()); }),
              "Could not open output file in AesCrypt::EncryptToFile!");
    EXPECT_EQ(thrownText<AesCryptException>([&] { aes.DecryptFromFile(""); }),
              "Null input file argument passed to AesCrypt::DecryptFromFile!");
    EXPECT_EQ(
        thrownText<AesCryptException>([&] { aes.DecryptFromFile(dir.sub("missing").c_str()); }),
        "Could not open input file in AesCrypt::DecryptFromFile!");
    ASSERT_TRUE(testsupport::writeFile(dir.sub("empty"), ""));
    // An empty file fails at the final padding step, like a cut cipher text.
    EXPECT_EQ(thrownText<AesCryptException>([&] { aes.DecryptFromFile(dir.sub("empty").c_str()); }),
              "ERROR in EVP_DecryptFinal_ex!");
}

// A write cut short (file size limit, as on a full disk) leaves the old file whole and no
// temporary file behind.
TEST_F(AesFileTest, ShortWriteKeepsOldFile) {
    AesCrypt aes(kPass, kSalt);
    const std::string path = dir.sub("settings.bin");
    std::string oldText = "old settings";
    aes.EncryptToFile(reinterpret_cast<const unsigned char*>(oldText.data()), oldText.size(),
                      path.c_str());
    const std::string before = testsupport::readFile(path);

    std::string bigText(8192, 'n');
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored, so going past the limit makes the write fail instead of ending the
    // process.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 4096 bytes is less than the cipher text of 8192 bytes of text, so the write is cut short.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string text = thrownText<AesCryptException>([&] {
        aes.EncryptToFile(reinterpret_cast<const unsigned char*>(bigText.data()), bigText.size(),
                          path.c_str());
    });
    // The limit and the handler are restored before any expectation, so later writes in the
    // process are not cut short.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(text, "Could not write output file in AesCrypt::EncryptToFile!");
    // The old file is unchanged byte for byte and still decrypts to its text.
    EXPECT_EQ(testsupport::readFile(path), before);
    EXPECT_STREQ(aes.DecryptFromFile(path.c_str()).get(), "old settings");
    // No file whose name starts with "settings.bin." is left in the directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("settings.bin.", 0), std::string::npos)
            << entry.path();
}

}  // namespace
