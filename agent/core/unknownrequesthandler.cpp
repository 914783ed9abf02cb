/*
 * Serves a request that no route claims. A GET whose path pageFilePath decodes and accepts, and
 * whose file pageFileServable finds inside the page folder, is handed to the front end with
 * SendFile. Every other GET and each form post gets the not-found page, XML and CIM calls get a
 * not-allowed reply, and a request of any other kind gets a bare not-found status. Each of these
 * replies is logged as not served.
 */
#include "agent/core/unknownrequesthandler.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/core/cimresponse.h"
#include "agent/core/dispatchconst.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"

bool pageFilePath(const std::string& requestPath, std::string& filePath) {
    std::string decoded;
    // Decodes once, before splitting. "%2F" becomes a separator and an encoded ".." is still
    // caught, while "%252E" decodes to "%2E", whose "%" is then refused. A "%" not followed by two
    // hex digits stays as it is.
    for (std::size_t i = 0; i < requestPath.size(); ++i) {
        const char c = requestPath[i];
        const int hi =
            c == '%' && i + 2 < requestPath.size() ? OsUtil::hexDigitValue(requestPath[i + 1]) : -1;
        const int lo = hi < 0 ? -1 : OsUtil::hexDigitValue(requestPath[i + 2]);
        if (hi >= 0 && lo >= 0) {
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            decoded += c;
        }
    }
    filePath.clear();
    std::size_t start = 0;
    // Using start <= size lets the text after the last "/" be taken. Empty segments from "//" or a
    // trailing "/" are dropped, so "/a//./b/" gives "/a/b".
    while (start <= decoded.size()) {
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string segment = decoded.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return false;
        for (const char c : segment) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '%' || c == '\\' || u < 0x20 || u == 0x7F) return false;
        }
        filePath += "/" + segment;
    }
    // A path made only of slashes and "." segments yields nothing and is refused.
    return !filePath.empty();
}

bool pageFileServable(const std::string& filePath, std::string& handedOver) {
    const std::string folder = OsUtil::getEtcDir().str() + Dispatch::kResourceDir;
    const std::string app = Dispatch::kAppPathPrefix;
    std::vector<std::string> candidates;
    // The host serves the application's paths "/ktagent/..." from the page folder itself.
    if (filePath.compare(0, app.size(), app) == 0)
        candidates.push_back(folder + filePath.substr(app.size() - 1));
    candidates.push_back(folder + filePath);
    handedOver.clear();
    for (const std::string& candidate : candidates) {
        struct stat st;
        // Only a candidate that does not exist moves on to the next. When it exists, or lstat
        // fails for another reason, that candidate alone decides.
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) continue;
        // A link leading out of the folder is not handed over, and what goes over is the file
        // checked, not a path a link could be swapped under.
        handedOver = OsUtil::realPathInside(candidate, folder);
        return !handedOver.empty();
    }
    return false;
}

UnknownRequestHandler::UnknownRequestHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

UnknownRequestHandler::~UnknownRequestHandler() = default;

int UnknownRequestHandler::Handle() {
    switch (requestKind) {
        case RK_GET: {
            if (!ecb->lpszPathInfo)
                throw std::runtime_error("request without path info");  // internal-error reply
            const std::string path = ecb->lpszPathInfo;
            std::string file, handedOver;
            // The cgi-bin test runs on the raw path and again on the decoded one, so an encoded
            // form is refused too. A failed SendFile also ends in the not-found page.
            if (path.find(Dispatch::kCgiBin) == std::string::npos && pageFilePath(path, file) &&
                file.find(Dispatch::kCgiBin) == std::string::npos &&
                pageFileServable(file, handedOver) && SendFile(handedOver.c_str(), true))
                return 1;
            SendNotFoundPage();
            break;
        }
        case RK_FORM_POST:
            SendNotFoundPage();
            break;
        case RK_XML_METHOD:
        case RK_CIM_CALL:
            SendNotAllowed();
            break;
        default:
            // No body for a request of no known kind, but a status: never an empty success.
            LogRequestEvent(Dispatch::kMsgNotServed, ktLog::NoArgs, uString());
            SetHttpStatus(Dispatch::kStatusNotFound);
            SendHeader("");
            break;
    }
    return 1;
}

void UnknownRequestHandler::SendNotFoundPage() {
    LogRequestEvent(Dispatch::kMsgNotServed, ktLog::NoArgs, uString());
    ShowMessage(Dispatch::kMsgNotServed, DumpRequest(), uString(), uString());
}

void UnknownRequestHandler::SendNotAllowed() {
    const uString entryId = LogRequestEvent(Dispatch::kMsgNotServed, ktLog::NoArgs, uString());
    const uString text = FormatMessage(Dispatch::kMsgNotServed, ktLog::NoArgs);
    // A request not parsed as a CIM call gets the generic XML error document with the log entry's
    // id; a CIM call gets a CIM response with the not-supported code.
    const uString body =
        cimData.callKind == CimXmlData::kNoCall
            ? BuildXmlErrorDocument(entryId, text)
            : buildCimResponse(cimData, Dispatch::kCimCodeNotSupported, text.c_str());
    SetHttpStatus(Dispatch::kStatusNotAllowed);
    SendResponse(kContentTypeXml.c_str(), body.c_str(), 0, true);
}
