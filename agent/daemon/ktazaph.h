// KTAZaph: the agent's web application. Its start-up prepares the inventory, the cache directory
// and the install thread before the HTTP client library (KTZaph::Init); its status is the
// software status of the inventory. Created by KTASvc::Register; shared by the request threads
// like every KTZaph.
#pragma once

#include "agent/core/ktzaph.h"

class KTAZaph : public KTZaph {
public:
    KTAZaph() = default;
    // Shuts down what Init started: the XSLT processor, then one start of the XML parser.
    ~KTAZaph() override;

    // False, with startError() saying why, when a step of the start-up failed.
    bool Init() override;
    const uString& startError() const { return startError_; }
    // The software status mapped: 0 -> 2, 1 -> 3, 2 -> 4, anything else 1.
    int GetWebAppStatus(_EXTENSION_CONTROL_BLOCK* ecb) override;

private:
    uString startError_;
    bool xercesStarted_ = false;
    bool xsltStarted_ = false;
};
