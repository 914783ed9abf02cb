#include "agent/handlers/ktrproxyhandler.h"

#include <fstream>
#include <sstream>

#include "agent/core/clientconstants.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/obelclient.h"
#include "agent/handlers/handlerconst.h"
#include "foundation/smcfg.h"

namespace KtrProxy {

const std::vector<std::pair<std::string, std::string>> proxyRewriteTable = {
    {"/cgi-bin/ktrepository/", "/ktagent/ktrproxy/"},
    {"legacyuri=/ktrepository", "__KTRLEGACYURI__=/KTRM"},
    {"/ktrepository/catalog", "/ktagent/ktrproxy/catalog"},
    {"ktrepmgr.css", "/ktagent/dtxwh.css"},
    {"timedate.js", "/ktagent/timedate.js"},
    {"timedate.vb", "/ktagent/timedate.vb"},
    {"img/status_crit_13x13.gif", "/ktagent/img/iconCritical.png"},
    {"img/status_info_13x13.gif", "/ktagent/img/iconInform.png"},
    {"img/status_major_13x13.gif", "/ktagent/img/iconMajor.png"},
    {"img/status_minor_13x13.gif", "/ktagent/img/iconMinor.png"},
    {"img/status_norm_13x13.gif", "/ktagent/img/iconNormal.png"},
    {"img/status_unk_13x13.gif", "/ktagent/img/iconUnknown.png"},
    {"img/status_crit_15x15.gif", "/ktagent/img/iconCritical.png"},
    {"img/status_info_15x15.gif", "/ktagent/img/iconInform.png"},
    {"img/status_major_15x15.gif", "/ktagent/img/iconMajor.png"},
    {"img/status_minor_15x15.gif", "/ktagent/img/iconMinor.png"},
    {"img/status_norm_15x15.gif", "/ktagent/img/iconNormal.png"},
    {"img/status_unk_15x15.gif", "/ktagent/img/iconUnknown.png"},
    {"//", "/"},
    {"ktrepository", "ktagent"},
    {"ktagent/ktagent", "ktagent"},
};

namespace {

const char kProxyMark[] = "/ktrproxy";
const char kCgiRest[] = "/cgi";
const char kCatalog[] = "/catalog";
const char kMarker[] = "__KTRLEGACYURI__=/KTRM";
const char kLegacyUri[] = "legacyuri=/ktrepository";
const char kAddressStart[] = "https://";
const char kAddressPort[] = ":7443/ktrepository";

// A query name or value with the characters that would change its meaning encoded.
std::string encodePart(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "%26";
                break;
            case '#':
                out += "%23";
                break;
            case '+':
                out += "%2B";
                break;
            case '%':
                out += "%25";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace

std::string rewritePage(std::string page) {
    std::string out;
    for (const auto& [found, replacement] : proxyRewriteTable) {
        // Built anew per pair: the search resumes behind each replacement, on the rest of the
        // page as it was, and a long page is not shifted once per occurrence.
        std::size_t from = 0;
        std::size_t at = page.find(found);
        if (at == std::string::npos) continue;
        out.clear();
        out.reserve(page.size());
        for (; at != std::string::npos; at = page.find(found, from)) {
            out.append(page, from, at - from);
            out += replacement;
            from = at + found.size();
        }
        out.append(page, from, std::string::npos);
        page.swap(out);
    }
    return page;
}

bool repositoryUrl(const std::string& host, const std::string& path, CURLEncodedData query,
                   std::string& url) {
    const std::size_t mark = path.find(kProxyMark);
    if (mark == std::string::npos) return false;
    const std::string rest = path.substr(mark + std::char_traits<char>::length(kProxyMark));
    if (rest.empty()) return false;
    url = kAddressStart + host + kAddressPort + (rest == kCgiRest ? std::string(kCatalog) : rest);

    std::string text;
    for (NameValuePair p = query.First(); !p.name.empty(); p = query.Next()) {
        if (!text.empty()) text += '&';
        text += encodePart(p.name) + "=" + encodePart(p.value);
    }
    if (text.empty()) return true;
    const std::size_t marker = text.find(kMarker);
    if (marker != std::string::npos)
        text.replace(marker, std::char_traits<char>::length(kMarker), kLegacyUri);
    url += "?" + text;
    return true;
}

}  // namespace KtrProxy

GETKTRProxyHandler::GETKTRProxyHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

GETKTRProxyHandler::~GETKTRProxyHandler() = default;

int GETKTRProxyHandler::Handle() {
    ObelClientGet client;
    std::string host, account, password;
    {
        SmCfg settings(nullptr);
        host = settings.getValue(uString(PageConst::kRepositoryKey)).str();
        account = settings.getValue(uString(PageConst::kAccountKey)).str();
        password = settings.getValue(uString(PageConst::kPasswordKey)).str();
    }
    std::string url;
    if (!KtrProxy::repositoryUrl(host, GetRequestPath(), ecb->queryData, url)) {
        SetHttpStatus(PageConst::kStatusBadRequest);
        return 1;
    }
    ObelClient::HdrMap headers;
    headers.entries["Accept-Language"] = GetLanguage(true);
    client.SetRequestHeaders(headers);
    client.SetUrl(url);
    if (!account.empty()) {
        // Given credentials are an account login, not the single sign-on of a client without.
        client.SetCredentials(account, password);
        client.SetLoginMode(obel::kLoginModeAccount);
    }
    client.Execute();

    const std::string body = client.GetFileName();
    if (body.empty()) throw HttpException(PageConst::kStatusBadRequest, PageConst::kMsgNotServed);
    client.KeepFile(true, nullptr);
    std::string page;
    {
        std::ifstream in(body, std::ios::binary);
        if (!in) {
            // A body that cannot be read is no page, like none at all.
            client.KeepFile(false, nullptr);
            throw HttpException(PageConst::kStatusBadRequest, PageConst::kMsgNotServed);
        }
        std::ostringstream all;
        all << in.rdbuf();
        page = all.str();
    }
    // An answer without a body is no page either: the message, not an empty reply.
    if (page.empty()) {
        client.KeepFile(false, nullptr);
        throw HttpException(PageConst::kStatusBadRequest, PageConst::kMsgNotServed);
    }
    page = KtrProxy::rewritePage(page);
    SendResponse(kContentTypeHtml.c_str(), page.c_str(), 0, true);
    client.KeepFile(false, nullptr);
    return 1;
}

static HandlerRegistrar<GETKTRProxyHandler> proxyRegistrar(PageConst::kRouteProxy,
                                                           PageConst::kAnyBelow);
