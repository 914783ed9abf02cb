#include "agent/handlers/ktrmopthandler.h"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/handlers/literepository.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/xslt.h"

namespace {

// The rendered page has one fixed name: rendering and reading it back happen under this lock.
std::mutex g_pageMutex;

constexpr int kMsgInternalError = 706;

std::string xmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

void writeOptionsFile(const std::string& folder) {
    std::ofstream out(liteOptionsFilePath(), std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
           "<settings active=\"1\">"
        << xmlText(folder) << "</settings></ktrmoptions>";
}

HandlerRegistrar<GETKtrmOptHandler> g_route(KtrmOpt::kRoute, "");

}  // namespace

GETKtrmOptHandler::GETKtrmOptHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

GETKtrmOptHandler::GETKtrmOptHandler(const RequestHandler& other)
    : RequestHandler(other, OPER_READ_WRITE) {}

GETKtrmOptHandler::~GETKtrmOptHandler() = default;

int GETKtrmOptHandler::Handle() {
    XSLTParameters params;
    params.add(XslParam::kOperator, XslParam::kTrueLiteral);

    const CURLEncodedData query = GetParameters();
    if (std::atoi(query.Get(KtrmOpt::kPageNum).c_str()) == 1) {
        const std::string folder = query.Get(KtrmOpt::kWatchFolder);
        if (!OsUtil::isDirectory(folder)) {
            params.add(u"invalid_dir", XslParam::kTrueLiteral);
            params.add(u"NewRepo", xslParamLiteral(folder));
            params.add(u"OldRepo", xslParamLiteral(liteRepositoryFolder().str()));
        } else {
            CatalogLockHolder hold;
            params.add(u"lastpage", XslParam::kTrueLiteral);
            params.add(u"OldRepo", xslParamLiteral(liteRepositoryFolder().str()));
            params.add(u"NewRepo", xslParamLiteral(folder));
            writeOptionsFile(folder);
            if (const char* old = ::getenv(LiteRepo::kEnvVar)) {
                KTALog::Event event(LiteRepo::kMsgFolderChanged);
                event.data = std::string(KtrmOpt::kChangedData) + old + " to" + folder;
                ktLog::Instance()->Write(event);
                ::setenv(LiteRepo::kEnvVar, folder.c_str(), 1);
                setLiteRepositoryFolder(folder);
            }
        }
    }

    std::lock_guard<std::mutex> g(g_pageMutex);
    const std::string output = OsUtil::getEtcDir().str() + "sm/cache/" + KtrmOpt::kOutputName;
    bool rendered = false;
    {
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        if (out) {
            XSLTTransform transform;
            transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, KtrmOpt::kStylesheet));
            transform.setParameters(params);
            rendered = transform.applyTransform(liteOptionsFilePath(), &out);
        }
    }
    if (!rendered) {
        ShowMessage(kMsgInternalError, uString(), uString(), uString());
        return 1;
    }
    std::ifstream in(output, std::ios::binary);
    if (!in) return 1;
    std::ostringstream page;
    page << in.rdbuf();
    const std::string body = page.str();
    SendResponse("text/html", body.data(), static_cast<std::uint32_t>(body.size()), true);
    return 1;
}
