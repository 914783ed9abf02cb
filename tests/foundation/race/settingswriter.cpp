// A second process that saves the settings again and again, for tests that read them meanwhile:
// settings_writer N saves "ktLogPageSize" as 0, 1, ... N-1 under the root in QVKTAROOT.
// Exit status 0 when every save succeeded.
#include <cstdlib>
#include <string>

#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 0;
    Xml::XercesScope xerces;
    for (int i = 0; i < count; ++i) {
        SmCfg cfg(nullptr);
        cfg.setValue("ktLogPageSize", std::to_string(i));
        if (!cfg.save()) return 1;
    }
    return 0;
}
