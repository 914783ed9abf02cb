// The lite repository's repository-side XML methods: SRMethodRequest keeps the method name of
// a posted request document and answers SRGetVersion and SRExtendSoftwareInventory; any other
// name goes back to the ordinary dispatch. One object per request, on its worker thread.
#pragma once

#include "agent/core/ecb.h"
#include "foundation/ustring.h"

namespace SRMethod {
constexpr char kGetVersion[] = "SRGetVersion";
constexpr char kExtendInventory[] = "SRExtendSoftwareInventory";
constexpr char kSystemId[] = "request";
}  // namespace SRMethod

class SRMethodRequest {
public:
    // Parses the control block's available body bytes; a body that is not well-formed XML
    // leaves the name empty.
    explicit SRMethodRequest(CEcb* ecb);

    // 1 when the request is finished here, 0 when the name is neither method (nothing sent).
    int Process(CEcb* ecb);

    uString name;
};
