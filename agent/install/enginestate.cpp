#include "agent/install/enginestate.h"

InstallEngine& installEngine() {
    static auto* engine = new InstallEngine();  // never destroyed: the thread may outlive statics
    return *engine;
}
