// The agent's service, KTSvc: the interface of the service `main` creates (the daemon's
// KTASvc), run on the main thread: Init, Register (the web application and the request entry
// point), the request socket, Ready, the request server on the calling thread, Stop. It reports
// its start and stop to syslog; a start that fails stops what it started and says why. Used
// from the main thread only; the process keeps one service in servicePointer().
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

    // Each false leaves the error text saying why.
    virtual bool Init() = 0;
    // Stops what Init, Register and Ready started; after a failed start too.
    virtual bool Stop() = 0;
    virtual const uString& GetServiceName() const = 0;
    virtual const uString& GetDisplayName() const = 0;
    virtual bool Register() = 0;
    // The request socket is bound and the receive loop comes next: what must not start before
    // the agent is sure to serve starts here.
    virtual void Ready() {}

    // Runs the service held by servicePointer(): Init, Register, the request socket, Ready, the
    // receive loop, Stop. A step that fails ends the run: the reason goes to syslog and stays
    // in the error text, the service is stopped and the web application released; false then.
    // The arguments are not used.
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
