// Where a browser says a form post comes from, against the host it was sent to.
#include "agent/core/requestorigin.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestOrigin, HeaderCombinations) {
    struct Case {
        const char* fetchSite;
        const char* origin;
        const char* referer;
        const char* host;
        bool https;
        bool foreign;
    };
    const Case cases[] = {
        // No browser marks at all: scripts and the management host's own calls.
        {"", "", "", "h:7443", true, false},
        {"", "", "", "", false, false},
        // The browser's own word.
        {"cross-site", "", "", "h:8080", false, true},
        {"same-site", "", "", "h:8080", false, true},
        {"Cross-Site", "", "", "h:8080", false, true},
        {"same-origin", "", "", "h:8080", false, false},
        {"none", "", "", "h:8080", false, false},
        {"cross-site", "http://h:8080", "", "h:8080", false, true},  // wins over a matching Origin
        // Origin against Host; the scheme against what the host says it served.
        {"", "http://h:8080", "", "h:8080", false, false},
        {"", "HTTP://H:8080", "", "h:8080", false, false},
        {"", "https://h:7443", "", "h:7443", true, false},  // TLS ended in front of the agent
        {"", "http://h:7443", "", "h:7443", true, true},    // scheme differs from the served one
        {"", "https://h:7443", "", "h:7443", false, true},
        {"", "http://evil.example", "", "h:8080", false, true},
        {"", "http://h:8081", "", "h:8080", false, true},  // another port
        {"", "http://h.evil:8080", "", "h:8080", false, true},
        {"", "http://h", "", "h", false, false},  // default ports implied
        {"", "http://h:80", "", "h", false, false},
        {"", "http://h", "", "h:80", false, false},
        {"", "https://h", "", "h:443", true, false},
        {"", "https://h:443", "", "h", true, false},
        {"", "http://h", "", "h:443", false, true},
        {"", "https://h", "", "h", false, true},
        {"", "http://[::1]:8080", "", "[::1]:8080", false, false},
        {"", "http://[::1]:8081", "", "[::1]:8080", false, true},
        {"", "null", "", "h:8080", false, true},     // an opaque origin
        {"", "http://h:8080", "", "", false, true},  // no Host to compare with
        {"", "http://h:8080", "http://evil.example/", "h:8080", false, false},  // Origin decides
        // Without Origin, the Referer's host.
        {"", "", "http://h:8080/ktagent/logopts", "h:8080", false, false},
        {"", "", "http://H:8080/x", "h:8080", false, false},
        {"", "", "http://evil.example/page.html", "h:8080", false, true},
        {"", "", "http://evil.example/?h:8080", "h:8080", false, true},
        {"", "", "http://h:8080@evil.example/", "h:8080", false, true},
        {"", "", "about:blank", "h:8080", false, false},  // names no host
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fetchSite) + " | " + c.origin + " | " + c.referer + " | " +
                     c.host + (c.https ? " | https" : ""));
        RequestOrigin request;
        request.fetchSite = c.fetchSite;
        request.origin = c.origin;
        request.referer = c.referer;
        request.host = c.host;
        request.servedHttps = c.https;
        EXPECT_EQ(isForeignRequest(request), c.foreign);
    }
}

}  // namespace
