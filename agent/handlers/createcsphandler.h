// CreateCSPHandler: the pages of the custom package wizard at "/ktrepository/createcsp": the
// first page over the lite repository's catalog, the header frame, the catalog check frame (or
// the busy page while the catalog is rebuilt) and the creation page carrying the wizard's own
// parameters. Each rendered page is written to its fixed file in the cache directory under a
// lock of its own and its bytes are sent as the reply. Needs OPER_READ_WRITE; made per request.
#pragma once

#include <string>

#include "agent/core/requesthandler.h"
#include "foundation/xslt.h"

namespace CreateCsp {
constexpr char kRoute[] = "/ktrepository/createcsp";

constexpr char kPageParam[] = "page";
constexpr char kFrameParam[] = "frame";
constexpr char kOsParam[] = "operatingsystem";
constexpr char kFrameTop[] = "top";
constexpr char kFrameCheckCat[] = "checkcat";

constexpr char kFirstPageXsl[] = "ktrm_createpg1.xsl";
constexpr char kCreationXsl[] = "ktrm_catcreatewiz.xsl";
constexpr char kCheckCatXsl[] = "ktrm_checkcat.xsl";
constexpr char kBusyXsl[] = "busyinv.xsl";
constexpr char kHeaderPage[] = "createhdr.htm";
constexpr char kPlaceholder[] = "dummy.xml";  // in the configuration directory

// Outputs in the cache directory.
constexpr char kFirstPageOut[] = "cspcreate.htm";
constexpr char kCreationOut[] = "cspcreate1.htm";
constexpr char kCheckOut[] = "cspcreate2.htm";

constexpr char kEscapedDot[] = "%26%23x2E;";
constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n";

// A parameter name or value as the creation page's stylesheet takes it: full stops, ASCII
// digits and letters and characters from U+0100 on stay (as UTF-8; beyond U+FFFF as two
// surrogates of three bytes each, the form the stylesheet parameter reads); every other
// character becomes "%26%23x" + its code in upper-case hex (two digits below U+0100) + ";", so
// that ';' only ever ends such an escape. A byte that is not part of valid UTF-8 counts as the
// character of its value.
std::string escapeParamText(const std::string& utf8);

// The `paramlist` text: one "<param name='N' value='V'/>" per parameter whose name and value
// are both non-empty, in the list's order, both escaped.
std::string buildParamList(CURLEncodedData params);
}  // namespace CreateCsp

class CreateCSPHandler : public RequestHandler {
public:
    explicit CreateCSPHandler(CEcb* ecb);
    explicit CreateCSPHandler(const RequestHandler& other);
    ~CreateCSPHandler() override;

    // Serves the page the query asks for; returns 1.
    int Handle() override;

private:
    // Renders `source` through the localized stylesheet into the cache file `output` and sends
    // the page; the message page 971 when the file cannot be made or the transform fails.
    void renderAndSend(const char* stylesheet, const XSLTParameters& params,
                       const std::string& source, const char* output);
    void sendHeaderFrame();
};
