/*
 * GETMsgHandler collects from the query a message id, link, detail text, redirect parameters and
 * the positional arguments %1, %2 and so on. It formats the message text and transforms the
 * message file with "msg.xsl". The resulting HTML is sent in one response. When the transform
 * fails it logs the failure and shows the render-failed message, or a fixed page if that message
 * itself was the one being rendered.
 */
#include "agent/handlers/msghandler.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/xslt.h"

namespace {

const char kStylesheet[] = "msg.xsl";
const char kDataParam[] = "data";
// Only the first 7 characters are read, so "12345678" yields id 1234567.
constexpr std::size_t kIdDigits = 7;
// Each argument is cut to 1024 wide characters.
constexpr std::size_t kMaxArgLength = 1024;
const char kFixedPage[] =
    "<html><body><center><font face=\"Arial\" size=\"2\"><b>Unable to generate response "
    "message</b></font></center></body></html>";

// An optional sign and the leading digits; no digits give 0.
long leadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

void addParam(XSLTParameters& params, const XMLCh* name, const std::string& value) {
    params.add(name, xslParamLiteral(value));
}

}  // namespace

GETMsgHandler::GETMsgHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

GETMsgHandler::~GETMsgHandler() = default;

int GETMsgHandler::Handle() {
    XSLTTransform transform;
    transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, kStylesheet));
    XSLTParameters params;

    const CURLEncodedData list = GetParameters();
    std::string idText;
    // An empty query sends no parameters at all, not even an empty message text.
    if (!list.ToString().empty()) {
        long id = -1;
        idText = list.Get(MsgPage::kMessageId);
        if (!idText.empty()) {
            // Text without digits reads as 0, so "abc" gives id 0; a negative id such as "-5" is
            // dropped and no text is formatted.
            id = leadingNumber(idText.substr(0, kIdDigits));
            if (id >= 0) {
                // The id is passed on normalised, so "042x" becomes "42".
                idText = std::to_string(id);
                addParam(params, XslParam::kMsgId, idText);
            }
        }
        const std::string link = list.Get(MsgPage::kLinkHref);
        if (!link.empty()) addParam(params, XslParam::kLinkHref, link);
        std::string detail = list.Get(MsgPage::kDetailInfo);
        if (detail.empty()) detail = list.Get(kDataParam);
        if (!detail.empty()) addParam(params, XslParam::kDetailInfo, detail);
        const std::string redir = list.Get(MsgPage::kRedirParams);
        if (!redir.empty()) addParam(params, XslParam::kRedirParams, redir);

        std::vector<uString> args;
        // Arguments stop at the first missing or empty one: with only %1 and %3 given, just %1 is
        // used.
        for (int n = 1;; ++n) {
            const std::string arg = list.Get("%" + std::to_string(n));
            if (arg.empty()) break;
            const uString text(arg);
            args.push_back(text.wstr().size() > kMaxArgLength
                               ? uString(text.wstr().substr(0, kMaxArgLength))
                               : text);
        }
        const uString msgText = id >= 0 ? FormatMessage(static_cast<int>(id), args) : uString();
        addParam(params, XslParam::kMsgText, msgText.str());
    }
    transform.setParameters(params);

    std::ostringstream out;
    if (transform.applyTransform(OsUtil::getMessageFilePath().str(), &out)) {
        const std::string page = out.str();
        SendResponse(kContentTypeHtml.c_str(), page.c_str(),
                     static_cast<std::uint32_t>(page.size()), true);
        return 1;
    }

    KTALog::TaskEvent event(Dispatch::kMsgPageFailed, GetTaskId(), uString());
    event.args.push_back(uString(idText));
    ktLog::Instance()->Write(event);
    // Showing the render-failed message again would route back to this page, so its own failure
    // gets the fixed text instead.
    if (leadingNumber(idText) == Dispatch::kMsgRenderFailed) {
        // sizeof counts the terminating NUL, which is left out of the body.
        SendResponse(kContentTypeHtml.c_str(), kFixedPage, sizeof kFixedPage - 1, true);
    } else {
        ShowMessage(Dispatch::kMsgRenderFailed, uString(), uString(), uString());
    }
    return 1;
}

static HandlerRegistrar<GETMsgHandler> msgRegistrar(Dispatch::kMessagePageRoute, "");
