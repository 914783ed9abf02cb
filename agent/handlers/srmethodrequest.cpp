#include "agent/handlers/srmethodrequest.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/requestbody.h"
#include "agent/core/requesthandler.h"
#include "agent/core/requestxml.h"
#include "agent/handlers/literepository.h"
#include "foundation/domwriter.h"
#include "foundation/hostinfo.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"

namespace {

// The four scratch files have fixed names: one inventory extension at a time.
std::mutex g_extendMutex;

constexpr std::uint32_t kStatusFailed = 500;

int failed(CEcb* ecb) {
    ecb->dwHttpStatusCode = kStatusFailed;
    return 1;
}

// Runs one outside program; false when it could not be started or a signal ended it.
bool runStep(const std::vector<std::string>& argv, const OsUtil::ProcessOptions& options) {
    const int status = OsUtil::runProcess(argv, options);
    return status != -1 && !WIFSIGNALED(status);
}

// The inventory text: the body's bytes up to the first NUL. False when fewer bytes arrived than
// the request's length announces: a body cut short is no inventory, and a length is never
// trusted to size anything. The emulated block holds the whole body; its read callback never
// delivers more.
bool readBody(const CEcb* ecb, std::string& text) {
    const std::size_t available = ecb->lpbData ? ecb->cbAvailable : 0;
    if (available < ecb->cbTotalBytes) return false;
    text.clear();
    if (available == 0) return true;
    const char* bytes = reinterpret_cast<const char*>(ecb->lpbData);
    const void* nul = std::memchr(bytes, '\0', available);
    text.assign(bytes, nul ? static_cast<const char*>(nul) - bytes : available);
    return true;
}

// The document of a file written as text without an XML declaration; false when it is not
// well-formed or cannot be written.
bool serialise(const std::string& path, std::string& text) {
    Xml::XercesScope xerces;
    const Xml::OutsideDocument doc = Xml::readOutsideXmlFile(path, Xml::OutsideSource::kPeer);
    if (!doc) return false;
    std::ostringstream out;
    DomWriter writer(&out);
    if (!writer.Write(doc.document(), u"UTF-8")) return false;
    text = out.str();
    if (text.rfind("<?xml", 0) == 0) {
        const std::size_t end = text.find("?>");
        text.erase(0, end == std::string::npos ? text.size() : end + 2);
        while (!text.empty() && (text[0] == '\r' || text[0] == '\n')) text.erase(0, 1);
    }
    return true;
}

}  // namespace

SRMethodRequest::SRMethodRequest(CEcb* ecb) {
    if (!ecb || !ecb->lpbData || ecb->cbAvailable == 0) return;
    // The request's one reading of its body, which the dispatch uses too when the name is
    // neither method. No rights are asked here: no tree is built.
    const BodyOutline* body = ecb->Body().outline();
    if (!body || body->errors != 0) return;
    name = Xml::fromXmlCh(body->rootNameAttribute.c_str());
}

int SRMethodRequest::ExtendInventory(CEcb* ecb) {
    std::string inventory = "0";
    const char* type = ecb->lpszContentType ? ecb->lpszContentType : "";
    if (stricmp(type, "text/plain") == 0 || stricmp(type, "text/xml") == 0 ||
        stricmp(type, "application/x-www-form-urlencoded") == 0) {
        if (ecb->cbTotalBytes == 0 || !readBody(ecb, inventory)) return failed(ecb);
    }

    const std::string cache = OsUtil::getEtcDir().str() + SRMethod::kCacheDirInEtc;
    const std::string appout = cache + SRMethod::kAppOut;
    const std::string busyResponse = cache + SRMethod::kBusyResponse;
    const std::string intermediate = cache + SRMethod::kIntermediate;
    const std::string extended = cache + SRMethod::kExtended;
    std::lock_guard<std::mutex> g(g_extendMutex);
    {
        std::ofstream out(appout, std::ios::binary | std::ios::trunc);
        if (!out) return failed(ecb);
        out.write(inventory.data(), static_cast<std::streamsize>(inventory.size()));
    }

    smartPtr<RequestHandler, 0> handler = RequestHandler::Create(ecb);
    if (isCatalogBusy()) {
        // Sent as bytes: once the lock is gone the file is the next caller's.
        std::string page;
        bool rendered = false;
        {
            std::ofstream out(busyResponse, std::ios::binary | std::ios::trunc);
            if (out) {
                XSLTParameters params;
                params.add(XslParam::kRepository, xslParamLiteral(OsUtil::getHostName().str()));
                params.add(XslParam::kCreatedDt,
                           xslParamLiteral(OsUtil::formatTime(OsUtil::kTimeSeconds).str()));
                XSLTTransform transform;
                transform.setStylesheet(
                    handler->GetLocalizedPath(Dispatch::kKindXsl, SRMethod::kBusyStylesheet));
                transform.setParameters(params);
                std::ostringstream text;
                rendered = transform.applyTransform(appout, &text);
                page = text.str();
                out.write(page.data(), static_cast<std::streamsize>(page.size()));
            }
        }
        if (rendered) {
            ecb->SendResponse(kContentTypeHtml.c_str(), page.data(),
                              static_cast<std::uint32_t>(page.size()), false);
            return 1;
        }
    }

    // A run that fails must not answer with an earlier caller's results.
    std::remove(intermediate.c_str());
    std::remove(extended.c_str());
    OsUtil::setCloseOnExecAll();
    // No shell: every path reaches the programs as one argument.
    OsUtil::ProcessOptions script;
    script.searchPath = true;
    script.workingDir = OsUtil::getEtcDir().str() + SRMethod::kPythonDirInEtc;
    script.stdoutFile = intermediate;
    script.stderrFile = "/dev/null";
    const std::string extendXsl =
        handler->GetLocalizedPath(Dispatch::kKindXsl, SRMethod::kExtendStylesheet).str();
    if (!runStep({SRMethod::kPython, SRMethod::kExtendScript, extendXsl, appout}, script))
        return failed(ecb);
    if (!runStep({OsUtil::underRoot(SRMethod::kJava), SRMethod::kXsltProcess, "-in",
                  liteCatalogPath(), "-xsl", intermediate, "-OUT", extended},
                 OsUtil::ProcessOptions()))
        return failed(ecb);

    // No extended inventory: the method's failure status rather than an empty success.
    std::string document;
    if (!OsUtil::isFile(extended) || !serialise(extended, document)) return failed(ecb);
    const std::string reply =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<method name=\"SRExtendSoftwareInventory\" type=\"response\"><output result=\"1\">"
        "<srStamp>2009-00-09 12:49:19</srStamp>" +
        document + "</output></method>";
    ecb->SendResponse(kContentTypeXml.c_str(), reply.data(),
                      static_cast<std::uint32_t>(reply.size()), true);
    return 1;
}

int SRMethodRequest::Process(CEcb* ecb) {
    if (stricmp(name.c_str(), SRMethod::kGetVersion) == 0) {
        const std::string reply =
            "<method name=\"SRGetVersion\" type=\"response\">"
            "<output result=\"1\"><version>" +
            OsUtil::getVersion().str() + "</version></output></method>";
        ecb->SendResponse(kContentTypeXml.c_str(), reply.data(),
                          static_cast<std::uint32_t>(reply.size()), true);
        return 1;
    }
    if (stricmp(name.c_str(), SRMethod::kExtendInventory) == 0) return ExtendInventory(ecb);
    return 0;
}
