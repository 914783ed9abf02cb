// Fixed texts, tags and sizes of libcorlink, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corlink/corlink.h"

namespace corlink {

// Record tags.
constexpr uint32_t kWorkingSetTag = 8280;
constexpr uint32_t kPacketTag = 180;

// Working set.
constexpr char kServerName[] = "DaltrixHTTPServer";
constexpr int32_t kLoginPort = 7443;
constexpr int32_t kDefaultPort = 0;
constexpr size_t kDirectoryFieldSize = 4096;
constexpr size_t kMaxDirectoryLength = 4094;
constexpr size_t kCaPathBufferSize = 4096;
constexpr char kCaFileName[] = "clientca.pem";

// Time bounds (milliseconds) when the caller sets none.
constexpr int32_t kDefaultConnectTimeoutMs = CORLINK_DEFAULT_CONNECT_TIMEOUT_MS;
constexpr int32_t kDefaultReceiveTimeoutMs = CORLINK_DEFAULT_RECEIVE_TIMEOUT_MS;

// Bounds on one answer, so that a hostile or broken server costs bounded memory, disk and time.
// The head: the blank lines before the status line, the status line and the header lines,
// counted with their line ends.
constexpr int32_t kMaxHeadBytes = 100 * 1024;
constexpr int32_t kMaxHeadLines = 300;
// Bodies, when the caller sets none (CorlinkSetBodyLimits).
constexpr int64_t kDefaultMaxBodyBytes = int64_t{CORLINK_DEFAULT_MAX_BODY_MIB} << 20;
constexpr int32_t kDefaultMinBytesPerSecond = CORLINK_DEFAULT_MIN_BYTES_PER_SECOND;
constexpr int32_t kDefaultRateWindowMs = CORLINK_DEFAULT_RATE_WINDOW_MS;

// Request engine.
constexpr char kMethodGet[] = "GET";
constexpr char kMethodPost[] = "POST";
constexpr char kHeaderAccept[] = "Accept";
constexpr char kAcceptAll[] = "*/*";
constexpr char kHeaderCookie[] = "Cookie";
constexpr char kHeaderContentType[] = "Content-Type";
constexpr char kHeaderContentLength[] = "Content-Length";
// Response header prefixes the engine acts on (compared without regard to case).
constexpr char kResponseContentLength[] = "Content-length:";
constexpr char kResponseSetCookie[] = "Set-Cookie:";
constexpr char kResponseLocation[] = "Location:";
// Codings of an answer: the request asks for none, so only identity may be named (names compared
// without regard to case, blanks allowed before the colon).
constexpr char kResponseTransferEncoding[] = "Transfer-Encoding";
constexpr char kResponseContentEncoding[] = "Content-Encoding";
constexpr char kIdentityCoding[] = "identity";
constexpr char kStatusLinePrefix[] = "HTTP";
constexpr int kBadStatusLine = 500;  // also a status that is not one to three digits
constexpr int kMaxStatusDigits = 3;
constexpr size_t kMaxUrlLength = 1000;
constexpr char kHttpVersion[] = "HTTP/1.0";
constexpr int kReceiveGrowth = 4096;  // first size of the receive buffer; it then doubles
// Longest status or header line taken (bytes, without the line feed); a longer one ends the
// response like a failed receive.
constexpr int kMaxLineLength = 64 * 1024;
// Body transfer unit: one receive and one cache-file write per chunk.
constexpr int kChunkSize = 16384;
// The most plaintext one TLS record carries: a TLS send goes out a record at a time (the records
// a larger write makes), so that a slow reader's progress shows record by record.
constexpr long kTlsRecordPayload = 16384;
constexpr char kLoginRedirectPrefix[] = "/dtxlogin.";
constexpr size_t kCertNameMax = 256;
constexpr char kCipherList[] = "HIGH";

// Cache files.
constexpr char kBase32Digits[] = "0123456789ABCDEFGHJKLMNPQRSTVWXY";
constexpr int kCacheTimeDigits = 6;
constexpr int kCacheCounterDigits = 2;

// Cookie file.
constexpr char kCookieFileFormat[] = "%s/COOKIE.DAT";
constexpr char kCookieTempFileFormat[] = "%s/COOKIE.$U$";
constexpr uint32_t kCookieMagic = 0x3E6B6F3C;
constexpr int kMaxCookieElements = 50;
constexpr int kCookieLockSeconds = 3;
constexpr int kCookieFileMode = 0664;
// What one host may keep, as browsers do: cookies (records) and bytes of one Set-Cookie value.
constexpr size_t kMaxCookiesPerHost = 50;
constexpr size_t kMaxCookieTextBytes = 4096;

// Web login.
constexpr char kLoginCookieName[] = "Daltrix-ZAPQ";
constexpr char kLoginPageUrl[] = "https://%s:%d/dtxlogin.htm";
constexpr char kLoginFormUrl[] = "https://%s:7443/proxy/ssllogin";
constexpr char kLoginFormBody[] = "user=%s&password=%s&redirecturl=/";
constexpr char kLogoutUrlHttps[] = "https://%s:7443/dtxlogout.htm";
constexpr char kLogoutUrlHttp[] = "http://%s:7080/dtxlogout.htm";
// Header names of the login's answers are compared without regard to case (servers and proxies
// write them in any case); their values with case.
constexpr char kServerHeaderName[] = "Server";
constexpr char kServerValuePrefix[] = "DaltrixHTTPServer/";
constexpr char kServerValueFormat[] = "DaltrixHTTPServer/%d.%d";
constexpr char kSetCookieHeaderName[] = "Set-Cookie";
constexpr char kLoginSuccessHeaderName[] = "DtxObel-Login";
constexpr char kLoginSuccessValue[] = "success";
constexpr size_t kMaxLoginCredentials = 254;
constexpr int kLoginAttempts = 2;
constexpr int kLogoutTries = 3;

}  // namespace corlink
