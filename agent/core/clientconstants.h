// Fixed texts, codes and sizes of the outbound client (ObelClient), its login and the
// repository's XML method calls, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corlink/corlink.h"

namespace obel {

// The client library's connect and receive time-outs (its defaults), set through the clock seam
// so that scaled tests never wait on a silent peer for minutes.
constexpr std::int64_t kConnectTimeoutMs = CORLINK_DEFAULT_CONNECT_TIMEOUT_MS;
constexpr std::int64_t kReceiveTimeoutMs = CORLINK_DEFAULT_RECEIVE_TIMEOUT_MS;
// The minimum rate of a body (bytes per second over each window), the window scaled likewise.
constexpr std::int32_t kMinBytesPerSecond = CORLINK_DEFAULT_MIN_BYTES_PER_SECOND;
constexpr std::int64_t kRateWindowMs = CORLINK_DEFAULT_RATE_WINDOW_MS;
// The largest answer body taken (the largest package the repository may serve), in MiB: its key
// in section "KTA" of the agent's INI file, its default and the largest value it may take.
constexpr char kIniMaxDownload[] = "MaxDownloadMB";
constexpr std::int64_t kMaxDownloadDefaultMiB = CORLINK_DEFAULT_MAX_BODY_MIB;
constexpr std::int64_t kMaxDownloadLimitMiB = std::int64_t{1} << 20;

// What an exchange fetches (ObelClient::SetExchangeKind), which sets its deadline: the bound on
// the whole exchange, from the request's start to the body's end, that no pacing of the peer
// stretches. Every deadline is enforced here, through the client library, scaled like the other
// time-outs (QVKTATIMESCALE); past it the exchange fails as too slow (ZCE_ANSWER_TOO_SLOW).
enum class ExchangeKind : std::int32_t {
    kCall,        // a small answer: the repository's version call, completion events, the
                  // repository manager's pages (a client's kind until it names one)
    kLogin,       // each exchange of a login at the management host: status page, key page,
                  // login page and form, logout
    kCatalog,     // the repository's catalog for the extended inventory
    kDependency,  // the repository's answer to a dependency check
    kPackage,     // a package or tool file from the repository
};
struct ExchangeDeadline {
    std::int64_t fixedMs;         // the whole exchange; a package's until its length is known
    std::int64_t bytesPerSecond;  // a package's: its length at this rate is added (0: none)
    std::int64_t capMs;           // never more than this
};
// Small answers: the connect and receive limits (kConnectTimeoutMs + kReceiveTimeoutMs) leave
// room for a slow server within them; a login's pages are smaller still.
constexpr ExchangeDeadline kCallDeadline = {5 * 60 * 1000, 0, 5 * 60 * 1000};
constexpr ExchangeDeadline kLoginDeadline = {2 * 60 * 1000, 0, 2 * 60 * 1000};
// The repository computes a catalog and a dependency answer before sending it (its head may take
// the whole receive limit); a catalog runs to megabytes.
constexpr ExchangeDeadline kCatalogDeadline = {10 * 60 * 1000, 0, 10 * 60 * 1000};
constexpr ExchangeDeadline kDependencyDeadline = {5 * 60 * 1000, 0, 5 * 60 * 1000};
// A package: the receive limit plus its size at 32 KiB/s, the least rate at which a download is
// still of use (without a length: the largest body, MaxDownloadMB), at most 12 hours.
constexpr ExchangeDeadline kPackageDeadline = {kReceiveTimeoutMs, 32 * 1024, 12 * 60 * 60 * 1000};

// Login states (ObelClient::GetLoginState).
enum LoginState : std::int32_t {
    kLoginNotTried = -1,
    kLoginBusy = 0,         // a login of this thread was already running (nested request)
    kLoginNoUser = 1,       // account login without a user name
    kLoginBadUrl = 2,       // empty URL, no "/" after the host, or no host
    kLoginStatusPage = 3,   // the status page (or the SSO request) did not answer 200
    kLoginUnknownKind = 4,  // no recognised server kind; the web login failed
    kLoginDoneKind1 = 10,
    kLoginFailedKind1 = 11,
    kLoginFailedKind1User = 12,
    kLoginDoneKind2 = 20,
    kLoginFailedKind2 = 21,
    kLoginDoneUnknownKind = 30,
    kLoginSsoNoKeyFile = 40,
    kLoginSsoKeyUnreadable = 41,
    kLoginSsoNoPrivateKey = 42,
    kLoginSsoSignFailed = 43,
    kLoginSsoNoKey = 44,
};

// Results of GetSsoKey.
enum SsoKeyResult : int {
    kSsoNoKey = 0,
    kSsoOk = 1,
    kSsoKeyFileUnreadable = 2,
    kSsoNoPrivateKey = 3,
    kSsoSignFailed = 4,
};

// HTTP statuses the client reacts to.
constexpr std::int32_t kStatusOk = 200;
constexpr std::int32_t kStatusFound = 302;
constexpr std::int32_t kStatusUnauthorized = 401;
constexpr std::int32_t kStatusForbidden = 403;
constexpr std::int32_t kStatusFailed = -1;

// Content kinds of ObelClientPost.
constexpr std::int32_t kContentXml = 0;
constexpr std::int32_t kContentHtml = 1;
constexpr char kContentTypeXml[] = "text/xml";
constexpr char kContentTypeHtml[] = "text/html";
constexpr char kContentTypeOctets[] = "application/octet-stream";

constexpr char kHeaderStatus[] = "Status";
constexpr char kHeaderCookie[] = "Cookie";
constexpr char kHeaderContentType[] = "content-type";

// Login at the management host.
constexpr char kLoginModeAccount[] = "yes";
constexpr char kHttpsPrefix[] = "https://";
constexpr char kHostPort[] = ":7443";
constexpr char kStatusPagePath[] = "/proxy/jystatusreport";
constexpr char kSsoPagePath[] = "/proxy/SSO";
constexpr char kGetKeyPath[] = "/Proxy/GetKey";
constexpr char kSsoTargetPath[] = "/ktrepository";
constexpr char kSsoUser[] = "KTAUSER";
constexpr char kSsoAccessLevel[] = "4";
constexpr char kSsoKeyFile[] = "/etc/opt/qv/sslshare/file.pem";
constexpr char kServerLinePrefix[] = "HTTPServer=";
constexpr char kServerKind1[] = "Daltrix HTTP Server";
constexpr char kServerKind2[] = "DaltrixHTTPServer/";
constexpr std::size_t kStatusLineMax = 998;
constexpr const char* kKind1Users[] = {"administrator", "operator", "user"};
constexpr std::size_t kLoginCookieSize = 256;
constexpr char kNullCookieMarker[] =
    "ZAPHRemoteObelLogin+returned+ZRL_NO_ERROR+with+a+NULL+cookie!";

// Repository XML methods.
constexpr char kRepositoryPath1[] = "/cgi-bin/ktrepository/cgi";
constexpr char kRepositoryPath2[] = "/ktrepository";
constexpr char kVersionCallStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><method version=\"1.0\" name=\"SRGetVersion\" "
    "type=\"call\">  <caller name=\"";
constexpr char kVersionCallMiddle[] = "\" taskid=\"";
constexpr char kVersionCallEnd[] = "\"/></method>";
constexpr char kVersionXPath[] = "method/output/version";
constexpr std::size_t kVersionReplyMax = 2047;
constexpr int kSecondAttemptLimitSeconds = 60;

// Settings read by the version call.
constexpr char kSettingRepository[] = "softwareRepository";
constexpr char kSettingLoginName[] = "srLoginAccountName";
constexpr char kSettingLoginPassword[] = "srLoginPassword";
constexpr char kSettingLoginMode[] = "usernamepassword";

}  // namespace obel
