#include "agent/handlers/ktrmopthandler.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/handlers/literepository.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/xslt.h"

namespace {

// The rendered page has one fixed name: rendering and reading it back happen under this lock.
std::mutex g_pageMutex;

constexpr int kMsgInternalError = 706;

// A folder the options file may name: the absolute, canonical path (no "." or ".." parts, no
// links, no doubled or closing "/") of an existing directory other than "/", without control
// characters, which the options file could not carry.
bool acceptableFolder(const std::string& folder) {
    if (folder.size() < 2 || folder[0] != '/') return false;
    for (const char c : folder)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr),
                                                         &std::free);
    return resolved && folder == resolved.get() && OsUtil::isDirectory(folder);
}

// Replaces the options file through a temporary file and a rename; false (the old file kept)
// when it cannot be written whole.
bool writeOptionsFile(const std::string& folder) {
    const std::string target = liteOptionsFilePath();
    std::string temp;
    const int fd = OsUtil::createTempBeside(target, temp);
    if (fd < 0) return false;
    const std::string text =
        std::string(KtrmOpt::kOptionsHead) + OsUtil::xmlEscaped(folder) + KtrmOpt::kOptionsTail;
    bool written = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    written = ::close(fd) == 0 && written;
    if (!written || std::rename(temp.c_str(), target.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

HandlerRegistrar<GETKtrmOptHandler> g_route(KtrmOpt::kRoute, "");
// While the lite repository runs, its GETs below the route come here before the classification;
// they answer errors as pages.
FrontRegistrar<GETKtrmOptHandler> g_frontRoute(HandlerRegistry::FrontKind::kGet, KtrmOpt::kRoute,
                                               &liteRepositoryOn);

}  // namespace

GETKtrmOptHandler::GETKtrmOptHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

GETKtrmOptHandler::GETKtrmOptHandler(const RequestHandler& other)
    : RequestHandler(other, OPER_READ_WRITE) {}

GETKtrmOptHandler::~GETKtrmOptHandler() = default;

int GETKtrmOptHandler::Handle() {
    XSLTParameters params;
    params.add(XslParam::kOperator, XslParam::kTrueLiteral);

    // Only a form POST changes the folder; its fields come from the posted form.
    const bool formPost = requestKind == RK_FORM_POST;
    const CURLEncodedData input =
        formPost && GetFormData().Has(KtrmOpt::kPageNum) ? GetFormData() : GetParameters();
    if (std::atoi(input.Get(KtrmOpt::kPageNum).c_str()) == 1) {
        const std::string folder = input.Get(KtrmOpt::kWatchFolder);
        if (!formPost || !acceptableFolder(folder)) {
            params.add(u"invalid_dir", XslParam::kTrueLiteral);
            params.add(u"NewRepo", xslParamLiteral(folder));
            params.add(u"OldRepo", xslParamLiteral(liteRepositoryFolder().str()));
        } else {
            bool stored = false;
            {
                CatalogLockHolder hold;
                params.add(u"lastpage", XslParam::kTrueLiteral);
                params.add(u"OldRepo", xslParamLiteral(liteRepositoryFolder().str()));
                params.add(u"NewRepo", xslParamLiteral(folder));
                stored = writeOptionsFile(folder);
                std::string old;
                // The running folder again: no change to report or switch to.
                if (stored && OsUtil::getChildVariable(LiteRepo::kEnvVar, old) && old != folder) {
                    KTALog::Event event(LiteRepo::kMsgFolderChanged);
                    event.data = std::string(KtrmOpt::kChangedData) + old + " to" + folder;
                    ktLog::Instance()->Write(event);
                    OsUtil::setChildVariable(LiteRepo::kEnvVar, folder);
                    setLiteRepositoryFolder(folder);
                }
            }
            if (!stored) {
                // Nothing changed: the folder could not be stored.
                ShowMessage(kMsgInternalError, uString(), uString(), uString());
                return 1;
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
            out.close();
            rendered = rendered && !out.fail();
        }
    }
    std::ifstream in(output, std::ios::binary);
    std::ostringstream page;
    if (rendered && in) page << in.rdbuf();
    if (!rendered || !in || in.bad()) {
        // No page to send: the message page rather than an empty reply.
        ShowMessage(kMsgInternalError, uString(), uString(), uString());
        return 1;
    }
    const std::string body = page.str();
    SendResponse("text/html", body.data(), static_cast<std::uint32_t>(body.size()), true);
    return 1;
}
