#include "agent/core/extensionproc.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "agent/core/dispatchconst.h"
#include "agent/core/ecb.h"
#include "agent/core/httpexception.h"
#include "agent/core/ktzaph.h"
#include "agent/core/obelclient.h"
#include "agent/core/requesthandler.h"
#include "agent/core/serviceconst.h"
#include "agent/handlers/ktrmopthandler.h"
#include "agent/handlers/literepository.h"
#include "agent/handlers/repositoryfileserver.h"
#include "agent/handlers/srmethodrequest.h"
#include "foundation/hostinfo.h"
#include "foundation/namedlock.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/xslt.h"

namespace {

constexpr std::uint32_t kNotFound = 404;
// The largest automatic-update page read to leave its folder link out, in bytes.
constexpr std::size_t kAutoUpdatePageMax = 1024 * 1024;

std::uint32_t notFound(CEcb& ecb) {
    ecb.dwHttpStatusCode = kNotFound;
    ecb.SendHeader(nullptr);
    return 1;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Access check, Handle and the three catches of the dispatch.
std::uint32_t runHandler(RequestHandler& handler) {
    try {
        handler.CheckAccess();
        handler.CheckOrigin();
        // From here on the caller's rights are known: the request's work is no longer bounded
        // with that of callers whose rights are not.
        handler.GetEcb()->ServerSupportFunction(SSF_RIGHTS_ACCEPTED, nullptr, nullptr, nullptr);
        return static_cast<std::uint32_t>(handler.Handle());
    } catch (const ObelClientLoginException& e) {
        HttpException error(e.status, ServiceConst::kMsgLoginFailed, {uString(e.host)});
        return static_cast<std::uint32_t>(handler.SendError(error));
    } catch (const HttpException& e) {
        return static_cast<std::uint32_t>(handler.SendError(e));
    } catch (...) {
        return static_cast<std::uint32_t>(handler.SendInternalError());
    }
}

std::uint32_t dispatch(CEcb& ecb) {
    smartPtr<RequestHandler, 0> handler = RequestHandler::Create(&ecb);
    return runHandler(*handler.get());
}

// A rendered catalog page of its own for this request, so no request overwrites a page another
// request handed to the front end. Renderings older than the page lifetime are removed first.
class PageFile {
public:
    explicit PageFile(const char* extension) {
        const std::string dir = OsUtil::getEtcDir().str() + EntryConst::kPageDirInEtc;
        mkdirRecursive(dir);
        removeOld(dir);
        std::string pattern = dir + "pageXXXXXX" + extension;
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkstemps(name.data(), static_cast<int>(std::strlen(extension)));
        if (fd < 0) return;
        ::close(fd);
        path = name.data();
    }

    std::string path;  // empty when no file could be made

private:
    static void removeOld(const std::string& dir) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        const std::time_t limit = std::time(nullptr) - EntryConst::kPageLifetimeSeconds;
        while (dirent* entry = ::readdir(d)) {
            if (std::strncmp(entry->d_name, "page", 4) != 0) continue;
            const std::string file = dir + entry->d_name;
            struct stat st;
            if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < limit)
                ::unlink(file.c_str());
        }
        ::closedir(d);
    }
};

// Renders input through the request's stylesheet into output; false when output cannot be
// opened (`opened` false) or the transform fails.
bool render(CEcb& ecb, const char* stylesheet, const XSLTParameters& params,
            const std::string& input, const std::string& output, bool& opened) {
    smartPtr<RequestHandler, 0> handler = RequestHandler::Create(&ecb);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    opened = static_cast<bool>(out);
    if (!opened) return false;
    XSLTTransform transform;
    transform.setStylesheet(handler->GetLocalizedPath(Dispatch::kKindXsl, stylesheet));
    transform.setParameters(params);
    return transform.applyTransform(input, &out);
}

// True for a caller who may open the repository folder page (read and write on
// OPER_READ_WRITE, as its route demands): only that caller's pages link to it.
bool mayOpenFolderPage(CEcb& ecb) {
    return ecb.CanRead(Dispatch::kPrivReadWrite) && ecb.CanWrite(Dispatch::kPrivReadWrite);
}

// The catalog stylesheets' "operator" parameter.
const XMLCh* folderPageLiteral(CEcb& ecb) {
    return mayOpenFolderPage(ecb) ? XslParam::kTrueLiteral : XslParam::kFalseLiteral;
}

std::uint32_t sendPage(CEcb& ecb, const char* headerLine, const std::string& path) {
    ecb.SendHeader(headerLine);
    ecb.SendFile(path.c_str(), false);
    return 1;
}

// The automatic-update page for a caller who may not open the repository folder page: the
// page's text without the lines that link to it (the pages keep that link on a line of its
// own). False when the page cannot be read whole within its bound.
bool pageWithoutFolderLinks(const std::string& path, std::string& page) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text;
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kAutoUpdatePageMax) return false;
    }
    if (in.bad()) return false;
    page.clear();
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::size_t link = text.find(EntryConst::kFolderRoute, at);
        if (link == std::string::npos || link >= end) page.append(text, at, end - at);
        at = end;
    }
    return true;
}

// The text after the first `key` in `text`.
std::string after(const std::string& text, const std::string& key) {
    return text.substr(text.find(key) + key.size());
}

// Catalog pages; false when the request goes on to the dispatch.
bool catalogRoute(CEcb& ecb, const std::string& path, const std::string& query,
                  std::uint32_t& result) {
    const std::string rest = path.substr(std::strlen(EntryConst::kCatalogRoute));
    const std::string catalogDir = liteCatalogDir() + "/";
    const std::string catalog = liteCatalogPath();
    bool opened = false;

    if (startsWith(rest, "?package=") || query.find("package=") != std::string::npos) {
        const std::string package = query.find("package=") != std::string::npos
                                        ? after(query, "package=")
                                        : rest.substr(std::strlen("?package="));
        const std::string manifest = catalogManifestName(package);
        if (!isPlainCatalogName(manifest) || !OsUtil::isFile(catalogDir + manifest)) {
            result = notFound(ecb);
            return true;
        }
        PageFile page(".htm");
        if (!page.path.empty() &&
            render(ecb, EntryConst::kPackageStylesheet, XSLTParameters(), catalogDir + manifest,
                   page.path, opened) &&
            OsUtil::getFileSize(page.path) != 0) {
            result = sendPage(ecb, EntryConst::kHtmlHeader, page.path);
        } else {
            result = notFound(ecb);
        }
        return true;
    }

    if (startsWith(rest, "?bundle=") || query.find("bundle=") != std::string::npos) {
        const std::string bundle = query.find("bundle=") != std::string::npos
                                       ? after(query, "bundle=")
                                       : rest.substr(std::strlen("?bundle="));
        if (!isPlainCatalogName(bundle)) {
            result = notFound(ecb);
            return true;
        }
        XSLTParameters params;
        params.add(XslParam::kOperator, folderPageLiteral(ecb));
        params.add(XslParam::kZaphVersion, xslParamLiteral(OsUtil::getVersion().str()));
        params.add(XslParam::kKey, xslParamLiteral(bundle));
        PageFile page(".htm");
        if (!page.path.empty() &&
            render(ecb, EntryConst::kBundleStylesheet, params, catalogDir + bundle, page.path,
                   opened) &&
            OsUtil::getFileSize(page.path) != 0) {
            result = sendPage(ecb, EntryConst::kHtmlHeader, page.path);
        } else {
            result = notFound(ecb);
        }
        return true;
    }

    if (startsWith(rest, "?format=xmltree") || query.find("format=xmltree") != std::string::npos) {
        if (isCatalogBusy()) {
            std::string body = EntryConst::kBusyCatalog;
            if (query.find("version") != std::string::npos)
                body = "<dtxsrcatalog status=\"busy\" stamp=\"" +
                       OsUtil::formatTime(OsUtil::kTimeSeconds).str() + "\"/>";
            ecb.SendResponse(kContentTypeXml.c_str(), body.data(),
                             static_cast<std::uint32_t>(body.size()), true);
            result = 1;
            return true;
        }
        if (!OsUtil::isFile(catalog)) {
            result = notFound(ecb);
            return true;
        }
        PageFile page(".xml");
        if (!page.path.empty() && render(ecb, EntryConst::kTreeStylesheet, XSLTParameters(),
                                         catalog, page.path, opened)) {
            result = OsUtil::getFileSize(page.path) != 0
                         ? sendPage(ecb, EntryConst::kXmlHeader, page.path)
                         : notFound(ecb);
            return true;
        }
        // A failed tree rendering goes on to the catalog page test.
    }

    if (startsWith(rest, "?format=html") || query.find("format=html") != std::string::npos) {
        XSLTParameters params;
        params.add(XslParam::kOperator, folderPageLiteral(ecb));
        std::string input = catalog;
        if (isCatalogBusy()) {
            input = OsUtil::getEtcDir().str() + EntryConst::kDummyCatalog;
            params.add(XslParam::kIsLocked, XslParam::kTrueLiteral);
        }
        PageFile page(".htm");
        if (page.path.empty()) return false;
        if (render(ecb, EntryConst::kCatalogStylesheet, params, input, page.path, opened)) {
            result = sendPage(ecb, EntryConst::kHtmlHeader, page.path);
            return true;
        }
        if (!opened) return false;
        result = notFound(ecb);
        return true;
    }
    return false;
}

// The lite repository's page routes; false when the request goes on to the dispatch.
bool liteRoute(CEcb& ecb, std::uint32_t& result) {
    const std::string& path = ecb.legacyUri;
    const std::string query = ecb.lpszQueryString ? ecb.lpszQueryString : "";
    if (startsWith(path, EntryConst::kRepositoryRoute)) {
        RepositoryFileServer server;
        if (server.ServeFile(&ecb) != 1) return false;
        ecb.SendHeader(nullptr);  // a failure left only its status
        result = 1;
        return true;
    }
    if (startsWith(path, EntryConst::kFolderRoute)) {
        GETKtrmOptHandler handler(&ecb);
        handler.SetRequestKind(RK_GET);  // this road takes GETs only; errors answer as pages
        result = runHandler(handler);
        return true;
    }
    if (startsWith(path, EntryConst::kAutoUpdateRoute)) {
        const std::string page = OsUtil::getEtcDir().str() + EntryConst::kAutoUpdatePage +
                                 ecb.GetLanguage(false) + ".htm";
        // Only a page inside the page folder is handed over, as the real path checked; a missing
        // one or one that a link leads out of is not found.
        const std::string pageName = EntryConst::kAutoUpdatePage;
        const std::string folder =
            OsUtil::getEtcDir().str() + pageName.substr(0, pageName.rfind('/'));
        const std::string real = OsUtil::realPathInside(page, folder);
        if (real.empty()) {
            result = notFound(ecb);
        } else if (mayOpenFolderPage(ecb)) {
            result = sendPage(ecb, EntryConst::kHtmlHeader, real);
        } else {
            std::string body;
            if (pageWithoutFolderLinks(real, body)) {
                ecb.SendResponse(kContentTypeHtml.c_str(), body.data(),
                                 static_cast<std::uint32_t>(body.size()), false);
                result = 1;
            } else {
                result = notFound(ecb);
            }
        }
        return true;
    }
    if (startsWith(path, EntryConst::kCatalogRoute)) return catalogRoute(ecb, path, query, result);
    return false;
}

bool isXmlPost(CEcb& ecb) {
    if (!ecb.lpszMethod || stricmp(ecb.lpszMethod, "POST") != 0) return false;
    const char* type = ecb.lpszContentType;
    if (!type) return false;
    return strnicmp(type, "text/xml", 8) == 0 || strnicmp(type, "application/xml", 15) == 0;
}

}  // namespace

std::string catalogManifestName(const std::string& package) {
    std::string name = package;
    std::size_t at;
    if (package.find(".tar.gz") != std::string::npos) {
        at = name.find("rpm.tar.gz");
        if (at == std::string::npos) return std::string();
        name.replace(at, std::strlen("rpm.tar.gz"), "xml");
    } else if ((at = name.find(".rpm")) != std::string::npos) {
        name.replace(at, std::strlen(".rpm"), ".rpm.xml");
    } else if ((at = name.find(".vlexe")) != std::string::npos) {
        name.replace(at, std::strlen(".vlexe"), ".vlexe.xml");
    }
    return name;
}

bool isPlainCatalogName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::uint32_t HttpExtensionProc(_EXTENSION_CONTROL_BLOCK* block) {
    smartPtr<KTZaph, 0> webApp;
    {
        OsUtil::GlobalLock lock;
        webApp = webApplicationPointer();
    }
    if (webApp.isNull()) {
        uString status = OsUtil::httpStatusText(kNotFound);
        std::uint32_t length = 0;
        block->ServerSupportFunction(block->ConnID, SSF_SEND_RESPONSE_HEADER,
                                     const_cast<char*>(status.c_str()), &length, nullptr);
        return 1;
    }

    CEcb ecb(block);
    try {
        if (ecb.queryData.Has(ServiceConst::kStatusQueryParameter)) {
            const std::string line = webApp->GetWebAppStatusString(block).str() + "\r\n";
            ecb.SendHeader(line.c_str());
            return 1;
        }

        if (!liteRepositoryFolder().isEmpty()) {
            if (isXmlPost(ecb)) {
                SRMethodRequest request(&ecb);
                if (request.Process(&ecb) == 1) {
                    ecb.SendHeader(nullptr);  // the method may have left only a status
                    return 1;
                }
            } else if (ecb.lpszMethod && stricmp(ecb.lpszMethod, "GET") == 0) {
                std::uint32_t result = 1;
                if (liteRoute(ecb, result)) return result;
            }
        }

        return dispatch(ecb);
    } catch (...) {
        // Outside the guarded dispatch: the request fails alone, never the agent.
        OsUtil::writeSysLog("request failed outside its handler");
        ecb.dwHttpStatusCode = 500;
        ecb.SendHeader(nullptr);
        return 1;
    }
}
