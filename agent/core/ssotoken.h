// The single-sign-on key exchange of the outbound login: the repository's key text, signed
// together with the agent's identity by the host's RSA private key into a hex token. The key
// is read afresh for every call and not kept. Safe to call from several threads.
#pragma once

#include <cstddef>
#include <string>

class ObelClient;

// Every byte as two upper-case hex digits, in order.
std::string HexEncode(const unsigned char* bytes, std::size_t count);

// The text the token signs: key text ":" local host ":KTAUSER:4:https://" host
// ":7443/ktrepository".
std::string SsoSignedText(const std::string& keyText, const std::string& localHost,
                          const std::string& host);

// Reads the private key, fetches the key text from the repository at `host` and stores key text
// and token in the client. Results: obel::SsoKeyResult (1 success; 0 no key from the
// repository; 2 key file unreadable; 3 no RSA private key; 4 signing failed).
int GetSsoKey(ObelClient& client, const std::string& keyFile, const std::string& host,
              const std::string& localHost);
