// The agent's service, KTSvc: the interface of the service `main` creates (the daemon's
// KTASvc), run on the main thread: Init, Register (the web application and the request entry
// point), the request server on the calling thread, Stop. It reports its start and stop to
// syslog. Used from the main thread only; the process keeps one service in servicePointer().
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/smartptr.h"
#include "foundation/ustring.h"

class KTSvc {
public:
    KTSvc() = default;
    virtual ~KTSvc() = default;
    KTSvc(const KTSvc&) = delete;
    KTSvc& operator=(const KTSvc&) = delete;

    virtual bool Init() = 0;
    virtual bool Stop() = 0;
    virtual const uString& GetServiceName() const = 0;
    virtual const uString& GetDisplayName() const = 0;
    virtual void Register() = 0;

    // Runs the service held by servicePointer(): Init, Register, the receive loop, Stop. The
    // arguments are not used. Returns true.
    static bool Run(int argc, char** argv);

    // Writes "Type: <type> - Event ID: <id> " and each string after one blank to syslog. The
    // category is not used. Returns true.
    static bool ReportEvent(std::uint16_t type, std::uint32_t eventId, std::uint16_t category,
                            const std::vector<uString>& strings);

    const uString& GetErrorText() const { return errorText; }

protected:
    uString errorText;
    std::int32_t running = 0;
};

// The process's service; empty before main creates it and after main releases it.
smartPtr<KTSvc, 0>& servicePointer();

// Set by the shutdown waiter before it closes the server socket: the receive loop then ends
// because the process is ending, and the service is not stopped on that road.
void markShutdownInProgress();
bool shutdownInProgress();
