// The lite repository's front routes, answered before a request is classified and only while the
// lite repository runs (liteRepositoryOn): downloads below "/ktrepository/repository", the
// automatic-update page, the catalog pages and the repository-side XML methods, all open to every
// caller (the folder page, which needs OPER_READ_WRITE, is ktrmopthandler.h). A route that does
// not answer a request leaves it to the classification. One object per request, on its worker
// thread; the rendered catalog pages are files of their own per request.
#pragma once

#include <string>

#include "agent/core/requesthandler.h"

namespace LiteRoutes {
constexpr char kAutoUpdateRoute[] = "/ktrepository/autoupdate";
constexpr char kCatalogRoute[] = "/ktrepository/catalog";
constexpr char kPackageParameter[] = "package";           // the catalog page of a package file
constexpr char kBundleParameter[] = "bundle";             // the catalog page of a bundle file
constexpr char kDummyCatalog[] = "dummy.xml";             // in the configuration directory
constexpr char kAutoUpdatePage[] = "sm/htm/autoupdate.";  // + language + ".htm"
constexpr char kPageDirInEtc[] = "sm/cache/ktrmpages/";   // per-request catalog renderings
constexpr char kPackageStylesheet[] = "ktrm_dtxsrcatalog-package.xsl";
constexpr char kBundleStylesheet[] = "ktrm_dtxsrcatalog-bundle.xsl";
constexpr char kTreeStylesheet[] = "ktrm_catxmltree.xsl";
constexpr char kCatalogStylesheet[] = "ktrm_dtxsrcatalog.xsl";
constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n";
constexpr char kXmlHeader[] = "Content-Type: text/xml\r\n";
constexpr char kBusyCatalog[] = "<dtxsrcatalog status=\"busy\"></dtxsrcatalog>";
// Renderings older than this are removed when a new one is made.
constexpr int kPageLifetimeSeconds = 600;
// The largest automatic-update page read to leave its folder link out, in bytes.
constexpr std::size_t kAutoUpdatePageMax = 1024 * 1024;
}  // namespace LiteRoutes

// Files of the repository through RepositoryFileServer.
class LiteFileHandler : public RequestHandler {
public:
    explicit LiteFileHandler(CEcb* ecb) : RequestHandler(ecb, ANY_CALLER) {}
    int Handle() override;
};

// The automatic-update page of the request's language; without the folder page's links for a
// caller who may not open that page.
class AutoUpdatePageHandler : public RequestHandler {
public:
    explicit AutoUpdatePageHandler(CEcb* ecb) : RequestHandler(ecb, ANY_CALLER) {}
    int Handle() override;
};

// The catalog as pages of a package or a bundle, as a tree or as the catalog page.
class CatalogPageHandler : public RequestHandler {
public:
    explicit CatalogPageHandler(CEcb* ecb) : RequestHandler(ecb, ANY_CALLER) {}
    int Handle() override;
};

// SRGetVersion and SRExtendSoftwareInventory posted to any path (SRMethodRequest); another
// method name goes on to the classification.
class LiteMethodHandler : public RequestHandler {
public:
    explicit LiteMethodHandler(CEcb* ecb) : RequestHandler(ecb, ANY_CALLER) {}
    int Handle() override;
};
