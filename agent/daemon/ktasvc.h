// KTASvc: the agent's service, the one `main` creates. Its Init starts the process-wide
// facilities (XML libraries, event log, settings defaults) and the lite repository; its Register
// makes the web application (ktazaph.h) and hands the request entry point to the extension
// emulation. Used from the main thread only, through servicePointer().
#pragma once

#include "agent/core/ktsvc.h"

class KTASvc : public KTSvc {
public:
    KTASvc() = default;
    // Shuts down what Init started: the XSLT processor, then one start of the XML parser.
    ~KTASvc() override;

    bool Init() override;
    bool Stop() override;
    const uString& GetServiceName() const override;
    const uString& GetDisplayName() const override;
    void Register() override;

private:
    bool xercesStarted_ = false;
    bool xsltStarted_ = false;
};
