// KTASvc: the agent's service, the one `main` creates. Its Init takes the one-agent lock of the
// root, removes the temporary files an earlier run left, starts the process-wide facilities (XML
// libraries, event log, settings defaults) and opens the lite repository; its Register makes the
// web application (ktazaph.h) and hands the request entry point to the extension emulation;
// its Ready starts the lite repository's monitor and tells whoever waits that the agent serves.
// Used from the main thread only, through servicePointer().
#pragma once

#include "agent/core/ktsvc.h"

class KTASvc : public KTSvc {
public:
    // `ready` (may be null) is called once the agent is about to serve.
    explicit KTASvc(void (*ready)() = nullptr) : ready_(ready) {}
    // Shuts down what Init started: the XSLT processor, then one start of the XML parser.
    ~KTASvc() override;

    bool Init() override;
    // Stops the install thread and, when the start was reported, reports the stop.
    bool Stop() override;
    const uString& GetServiceName() const override;
    const uString& GetDisplayName() const override;
    bool Register() override;
    void Ready() override;

private:
    void (*ready_)();
    bool xercesStarted_ = false;
    bool xsltStarted_ = false;
};
