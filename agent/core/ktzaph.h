// The agent's web-application object: KTZaph (abstract) and KTAZaph. Its start-up prepares the
// inventory, the cache directory, the install thread and the HTTP client library; it answers
// the management host's status query. Created on the main thread by KTASvc::Register and held
// in webApplicationPointer(); request threads use it at once (its methods keep no request state).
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

class KTAZaph : public KTZaph {
public:
    KTAZaph() = default;
    // Shuts down what Init started: the XSLT processor, then one start of the XML parser.
    ~KTAZaph() override;

    bool Init() override;
    // The software status mapped: 0 -> 2, 1 -> 3, 2 -> 4, anything else 1.
    int GetWebAppStatus(_EXTENSION_CONTROL_BLOCK* ecb) override;

private:
    bool xercesStarted_ = false;
    bool xsltStarted_ = false;
};

// The process's web-application object; set by KTASvc::Register, reset after the receive loop.
// Request threads copy it only while holding OsUtil::GlobalLock.
smartPtr<KTZaph, 0>& webApplicationPointer();
