// GETKTRProxyHandler: the repository manager's pages shown through the agent. A request below
// "/ktagent/ktrproxy/" is fetched from the repository host's "/ktrepository" pages over HTTPS
// with the repository login of the settings; the page's links are rewritten by
// proxyRewriteTable to lead back through the proxy or to the agent's own resources. Made per
// request; the table is fixed before main and only read afterwards.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/core/requesthandler.h"

namespace KtrProxy {

// The rewrite pairs (text found, replacement), applied in this order.
extern const std::vector<std::pair<std::string, std::string>> proxyRewriteTable;

// The page with every pair of the table applied: each occurrence replaced, the search resuming
// behind the inserted replacement; later pairs work on the result of earlier ones. One pass
// over the page: the pairs work as a chain on cache-sized pieces.
std::string rewritePage(const std::string& page);

class RewriteStage;

// The same rewrite of a page that arrives in pieces. Not safe to share between threads.
class PageRewriter {
public:
    PageRewriter();
    ~PageRewriter();
    PageRewriter(const PageRewriter&) = delete;
    PageRewriter& operator=(const PageRewriter&) = delete;

    // The next piece of the page.
    void add(const char* data, std::size_t length);
    // The whole page rewritten; call once, after the last piece. Lives as long as the object.
    const std::string& finish();

private:
    void runPiece(const char* data, std::size_t length, bool last);

    std::vector<RewriteStage> stages_;
    std::string in_, out_;  // a piece between two stages
    std::string result_;
};

// The repository address for a request path below "/ktrproxy" and the request's query pairs
// (names and values percent-encoded where "&", "#", "+", "%" would change them; the first
// marker of the repository's own "legacyuri" turned back). False when the path holds no
// "/ktrproxy" or ends there.
bool repositoryUrl(const std::string& host, const std::string& path, CURLEncodedData query,
                   std::string& url);

}  // namespace KtrProxy

class GETKTRProxyHandler : public RequestHandler {
public:
    explicit GETKTRProxyHandler(CEcb* ecb);
    ~GETKTRProxyHandler() override;
    // Status 400 without a body for a path that names no page; HttpException(400, 701) when the
    // repository gave no page.
    int Handle() override;
};
