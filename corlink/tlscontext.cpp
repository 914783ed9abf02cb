#include "corlink/tlscontext.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "corlink/constants.h"
#include "corlink/packet.h"

namespace corlink {

namespace {
std::mutex gContextMutex;

// OpenSSL fills a certificate's extension fields on first use and reads them afterwards
// without its lock, so two handshakes checking against the same trusted certificate race.
// Filled here, before the context is shared.
void fillExtensionCaches(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store) return;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert) X509_check_purpose(cert, -1, 0);
    }
}
}  // namespace

SSL_CTX* makeTlsContext(const char* caFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The chain is judged after the handshake (ClientVerifyCert), so the handshake itself
    // does not stop on a failed verification.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // A peer's end without close_notify stays an error: it may have cut a body that has no length.
    if (caFile && *caFile && SSL_CTX_load_verify_locations(ctx, caFile, nullptr) == 1)
        fillExtensionCaches(ctx);
    ERR_clear_error();
    return ctx;
}

void installTlsContext(ZAPHWorkingSet* ws, SSL_CTX* ctx) {
    if (!ws) return;
    SSL_CTX* old;
    {
        std::lock_guard<std::mutex> lock(gContextMutex);
        old = ws->sslContext;
        ws->sslContext = ctx;
    }
    if (old) SSL_CTX_free(old);
}

SSL_CTX* acquireTlsContext(ZAPHWorkingSet* ws) {
    if (!ws) return nullptr;
    std::lock_guard<std::mutex> lock(gContextMutex);
    if (ws->sslContext && SSL_CTX_up_ref(ws->sslContext) == 1) return ws->sslContext;
    return nullptr;
}

void releaseTlsContext(SSL_CTX* ctx) {
    if (ctx) SSL_CTX_free(ctx);
}

}  // namespace corlink
