// Where a browser says a request comes from: the fetch-site, origin and referrer headers of a
// request compared with the host it was sent to. Plain values and pure functions; safe to use
// from any thread.
#pragma once

#include <string>

// The request variables the comparison reads; an empty text stands for an absent variable.
struct RequestOrigin {
    std::string fetchSite;     // HTTP_SEC_FETCH_SITE
    std::string origin;        // HTTP_ORIGIN
    std::string referer;       // HTTP_REFERER
    std::string host;          // HTTP_HOST: host name and optional port, no scheme
    bool servedHttps = false;  // what the web host says it served the request over
};

// True when the browser marks the request as sent from another site: a fetch site of
// "cross-site" or "same-site"; an origin whose scheme differs from the served one or whose host
// or port differs from the request's host (default ports implied); or, without an origin, a
// referrer naming another host. A request with none of these headers is not foreign.
bool isForeignRequest(const RequestOrigin& request);
