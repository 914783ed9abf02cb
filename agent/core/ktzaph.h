// The agent's web-application object, KTZaph: its start-up prepares the HTTP client library and
// it answers the management host's status query from the status its subclass (the daemon's
// KTAZaph) reads. Created on the main thread by the service's Register and held in
// webApplicationPointer(); request threads use it at once (its methods keep no request state).
#pragma once

#include <cstdint>

#include "agent/core/extensionblock.h"
#include "foundation/smartptr.h"
#include "foundation/ustring.h"

class KTZaph {
public:
    KTZaph() = default;
    // Terminates the HTTP client library when Init started it.
    virtual ~KTZaph();
    KTZaph(const KTZaph&) = delete;
    KTZaph& operator=(const KTZaph&) = delete;

    // Starts the HTTP client library with the web-application data directory; sets the host name.
    virtual bool Init();
    // "WebAppStatus: " and the digit of GetWebAppStatus (2, 3, 4; anything else 1).
    virtual uString GetWebAppStatusString(_EXTENSION_CONTROL_BLOCK* ecb);
    virtual int GetWebAppStatus(_EXTENSION_CONTROL_BLOCK* ecb) = 0;

    const uString& GetHostName() const { return hostName; }

protected:
    uString hostName;
    bool clientLibraryReady = false;
};

// The process's web-application object; set by the service's Register, reset after the receive
// loop. Request threads copy it only while holding OsUtil::GlobalLock.
smartPtr<KTZaph, 0>& webApplicationPointer();
