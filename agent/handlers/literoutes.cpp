#include "agent/handlers/literoutes.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "agent/core/dispatchconst.h"
#include "agent/core/ecb.h"
#include "agent/core/handlerregistry.h"
#include "agent/handlers/ktrmopthandler.h"
#include "agent/handlers/litecatalog.h"
#include "agent/handlers/literepository.h"
#include "agent/handlers/repositoryfileserver.h"
#include "agent/handlers/srmethodrequest.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/xslt.h"

namespace {

using LiteRoutes::kAutoUpdatePageMax;

constexpr std::uint32_t kNotFound = 404;

std::uint32_t notFound(CEcb& ecb) {
    ecb.dwHttpStatusCode = kNotFound;
    ecb.SendHeader(nullptr);
    return 1;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A rendered catalog page of its own for this request, so no request overwrites a page another
// request handed to the front end. Renderings older than the page lifetime are removed first.
class PageFile {
public:
    explicit PageFile(const char* extension) {
        const std::string dir = OsUtil::getEtcDir().str() + LiteRoutes::kPageDirInEtc;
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
        const std::time_t limit = std::time(nullptr) - LiteRoutes::kPageLifetimeSeconds;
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
bool render(const RequestHandler& handler, const char* stylesheet, const XSLTParameters& params,
            const std::string& input, const std::string& output, bool& opened) {
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    opened = static_cast<bool>(out);
    if (!opened) return false;
    XSLTTransform transform;
    transform.setStylesheet(handler.GetLocalizedPath(Dispatch::kKindXsl, stylesheet));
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
        const std::size_t link = text.find(KtrmOpt::kRoute, at);
        if (link == std::string::npos || link >= end) page.append(text, at, end - at);
        at = end;
    }
    return true;
}

// The catalog name a request asks for by the parameter `name`, decoded and up to its "&": from
// the request's query, else from the query the route's own path carries
// ("/ktrepository/catalog?package=..."). False when neither names one.
bool catalogName(const RequestHandler& handler, const std::string& rest, const char* name,
                 std::string& value) {
    const CURLEncodedData query = handler.GetParameters();
    if (query.Has(name)) {
        value = query.Get(name);
        return true;
    }
    if (rest.empty() || rest[0] != '?') return false;
    CURLEncodedData pathQuery;
    if (!pathQuery.Parse(rest.data() + 1, rest.size() - 1) || !pathQuery.Has(name)) return false;
    value = pathQuery.Get(name);
    return true;
}

// Catalog pages; false when the request goes on to the dispatch.
bool catalogRoute(const RequestHandler& handler, CEcb& ecb, const std::string& path,
                  const std::string& query, std::uint32_t& result) {
    const std::string rest = path.substr(std::strlen(LiteRoutes::kCatalogRoute));
    const std::string catalogDir = liteCatalogDir() + "/";
    const std::string catalog = liteCatalogPath();
    bool opened = false;

    std::string package, bundle;
    if (catalogName(handler, rest, LiteRoutes::kPackageParameter, package)) {
        // The manifest the catalog script writes for the package; each catalog run removes
        // those of the packages it no longer lists.
        const std::string manifest = catalogManifestName(package);
        if (!isPlainCatalogName(manifest) || !OsUtil::isFile(catalogDir + manifest)) {
            result = notFound(ecb);
            return true;
        }
        PageFile page(".htm");
        if (!page.path.empty() &&
            render(handler, LiteRoutes::kPackageStylesheet, XSLTParameters(), catalogDir + manifest,
                   page.path, opened) &&
            OsUtil::getFileSize(page.path) != 0) {
            result = sendPage(ecb, LiteRoutes::kHtmlHeader, page.path);
        } else {
            result = notFound(ecb);
        }
        return true;
    }

    if (catalogName(handler, rest, LiteRoutes::kBundleParameter, bundle)) {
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
            render(handler, LiteRoutes::kBundleStylesheet, params, catalogDir + bundle, page.path,
                   opened) &&
            OsUtil::getFileSize(page.path) != 0) {
            result = sendPage(ecb, LiteRoutes::kHtmlHeader, page.path);
        } else {
            result = notFound(ecb);
        }
        return true;
    }

    if (startsWith(rest, "?format=xmltree") || query.find("format=xmltree") != std::string::npos) {
        if (isCatalogBusy()) {
            std::string body = LiteRoutes::kBusyCatalog;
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
        if (!page.path.empty() && render(handler, LiteRoutes::kTreeStylesheet, XSLTParameters(),
                                         catalog, page.path, opened)) {
            result = OsUtil::getFileSize(page.path) != 0
                         ? sendPage(ecb, LiteRoutes::kXmlHeader, page.path)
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
            input = OsUtil::getEtcDir().str() + LiteRoutes::kDummyCatalog;
            params.add(XslParam::kIsLocked, XslParam::kTrueLiteral);
        }
        PageFile page(".htm");
        if (page.path.empty()) return false;
        if (render(handler, LiteRoutes::kCatalogStylesheet, params, input, page.path, opened)) {
            result = sendPage(ecb, LiteRoutes::kHtmlHeader, page.path);
            return true;
        }
        if (!opened) return false;
        result = notFound(ecb);
        return true;
    }
    return false;
}

}  // namespace

int LiteFileHandler::Handle() {
    RepositoryFileServer server;
    if (server.ServeFile(ecb) != 1) return Dispatch::kNotAnswered;
    ecb->SendHeader(nullptr);  // a failure left only its status
    return 1;
}

int AutoUpdatePageHandler::Handle() {
    CEcb& request = *ecb;
    const std::string page = OsUtil::getEtcDir().str() + LiteRoutes::kAutoUpdatePage +
                             request.GetLanguage(false) + ".htm";
    // Only a page inside the page folder is handed over, as the real path checked; a missing
    // one or one that a link leads out of is not found.
    const std::string pageName = LiteRoutes::kAutoUpdatePage;
    const std::string folder = OsUtil::getEtcDir().str() + pageName.substr(0, pageName.rfind('/'));
    const std::string real = OsUtil::realPathInside(page, folder);
    if (real.empty()) return static_cast<int>(notFound(request));
    if (mayOpenFolderPage(request))
        return static_cast<int>(sendPage(request, LiteRoutes::kHtmlHeader, real));
    std::string body;
    if (!pageWithoutFolderLinks(real, body)) return static_cast<int>(notFound(request));
    request.SendResponse(kContentTypeHtml.c_str(), body.data(),
                         static_cast<std::uint32_t>(body.size()), false);
    return 1;
}

int CatalogPageHandler::Handle() {
    const std::string query = ecb->lpszQueryString ? ecb->lpszQueryString : "";
    std::uint32_t result = 1;
    if (!catalogRoute(*this, *ecb, ecb->legacyUri, query, result)) return Dispatch::kNotAnswered;
    return static_cast<int>(result);
}

int LiteMethodHandler::Handle() {
    SRMethodRequest request(ecb);
    if (request.Process(ecb) != 1) return Dispatch::kNotAnswered;
    ecb->SendHeader(nullptr);  // the method may have left only a status
    return 1;
}

namespace {

using Kind = HandlerRegistry::FrontKind;

FrontRegistrar<LiteFileHandler> g_fileRoute(Kind::kGet, RepoFiles::kRoutePrefix, &liteRepositoryOn);
FrontRegistrar<AutoUpdatePageHandler> g_autoUpdateRoute(Kind::kGet, LiteRoutes::kAutoUpdateRoute,
                                                        &liteRepositoryOn);
FrontRegistrar<CatalogPageHandler> g_catalogRoute(Kind::kGet, LiteRoutes::kCatalogRoute,
                                                  &liteRepositoryOn);
FrontRegistrar<LiteMethodHandler> g_methodRoute(Kind::kXmlPost, "", &liteRepositoryOn);

}  // namespace
