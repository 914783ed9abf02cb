// ObelClient: the agent's HTTP(S) requests to the repository and the management host over
// libcorlink. A client owns one library handle and the cache files that hold its response
// bodies (deleted with the object unless kept); a server asking for a login (401, 403, 302)
// makes the client log in once and repeat the request. An answer the library did not take
// whole (cut short, over a bound, too slow, malformed, in a coding) or could not spool is a failed
// exchange: status -1 (0 when not even its status line came), the library's error
// (GetAnswerError) and no body file; so is one whose server certificate was refused (status 0).
// Each exchange is bounded as a whole by the deadline of its kind (SetExchangeKind,
// clientconstants.h). A client belongs to one thread; many clients may run at once on
// different threads (their logins are serialised process-wide).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "agent/core/clientconstants.h"
#include "corlink/corlink.h"
#include "foundation/ustring.h"

class ObelClient {
public:
    // Orders header names without regard to case.
    struct lessI {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    // Header name -> value; "content-type" and "Content-Type" are one key.
    class HdrMap {
    public:
        using Map = std::map<std::string, std::string, lessI>;

        HdrMap() = default;
        HdrMap(const HdrMap&) = default;
        HdrMap& operator=(const HdrMap&) = default;
        virtual ~HdrMap() = default;

        // Every entry in map order as name, ": ", value, CR LF.
        std::string ToString() const;

        Map entries;
    };

    virtual ~ObelClient();
    ObelClient(const ObelClient&) = delete;
    ObelClient& operator=(const ObelClient&) = delete;

    // Runs the exchange (with one login and retry when the server asks for one). Throws only
    // ObelClientLoginException.
    virtual void Execute() = 0;

    // Stores the URL with its query part encoded by UrlEncodeQuery.
    void SetUrl(const std::string& url);
    void SetCredentials(const std::string& userName, const std::string& password);
    // The setting usernamepassword: "yes" logs in by account, anything else by single sign-on.
    void SetLoginMode(const std::string& mode);
    void SetRequestHeaders(const HdrMap& headers);
    // What the client fetches, which sets the deadline of each of its exchanges (a login's own
    // exchanges have the login's); kCall until named.
    void SetExchangeKind(obel::ExchangeKind kind) { exchangeKind = kind; }

    // Status of the last exchange: 0 when none was answered, -1 after a failure (an exception,
    // or an answer that brought its status line but was not taken whole).
    std::int32_t GetStatus() const { return status; }
    // Why the library did not take the last exchange's answer whole (ZCE_ANSWER_CUT,
    // ZCE_ANSWER_TOO_LARGE, ZCE_ANSWER_TOO_SLOW also past the deadline, ZCE_ANSWER_MALFORMED,
    // ZCE_ANSWER_CODING) or refused the server's certificate (ZCE_CERT_...), ZCE_NO_ERROR
    // otherwise.
    std::int32_t GetAnswerError() const { return answerError; }
    // The status the last exchange's status line gave, also when the answer was then refused;
    // 0 when none came.
    std::int32_t GetAnswerStatus() const { return answerStatus; }
    // Why the library ended the exchange that made this client's login fail (the status page's,
    // the login page's or form's), ZCE_NO_ERROR when none did.
    std::int32_t GetLoginError() const { return loginError; }
    // The response's header lines by name, plus "Status" as GetStatus gives it; bounded as the
    // library bounds a head (100 KiB, 300 lines an answer).
    const HdrMap& GetResponseHeaders() const { return responseHeaders; }
    // The kept file name when set, else the newest cache file, else "".
    std::string GetFileName() const;
    // With keep, the newest body file outlives the object (moved to `name` when given); without,
    // a kept file is deleted with the object again. False when the move failed.
    bool KeepFile(bool keep, const char* name);
    std::int32_t GetLoginState() const { return loginState; }

    // Logs in at the management host of the URL's host (see clientconstants.h for the states);
    // at most once per client. Called by Execute and on a redirect to the login page.
    void Login();

    // Logs the agent out of the web management host at `host`.
    static void Logout(const std::string& host);

    // Sets a library handle's deadline to that of kind, scaled like the other time-outs.
    static void SetDeadline(HTTPClientPacket* handle, obel::ExchangeKind kind);

    // Read by the single-sign-on login.
    const uString& GetSsoKeyText() const { return ssoKey; }
    const std::string& GetSsoToken() const { return ssoToken; }
    void SetSsoKey(const uString& key, const std::string& token) {
        ssoKey = key;
        ssoToken = token;
    }

protected:
    ObelClient();
    // The library's progress callback; the user object is the client.
    static int OnProgress(HTTPClientPacket* transaction);
    // Steps shared by both methods: the exchange, one login and retry when the server asks
    // for it, and the kept file; failures leave the status -1.
    void RunExchange(const std::function<void()>& exchange);
    // After a failed answer: status -1 (unless none came), and every body file deleted.
    void DropFailedAnswer();

    HTTPClientPacket* handle;
    bool keepFlag;
    std::int32_t status;
    HdrMap requestHeaders;
    HdrMap workingHeaders;
    HdrMap responseHeaders;
    std::string keptFileName;
    std::string url;
    std::string userName;
    std::string password;
    std::string host;
    std::string loginMode;
    uString ssoKey;
    std::string ssoToken;
    std::int32_t loginState;
    std::list<std::string> cacheFiles;  // newest first
    char loginCookie[256];
    std::uint32_t loginCookieLength;
    // The library did not take the answer of the exchange under way whole, or could not spool
    // its body.
    bool answerFailed = false;
    std::int32_t answerError = ZCE_NO_ERROR;
    std::int32_t answerStatus = 0;
    std::int32_t loginError = ZCE_NO_ERROR;
    obel::ExchangeKind exchangeKind = obel::ExchangeKind::kCall;
};

class ObelClientGet : public ObelClient {
public:
    ObelClientGet() = default;
    ~ObelClientGet() override = default;
    void Execute() override;
};

class ObelClientPost : public ObelClient {
public:
    ObelClientPost() = default;
    ~ObelClientPost() override = default;
    void Execute() override;

    void SetBody(const std::string& text) { body = text; }
    // 0 "text/xml", 1 "text/html", any other "application/octet-stream"; a request header
    // "content-type" overrides it.
    void SetContentKind(std::int32_t kind) { contentKind = kind; }

private:
    std::string body;
    std::int32_t contentKind = 0;
};

// The server still asked for a login after the retry.
class ObelClientLoginException {
public:
    ObelClientLoginException(const std::string& host, std::int32_t status,
                             const std::string& headerText)
        : host(host), status(status), headerText(headerText) {}
    ObelClientLoginException(const ObelClientLoginException&) = default;
    virtual ~ObelClientLoginException() = default;

    std::string host;
    std::int32_t status;  // always 302
    std::string headerText;
};

// The URL with every blank of its query as "+" and every control or non-ASCII byte of it as
// "%xx" (lower-case hex); the part up to the first "?" is unchanged. Null gives "".
std::string UrlEncodeQuery(const char* url);
