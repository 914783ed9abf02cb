#include "agent/core/requestxml.h"

#include <xercesc/util/SecurityManager.hpp>

#include "foundation/xmlplatform.h"

namespace RequestXml {
namespace {

class LimitedSecurityManager : public xercesc::SecurityManager {
public:
    LimitedSecurityManager() { setEntityExpansionLimit(kEntityExpansionLimit); }
};

xercesc::SecurityManager& requestSecurityManager() {
    static LimitedSecurityManager manager;
    return manager;
}

}  // namespace

void secureRequestParser(xercesc::XercesDOMParser& parser) {
    Xml::secureParser(parser);
    parser.setSecurityManager(&requestSecurityManager());
}

}  // namespace RequestXml
