// The one TLS client context of libcorlink. It is made by CorlinkInit and reference-counted:
// each TLS request holds its own reference for its whole run, so CorlinkTerm (or a later
// CorlinkInit) never frees a context that a running request still uses. Thread-safe.
#pragma once

#include <openssl/ssl.h>

struct ZAPHWorkingSet;

namespace corlink {

// A client context: TLS 1.2 or later, cipher list "HIGH", the PEM CA file as the trust
// store; null when OpenSSL cannot make one. A missing CA file still gives a context (every
// server then fails verification).
SSL_CTX* makeTlsContext(const char* caFile);

// Installs ctx as the working set's context, releasing the library's reference to the old one.
void installTlsContext(ZAPHWorkingSet* ws, SSL_CTX* ctx);
// A new reference to the working set's context, or null; give it back with releaseTlsContext.
SSL_CTX* acquireTlsContext(ZAPHWorkingSet* ws);
void releaseTlsContext(SSL_CTX* ctx);

}  // namespace corlink
