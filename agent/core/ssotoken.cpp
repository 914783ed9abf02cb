/*
 * Builds the single-sign-on token of the outbound login. The host's RSA private key is read from a
 * PEM file, the key text is fetched from the repository with a login-kind GET, and the text
 * joining key text, local host, user, access level and target URL is signed with SHA-1. The
 * signature is stored in the client as lower-case hex beside the key text.
 */
#include "agent/core/ssotoken.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "agent/core/clientconstants.h"
#include "agent/core/obelclient.h"
#include "foundation/strutil.h"

namespace {

// Deleters for unique_ptr, so each OpenSSL object made so far is freed on every early return of
// GetSsoKey.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The key file has no pass phrase: never prompt for one.
int noPassPhrase(char*, int, int, void*) { return -1; }

// The first line of the file, its line end included; "" when it cannot be opened.
std::string readFirstLine(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string line;
    int c;
    // Reads byte by byte up to and including the first newline. A file without one gives all its
    // bytes, and a kept line end becomes part of the signed text.
    while ((c = std::fgetc(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    std::fclose(f);
    return line;
}

}  // namespace

std::string HexEncode(const unsigned char* bytes, std::size_t count) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first: the byte 0xA7 gives "A7".
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0f];
    }
    return out;
}

std::string SsoSignedText(const std::string& keyText, const std::string& localHost,
                          const std::string& host) {
    return keyText + ":" + localHost + ":" + obel::kSsoUser + ":" + obel::kSsoAccessLevel + ":" +
           obel::kHttpsPrefix + host + obel::kHostPort + obel::kSsoTargetPath;
}

// OpenSSL 3 needs no table set-up or clean-up; both would disturb other threads using TLS.
int GetSsoKey(ObelClient& client, const std::string& keyFile, const std::string& host,
              const std::string& localHost) {
    // The key is read before the repository is asked, so a missing, unreadable or non-RSA key
    // returns without any network exchange.
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_file()));
    if (!bio) return obel::kSsoNoKey;
    if (BIO_read_filename(bio.get(), keyFile.c_str()) <= 0) {
        ERR_clear_error();
        return obel::kSsoKeyFileUnreadable;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
        ERR_clear_error();
        return obel::kSsoNoPrivateKey;
    }
    // Closes the key file once the key is in memory; the key itself lives until the return.
    bio.reset();

    std::string keyText;
    {
        ObelClientGet getKey;
        getKey.SetExchangeKind(obel::ExchangeKind::kLogin);
        getKey.SetUrl(std::string(obel::kHttpsPrefix) + host + obel::kHostPort + obel::kGetKeyPath);
        getKey.Execute();
        if (getKey.GetStatus() != obel::kStatusOk || getKey.GetFileName().empty())
            return obel::kSsoNoKey;
        // The key text is only the first line of the downloaded file. An unopenable file gives
        // empty key text, which is still signed.
        keyText = readFirstLine(getKey.GetFileName());
    }

    // Any failure of the signature ends the login: a token is only ever sent when it is whole.
    const std::string text = SsoSignedText(keyText, localHost, host);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The first EVP_DigestSignFinal, with no buffer, only reports the signature's maximum size;
    // the second writes it and sets length to the bytes written.
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1 || length == 0) {
        ERR_clear_error();
        return obel::kSsoSignFailed;
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSignFinal(ctx.get(), signature.data(), &length) != 1 || length == 0) {
        ERR_clear_error();
        return obel::kSsoSignFailed;
    }
    // HexEncode gives upper case; the stored token is lower case.
    client.SetSsoKey(uString(keyText), OsUtil::toLowerCase(HexEncode(signature.data(), length)));
    return obel::kSsoOk;
}
