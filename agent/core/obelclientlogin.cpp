// ObelClient::Login: the status page (by account or single sign-on), then the web login.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/core/clientconstants.h"
#include "agent/core/obelclient.h"
#include "agent/core/ssotoken.h"
#include "foundation/hostinfo.h"
#include "foundation/namedlock.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/strutil.h"

namespace {

// The process-wide "login in progress" flag. A login of another thread is waited for, so that
// concurrent requests do not fail for nothing; the owner's own nested requests (status page,
// key page) find it taken and do not log in.
class LoginFlag {
public:
    static LoginFlag& instance() {
        static LoginFlag flag;
        return flag;
    }

    // True when taken; false when the calling thread already holds it.
    bool take() {
        // Each pass waits on the condition without GlobalLock, then takes GlobalLock before mutex_
        // and checks again, because another thread may have taken the flag between the wake-up and
        // the re-lock; the loser waits again.
        const auto self = std::this_thread::get_id();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (busy_ && owner_ == self) return false;
                freed_.wait(lock, [this] { return !busy_; });
            }
            OsUtil::GlobalLock global;
            std::lock_guard<std::mutex> lock(mutex_);
            if (!busy_) {
                busy_ = true;
                owner_ = self;
                return true;
            }
        }
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
            owner_ = std::thread::id();
        }
        // Every waiter wakes and rechecks; only one of them wins the flag in take.
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool busy_ = false;
    std::thread::id owner_;
};

struct LoginFlagHold {
    // Releases the flag on every return from Login after take succeeded.
    ~LoginFlagHold() { LoginFlag::instance().release(); }
};

enum ServerKind { kKindUnknown = 0, kKind1 = 1, kKind2 = 2 };

bool startsWithI(const char* text, const char* prefix) {
    return strnicmp(text, prefix, std::strlen(prefix)) == 0;
}

// The kind named by the first "HTTPServer=" line of the status page body.
ServerKind readServerKind(const std::string& path) {
    // A missing or unreadable body gives kKindUnknown. fgets splits a line longer than
    // kStatusLineMax, so its rest is read as a line of its own; only the first line starting with
    // the prefix, in any case, decides the kind.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return kKindUnknown;
    ServerKind kind = kKindUnknown;
    char line[obel::kStatusLineMax + 1];
    while (std::fgets(line, sizeof line, f)) {
        if (!startsWithI(line, obel::kServerLinePrefix)) continue;
        const char* rest = line + std::strlen(obel::kServerLinePrefix);
        if (startsWithI(rest, obel::kServerKind1)) {
            kind = kKind1;
        } else if (startsWithI(rest, obel::kServerKind2)) {
            kind = kKind2;
        }
        break;
    }
    std::fclose(f);
    return kind;
}

bool isKind1User(const std::string& userName) {
    // Lowercasing the name makes the comparison ignore case.
    const std::string lower = OsUtil::toLowerCase(userName);
    for (const char* user : obel::kKind1Users)
        if (lower == user) return true;
    return false;
}

}  // namespace

void ObelClient::Login() {
    // These two checks run on every call and overwrite loginState even after a login was tried.
    if (stricmp(loginMode.c_str(), obel::kLoginModeAccount) == 0 && userName.empty()) {
        loginState = obel::kLoginNoUser;
        return;
    }
    if (url.empty()) {
        loginState = obel::kLoginBadUrl;
        return;
    }
    if (loginState != obel::kLoginNotTried) return;

    const std::size_t schemeEnd = url.find("//");
    const std::string rest = schemeEnd == std::string::npos ? url : url.substr(schemeEnd + 2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        loginState = obel::kLoginBadUrl;
        return;
    }
    const std::string hostPart = rest.substr(0, slash);
    const std::size_t colon = hostPart.rfind(':');
    const std::string loginHost = colon == std::string::npos ? hostPart : hostPart.substr(0, colon);
    if (loginHost.empty()) {
        loginState = obel::kLoginBadUrl;
        return;
    }

    // The status page fetched below can reach Login again through its own RunExchange; it finds
    // the flag held by this thread and stops as kLoginBusy instead of recursing.
    if (!LoginFlag::instance().take()) {
        loginState = obel::kLoginBusy;
        return;
    }
    LoginFlagHold hold;
    host = loginHost;

    // The login always goes over kHttpsPrefix and kHostPort, whatever scheme and port the request
    // URL had.
    const std::string base = std::string(obel::kHttpsPrefix) + host + obel::kHostPort;
    std::string statusUrl;
    if (stricmp(loginMode.c_str(), obel::kLoginModeAccount) == 0) {
        statusUrl = base + obel::kStatusPagePath;
    } else {
        const std::string keyFile = OsUtil::underRoot(obel::kSsoKeyFile);
        if (!OsUtil::isFile(keyFile)) {
            loginState = obel::kLoginSsoNoKeyFile;
            return;
        }
        const std::string localHost = OsUtil::getHostName().str();
        switch (GetSsoKey(*this, keyFile, host, localHost)) {
            case obel::kSsoOk:
                break;
            case obel::kSsoKeyFileUnreadable:
                loginState = obel::kLoginSsoKeyUnreadable;
                return;
            case obel::kSsoNoPrivateKey:
                loginState = obel::kLoginSsoNoPrivateKey;
                return;
            case obel::kSsoSignFailed:
                loginState = obel::kLoginSsoSignFailed;
                return;
            // Any result not listed ends as kLoginSsoNoKey.
            default:
                loginState = obel::kLoginSsoNoKey;
                return;
        }
        statusUrl = base + obel::kSsoPagePath + "?TKN=" + ssoToken + "&KEY=" + ssoKey.str() +
                    "&JY=" + localHost + "&UN=" + obel::kSsoUser + "&UA=" + obel::kSsoAccessLevel +
                    "&URL=" + base + obel::kSsoTargetPath;
    }

    ServerKind kind;
    {
        // Scoped so the status page's body file is deleted as soon as the kind has been read.
        ObelClientGet statusPage;
        statusPage.SetExchangeKind(obel::ExchangeKind::kLogin);
        statusPage.SetUrl(statusUrl);
        statusPage.Execute();
        if (statusPage.GetStatus() != obel::kStatusOk) {
            loginState = obel::kLoginStatusPage;
            loginError = statusPage.GetAnswerError();
            return;
        }
        kind = readServerKind(statusPage.GetFileName());
    }
    // These states do not stop the login: a later success overwrites both, while a failure keeps
    // them unless the kind is Kind2.
    if (kind == kKindUnknown) loginState = obel::kLoginUnknownKind;
    if (kind == kKind1 && !isKind1User(userName)) loginState = obel::kLoginFailedKind1User;

    // The library writes the cookie and its length, so both are reset to the full buffer before
    // the call.
    std::memset(loginCookie, 0, sizeof loginCookie);
    loginCookieLength = sizeof loginCookie;
    // The login's exchanges run on this client's handle under the login's deadline; the client's
    // own comes back for its next exchange.
    SetDeadline(handle, obel::ExchangeKind::kLogin);
    const int result = ZAPHRemoteObelLogin(handle, host.c_str(), userName.c_str(), password.c_str(),
                                           loginCookie, &loginCookieLength);
    SetDeadline(handle, exchangeKind);
    if (result != ZRL_NO_ERROR) loginError = ZAPHClientError(handle);
    if (result == ZRL_NO_ERROR) {
        // An empty cookie is stored as the marker so the header still exists; it goes into
        // requestHeaders, which RunExchange copies into workingHeaders for the repeat.
        requestHeaders.entries[obel::kHeaderCookie] =
            loginCookie[0] ? std::string(loginCookie) : std::string(obel::kNullCookieMarker);
        loginState = kind == kKind1   ? obel::kLoginDoneKind1
                     : kind == kKind2 ? obel::kLoginDoneKind2
                                      : obel::kLoginDoneUnknownKind;
    } else if (kind == kKind1) {
        if (loginState != obel::kLoginFailedKind1User) loginState = obel::kLoginFailedKind1;
    } else if (kind == kKind2) {
        loginState = obel::kLoginFailedKind2;
    }
}
