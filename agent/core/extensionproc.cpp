#include "agent/core/extensionproc.h"

#include <string>

#include "agent/core/dispatchconst.h"
#include "agent/core/ecb.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/httpexception.h"
#include "agent/core/ktzaph.h"
#include "agent/core/obelclient.h"
#include "agent/core/requesthandler.h"
#include "agent/core/serviceconst.h"
#include "foundation/hostinfo.h"
#include "foundation/memoryreserve.h"
#include "foundation/namedlock.h"
#include "foundation/strutil.h"

namespace {

constexpr std::uint32_t kNotFound = 404;

// Access check, Handle and the three catches of the dispatch. A route open to every caller
// is only handled: what it throws fails the request alone (below).
std::uint32_t runHandler(RequestHandler& handler) {
    if (handler.GetRequiredAccess() == ANY_CALLER)
        return static_cast<std::uint32_t>(handler.Handle());
    try {
        handler.CheckAccess();
        handler.CheckOrigin();
        // From here on the caller's rights are known: the request's work is no longer bounded
        // with that of callers whose rights are not.
        handler.GetEcb()->ServerSupportFunction(SSF_RIGHTS_ACCEPTED, nullptr, nullptr, nullptr);
        return static_cast<std::uint32_t>(handler.Handle());
    } catch (const ObelClientLoginException& e) {
        HttpException error(e.status, ServiceConst::kMsgLoginFailed, {uString(e.host)});
        return static_cast<std::uint32_t>(handler.SendError(error));
    } catch (const HttpException& e) {
        return static_cast<std::uint32_t>(handler.SendError(e));
    } catch (...) {
        // Memory that ran out gets no page rendered for it (a second transform where memory is
        // short): the transport answers 503 and says it.
        if (OsUtil::handlingOutOfMemory()) throw;
        return static_cast<std::uint32_t>(handler.SendInternalError());
    }
}

std::uint32_t dispatch(CEcb& ecb) {
    smartPtr<RequestHandler, 0> handler = RequestHandler::Create(&ecb);
    return runHandler(*handler.get());
}

}  // namespace

std::uint32_t HttpExtensionProc(_EXTENSION_CONTROL_BLOCK* block) {
    smartPtr<KTZaph, 0> webApp;
    {
        OsUtil::GlobalLock lock;
        webApp = webApplicationPointer();
    }
    if (webApp.isNull()) {
        uString status = OsUtil::httpStatusText(kNotFound);
        std::uint32_t length = 0;
        block->ServerSupportFunction(block->ConnID, SSF_SEND_RESPONSE_HEADER,
                                     const_cast<char*>(status.c_str()), &length, nullptr);
        return 1;
    }

    CEcb ecb(block);
    try {
        if (ecb.queryData.Has(ServiceConst::kStatusQueryParameter)) {
            const std::string line = webApp->GetWebAppStatusString(block).str() + "\r\n";
            ecb.SendHeader(line.c_str());
            return 1;
        }

        smartPtr<RequestHandler, 0> front = HandlerRegistry::Instance()->FindFront(&ecb);
        if (!front.isNull()) {
            const std::uint32_t result = runHandler(*front.get());
            if (result != static_cast<std::uint32_t>(Dispatch::kNotAnswered)) return result;
        }
        return dispatch(ecb);
    } catch (...) {
        // Memory that ran out is the transport's to answer (503), with nothing half sent.
        if (OsUtil::handlingOutOfMemory()) throw;
        // Outside the guarded dispatch: the request fails alone, never the agent.
        OsUtil::writeSysLog("request failed outside its handler");
        ecb.dwHttpStatusCode = 500;
        ecb.SendHeader(nullptr);
        return 1;
    }
}
