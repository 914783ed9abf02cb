// The lite repository's repository-side XML methods: SRMethodRequest keeps the method name of
// a posted request document and answers SRGetVersion and SRExtendSoftwareInventory; any other
// name goes back to the ordinary dispatch. One object per request, on its worker thread.
#pragma once

#include "agent/core/ecb.h"
#include "foundation/ustring.h"

namespace SRMethod {
constexpr char kGetVersion[] = "SRGetVersion";
constexpr char kExtendInventory[] = "SRExtendSoftwareInventory";
constexpr char kCacheDirInEtc[] = "sm/cache/";
constexpr char kAppOut[] = "appout.xml";
constexpr char kBusyResponse[] = "busyresp.xml";
constexpr char kIntermediate[] = "int_extinv.xsl";
constexpr char kExtended[] = "extinv.xml";
constexpr char kBusyStylesheet[] = "busyinv.xsl";
constexpr char kExtendStylesheet[] = "ktrm_extendinv.xsl";
constexpr char kPythonDirInEtc[] = "sm/python/";
constexpr char kPython[] = "python";
constexpr char kExtendScript[] = "ktrml_extinv_xsl.py";
constexpr char kJava[] = "/usr/java/jre1.6.0_12/bin/java";  // under the root
constexpr char kXsltProcess[] = "org.apache.xalan.xslt.Process";
}  // namespace SRMethod

class SRMethodRequest {
public:
    // Parses the control block's available body bytes; a body that is not well-formed XML
    // leaves the name empty.
    explicit SRMethodRequest(CEcb* ecb);

    // 1 when the request is finished here, 0 when the name is neither method (nothing sent).
    int Process(CEcb* ecb);

    uString name;

private:
    // SRExtendSoftwareInventory through the outside catalog programs.
    int ExtendInventory(CEcb* ecb);
};
