#include "agent/handlers/ktrproxyhandler.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <vector>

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

// One pair of the table as a stage of a chain: it takes the text the stage before it gives, in
// pieces, and gives on what it made of it. A stage keeps back only the tail that may still
// begin an occurrence, so the page passes once through all stages in cache-sized pieces.
class RewriteStage {
public:
    RewriteStage(const std::string& found, const std::string& replacement)
        : found_(found), replacement_(replacement) {}

    // Takes the next piece; appends to out what is settled.
    void feed(const char* data, std::size_t length, std::string& out) {
        const std::size_t n = found_.size();
        std::size_t from = 0;
        if (!kept_.empty()) {
            if (length < n - 1) {
                // Too short to settle the kept tail: work on both together.
                kept_.append(data, length);
                const std::string joined = std::move(kept_);
                kept_.clear();
                scan(joined.data(), joined.size(), 0, out);
                return;
            }
            // Occurrences that begin in the kept tail end within the first n - 1 bytes.
            std::string seam = kept_;
            seam.append(data, n - 1);
            std::size_t pos = 0;
            for (;;) {
                const std::size_t at = seam.find(found_, pos);
                if (at == std::string::npos || at >= kept_.size()) break;
                out.append(seam, pos, at - pos);
                out += replacement_;
                pos = at + n;
            }
            if (pos < kept_.size()) out.append(kept_, pos, std::string::npos);
            from = pos > kept_.size() ? pos - kept_.size() : 0;
            kept_.clear();
        }
        scan(data, length, from, out);
    }
    // The end of the page: what was kept back holds no occurrence.
    void finish(std::string& out) {
        out += kept_;
        kept_.clear();
    }

private:
    // Replaces from `from` on, resuming behind each occurrence; keeps back the tail that may
    // begin one.
    void scan(const char* text, std::size_t size, std::size_t from, std::string& out) {
        const std::size_t n = found_.size();
        while (size - from >= n) {
            const void* hit = memmem(text + from, size - from, found_.data(), n);
            if (!hit) break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text);
            out.append(text + from, at - from);
            out += replacement_;
            from = at + n;
        }
        const std::size_t settled = size - from >= n ? size - (n - 1) : from;
        out.append(text + from, settled - from);
        kept_.assign(text + settled, size - settled);
    }

    const std::string& found_;
    const std::string& replacement_;
    std::string kept_;
};

namespace {
constexpr std::size_t kRewritePiece = 16 * 1024;
}  // namespace

PageRewriter::PageRewriter() {
    stages_.reserve(proxyRewriteTable.size());
    for (const auto& [found, replacement] : proxyRewriteTable)
        stages_.emplace_back(found, replacement);
}

PageRewriter::~PageRewriter() = default;

void PageRewriter::add(const char* data, std::size_t length) {
    for (std::size_t at = 0; at < length; at += kRewritePiece)
        runPiece(data + at, std::min(kRewritePiece, length - at), false);
}

const std::string& PageRewriter::finish() {
    runPiece(nullptr, 0, true);
    return result_;
}

void PageRewriter::runPiece(const char* data, std::size_t length, bool last) {
    // The piece goes through every stage; the last stage writes into the result.
    const char* text = data;
    std::size_t size = length;
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        const bool final = i + 1 == stages_.size();
        std::string& target = final ? result_ : out_;
        if (!final) out_.clear();
        stages_[i].feed(text, size, target);
        if (last) stages_[i].finish(target);
        if (!final) {
            in_.swap(out_);
            text = in_.data();
            size = in_.size();
        }
    }
}

std::string rewritePage(const std::string& page) {
    PageRewriter rewriter;
    rewriter.add(page.data(), page.size());
    return rewriter.finish();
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

namespace {

constexpr std::size_t kReadPiece = 16 * 1024;

// The file through the rewriter, piece by piece.
bool rewriteFile(const std::string& path, KtrProxy::PageRewriter& rewriter) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    char piece[kReadPiece];
    std::size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) rewriter.add(piece, got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

}  // namespace

GETKTRProxyHandler::GETKTRProxyHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

GETKTRProxyHandler::~GETKTRProxyHandler() = default;

int GETKTRProxyHandler::Handle() {
    ObelClientGet client;
    client.SetExchangeKind(obel::ExchangeKind::kCall);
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
    // The body goes through the rewrite as it is read: no copy of the page is made.
    KtrProxy::PageRewriter rewriter;
    if (!rewriteFile(body, rewriter)) {
        // A body that cannot be read is no page, like none at all.
        client.KeepFile(false, nullptr);
        throw HttpException(PageConst::kStatusBadRequest, PageConst::kMsgNotServed);
    }
    const std::string& rewritten = rewriter.finish();
    // An answer without a body is no page either: the message, not an empty reply.
    if (rewritten.empty()) {
        client.KeepFile(false, nullptr);
        throw HttpException(PageConst::kStatusBadRequest, PageConst::kMsgNotServed);
    }
    SendResponse(kContentTypeHtml.c_str(), rewritten.c_str(), 0, true);
    client.KeepFile(false, nullptr);
    return 1;
}

static HandlerRegistrar<GETKTRProxyHandler> proxyRegistrar(PageConst::kRouteProxy,
                                                           PageConst::kAnyBelow);
