#include "agent/handlers/helphandler.h"

#include <stdexcept>
#include <string>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/handlers/handlerconst.h"
#include "foundation/paths.h"

namespace {

const char kLocationPrefix[] = "Location: /ktagent";
const char kHeaderEnd[] = "\r\n\r\n";

}  // namespace

GETHelpHandler::GETHelpHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

GETHelpHandler::~GETHelpHandler() = default;

int GETHelpHandler::Handle() {
    std::string path = GetLocalizedPath(PageConst::kKindHelp, uString(PageConst::kHelpStart)).str();
    const std::size_t prefix =
        OsUtil::getEtcDir().str().size() + std::char_traits<char>::length(Dispatch::kResourceDir);
    // No help page installed: the internal-error reply, not a redirection to nowhere.
    if (path.size() <= prefix) throw std::runtime_error("help start page not found");
    // The front end sends the page from the page folder: a link leading out is not followed.
    const std::string pageFolder = OsUtil::getEtcDir().str() + Dispatch::kResourceDir;
    if (OsUtil::realPathInside(path, pageFolder).empty())
        throw HttpException(PageConst::kStatusNotFound, PageConst::kMsgNotServed);
    path.erase(0, prefix);
    for (char& c : path)
        if (c == '\\') c = '/';
    const std::string header = kLocationPrefix + path + kHeaderEnd;
    SetHttpStatus(PageConst::kStatusTemporaryRedirect);
    SendHeader(header.c_str());
    return 1;
}

static HandlerRegistrar<GETHelpHandler> helpRegistrar(PageConst::kRouteHelp, PageConst::kPageName);
