// HttpExtensionProc: the agent's one request entry point, registered with the extension
// emulation and called on each request's worker thread (reentrant). It answers the status
// query and, while the lite repository runs, its routes; everything else goes to the handler
// the request's classification yields, after its access check.
#pragma once

#include <cstdint>
#include <string>

#include "agent/core/extensionblock.h"

namespace EntryConst {
constexpr char kRepositoryRoute[] = "/ktrepository/repository";
constexpr char kFolderRoute[] = "/ktrepository/ktrmfolder";
constexpr char kAutoUpdateRoute[] = "/ktrepository/autoupdate";
constexpr char kCatalogRoute[] = "/ktrepository/catalog";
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
}  // namespace EntryConst

std::uint32_t HttpExtensionProc(_EXTENSION_CONTROL_BLOCK* ecb);

// The manifest name of a catalog package name ("" when the name has none).
std::string catalogManifestName(const std::string& package);
// True for a plain file name: not empty, no "/" and no "..".
bool isPlainCatalogName(const std::string& name);
