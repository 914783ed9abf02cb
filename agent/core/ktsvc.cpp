#include "agent/core/ktsvc.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "agent/core/ipclibserver.h"
#include "agent/core/ktzaph.h"
#include "agent/core/serviceconst.h"
#include "foundation/hostinfo.h"
#include "foundation/osexception.h"

namespace {
std::atomic<bool> g_shutdownInProgress{false};
}  // namespace

void markShutdownInProgress() { g_shutdownInProgress = true; }
bool shutdownInProgress() { return g_shutdownInProgress; }

smartPtr<KTSvc, 0>& servicePointer() {
    // Never destroyed: the process may end while other threads still hold copies.
    static auto* pointer = new smartPtr<KTSvc, 0>();
    return *pointer;
}

bool KTSvc::Run(int, char**) {
    smartPtr<KTSvc, 0> service = servicePointer();
    if (service.isNull()) return true;
    const auto failed = [&service](const uString& reason) {
        if (service->errorText.isEmpty()) service->errorText = reason;
        OsUtil::writeSysLog(ServiceConst::kStartFailed + service->errorText.str());
        service->Stop();
        webApplicationPointer() = static_cast<KTZaph*>(nullptr);
        return false;
    };
    // A step that says nothing else gives the system's last error.
    if (!service->Init()) return failed(OsUtil::getErrorText(OsUtil::getLastError()));
    if (!service->Register() || webApplicationPointer().isNull())
        return failed(OsUtil::getErrorText(OsUtil::getLastError()));
    // Bound after the web application's start-up, which empties the cache folder holding it.
    std::string reason;
    if (!openRequestServer(reason)) return failed(uString(ServiceConst::kErrSocket + reason));
    service->Ready();
    {
        smartPtr<KTZaph, 0> webApp = webApplicationPointer();
        runRequestServer();
        // The shutdown waiter ends the process; this thread only waits for that.
        while (shutdownInProgress()) ::pause();
        service->Stop();
        webApplicationPointer() = static_cast<KTZaph*>(nullptr);
    }
    return true;
}

bool KTSvc::ReportEvent(std::uint16_t type, std::uint32_t eventId, std::uint16_t,
                        const std::vector<uString>& strings) {
    std::string line =
        "Type: " + std::to_string(type) + " - Event ID: " + std::to_string(eventId) + " ";
    for (const uString& s : strings) line += " " + s.str();
    OsUtil::writeSysLog(line);
    return true;
}
