#include "agent/core/ktsvc.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "agent/core/ipclibserver.h"
#include "agent/core/ktzaph.h"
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
    service->Init();
    service->Register();
    if (webApplicationPointer().isNull()) {
        service->errorText = OsUtil::getErrorText(OsUtil::getLastError());
        return true;
    }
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
