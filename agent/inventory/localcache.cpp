/*
 * Saves the local inventory document to its cache file only when its serialised bytes change,
 * detected by a CRC-32 kept in memory, then reads the file back so the handler's document is the
 * saved one. refresh chains the shared local build, that save and the repository request, choosing
 * a result code and which cached document the page shows. cachedCatalogFor decides whether the
 * extended cache may stand in for an answer that was not taken or not modified. The checksum and
 * the rendered-page map live in a heap singleton touched only under the InventoryLock, and saving
 * new content clears the pages and the extended stamps.
 */
#include "agent/inventory/localcache.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/core/requesthandler.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/ignorelist.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invexception.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localinventory.h"
#include "foundation/crc32.h"
#include "foundation/domwriter.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "foundation/xpath.h"
#include "foundation/xslt.h"

namespace {

constexpr char kPrefix[] = "inv_handler::getLocalInventoryDOM";

// Guarded by the InventoryLock.
struct LocalCacheState {
    // Checksum of the last successful write; 0 until one happens.
    std::uint32_t crc = 0;
    // Rendered page path per key; emptied whenever new local content is seen or the cache is
    // cleared.
    std::map<uString, uString> pages;
};

LocalCacheState& state() {
    static auto* s = new LocalCacheState();  // used by request threads until exit
    return *s;
}

// Transforms the document through the identity stylesheet into a temporary file beside `target`
// and renames it over `target`; false (and no temporary file left) when a step fails.
bool writeThroughIdentity(xercesc::DOMDocument* doc, const std::string& target) {
    std::string temp;
    // Creating the temporary file beside the target keeps the rename within one directory, so
    // readers see either the old file or the complete new one.
    const int fd = OsUtil::createTempBeside(target, temp);
    // Only the name is needed: the descriptor is closed and the file is reopened by path through
    // the ofstream.
    if (fd < 0) return false;
    ::close(fd);
    XSLTTransform transform;
    transform.setStylesheet(inv_handler::identityStylesheet());
    bool done = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        done = out && transform.applyTransform(doc, &out);
        out.close();
        // Checking fail() after close also catches write errors that surface when the stream is
        // flushed at close.
        done = done && !out.fail();
    }
    done = done && std::rename(temp.c_str(), target.c_str()) == 0;
    // On any failed step the temporary file is removed and the target keeps its previous content.
    if (!done) std::remove(temp.c_str());
    return done;
}

}  // namespace

namespace inv_handler {

uString utcDateTimeText(std::time_t when) {
    std::tm t{};
    // gmtime_r fills a local tm in UTC without shared static storage, so concurrent request
    // threads can call it; for example, time 0 gives "1970-01-01 00:00:00".
    gmtime_r(&when, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
                  static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                  static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
    return uString(text);
}

bool saveLocalInventory(xercesc::DOMDocument*& document, RequestHandler& handler) {
    bool result = false;
    try {
        // The check and the set are not one step, but the setter keeps only the first path, so
        // racing threads still end up storing a single one.
        if (getIdentityStylesheetPath().isEmpty())
            setIdentityStylesheetPath(
                handler.GetLocalizedPath(InvConst::kStylesheetKind, InvConst::kIdentityStylesheet));
        std::ostringstream text;
        DomWriter writer(&text);
        if (!writer.Write(document, names().utf8.c_str())) {
            handler.SetErrorText(writer.GetErrorText());
            // Throws the error text as a const char*, which the catch-all passes to
            // reportException; result stays false.
            throw handler.GetErrorText().c_str();
        }
        const std::string bytes = text.str();
        // The checksum is taken before the created stamp is inserted, so an unchanged inventory
        // hashes the same on every save even though each write carries a new time.
        const std::uint32_t checksum =
            crc32(0, reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<unsigned>(bytes.size()));
        // The lock spans the compare, the write, the crc update and the read-back, so concurrent
        // saves cannot interleave on the file.
        InventoryLock lock;
        const std::string path = getLocalCachePath().str();
        // A save is skipped only when the bytes match and the file still exists; a deleted cache
        // file is rewritten.
        if (checksum == state().crc && OsUtil::isFile(path)) {
            result = true;
        } else {
            state().pages.clear();
            const ElementNames& n = names();
            xercesc::DOMElement* root = document->getDocumentElement();
            xercesc::DOMElement* created = document->createElement(n.created.c_str());
            created->setAttribute(n.utcDateTime.c_str(),
                                  Xml::toXmlCh(utcDateTimeText(std::time(nullptr))).c_str());
            root->insertBefore(created, root->getFirstChild());
            if (writeThroughIdentity(document, path)) {
                // crc advances only after a successful write, so a failed write is tried again on
                // the next save.
                state().crc = checksum;
                result = true;
            }
            // Runs even when the write failed: the extended stamps and pages are forgotten
            // whenever new content was seen.
            clearInventoryCache();
        }
        // The parser is handed to the handler via KeepParser, so the document it builds stays
        // alive after this call.
        smartPtr<xercesc::XercesDOMParser, 0> parser(new xercesc::XercesDOMParser());
        Xml::ownFileParser(*parser.get());
        handler.KeepParser(parser);
        // The read-back runs on both branches; if parsing fails, `document` is left as the
        // caller's tree.
        parser->parse(path.c_str());
        if (parser->getErrorCount() == 0 && parser->getDocument() &&
            parser->getDocument()->getDocumentElement()) {
            document = parser->getDocument();
            setCurrentInventoryPath(getLocalCachePath());
        }
    } catch (...) {
        reportException(std::current_exception(), kPrefix, handler);
    }
    return result;
}

std::optional<CachedCatalog> cachedCatalogFor(const uString& repository) {
    InventoryLock lock;
    const CachedCatalog cached = getCachedCatalog();
    // Returns none when the repository is empty, no catalog was cached (readAt empty), the cached
    // catalog belongs to another repository, or the file is gone.
    if (repository.isEmpty() || cached.readAt.isEmpty() || !(cached.repository == repository) ||
        !OsUtil::isFile(getExtendedCachePath()))
        return std::nullopt;
    return cached;
}

Refresh refresh(RequestHandler& handler, const ExtensionRequest& request, bool fresh) {
    Refresh out;
    SmCfg settings(nullptr);
    // With fresh set, this waits for a build that begins after the call instead of joining one
    // already running.
    const std::shared_ptr<const LocalBuild> build = sharedLocalBuild(handler, fresh);
    xercesc::DOMDocument* local = build ? localDocument(*build, handler) : nullptr;
    if (!local) return out;
    const uString repository = settings.getValue(InvConst::kRepositoryKey);
    const uString bundleFile = settings.getValue("referenceBundlekit");
    const ElementNames& n = names();
    xercesc::DOMElement* bundle = local->createElement(n.bundle.c_str());
    if (!repository.isEmpty())
        bundle->setAttribute(n.repoName.c_str(), Xml::toXmlCh(repository).c_str());
    if (!bundleFile.isEmpty())
        bundle->setAttribute(n.fileName.c_str(), Xml::toXmlCh(bundleFile).c_str());
    // The bundle element is appended before saving, so the repository and bundle file become part
    // of the checksum and of the cached file.
    local->getDocumentElement()->appendChild(bundle);
    saveLocalInventory(local, handler);
    out.document = getLocalCachePath();
    if (repository.isEmpty()) {
        out.result = kRefreshLocalOnly;
        return out;
    }
    ExtensionRequest asked = request;
    // model points into the build, which the shared_ptr keeps alive for the rest of this call.
    asked.model = &build->model;
    // Overrides the caller's flags: the answer is cached and stamped, and remember is turned off.
    asked.cache = true;
    asked.stamp = true;
    asked.remember = false;
    std::int32_t code = 0;
    MissingAnswer missing;
    const std::shared_ptr<const ExtendedAnswer> answer =
        askRepository(local, handler, settings, &code, asked, &missing);
    // The catalog cached for the repository shown as `catalog` says, current or standing in.
    const auto show = [&](const CachedCatalog& catalog, bool current) {
        out.document = getExtendedCachePath();
        out.status = catalog.status;
        out.busy = catalog.busy;
        if (current) {
            // For example, a current catalog with bundleFile set and bundleDescribed false gives
            // kRefreshBundleEmpty; an empty bundleFile gives kRefreshNoBundle whatever the catalog
            // says.
            out.result = bundleFile.isEmpty()      ? kRefreshNoBundle
                         : catalog.bundleDescribed ? kRefreshBundleKnown
                                                   : kRefreshBundleEmpty;
        } else {
            out.result = kRefreshNoExtended;
            out.catalogReadAt = catalog.readAt;
            out.catalogRefused = missing.refused;
        }
        setCurrentInventoryPath(out.document);
    };
    if (!answer) {
        out.result = kRefreshNoExtended;
        // The older catalog is shown only when `missing` allows it to stand in; otherwise the
        // local document stays and status stays empty.
        if (missing.standsIn()) {
            InventoryLock lock;
            if (const std::optional<CachedCatalog> cached = cachedCatalogFor(repository))
                show(*cached, false);
        }
        return out;
    }
    // Status is reported even for an answer that was not cached, whose result stays kRefreshFailed
    // unless a cached catalog is shown.
    out.status = answer->status;
    if (!answer->cached) {
        // A 304 of a document cached over since: a catalog of the repository cached meanwhile is
        // at least as new. Any other answer not cached could not be stored: kRefreshFailed.
        if (answer->notModified) {
            InventoryLock lock;
            if (const std::optional<CachedCatalog> cached = cachedCatalogFor(repository))
                show(*cached, true);
        }
        return out;
    }
    // A freshly cached answer is shown straight from its fields; the repository and readAt fields
    // are only used for a catalog that stands in.
    CachedCatalog current;
    current.status = answer->status;
    current.busy = answer->busy;
    current.bundleDescribed = answer->bundleDescribed;
    show(current, true);
    return out;
}

int refreshInventory(RequestHandler& handler, const ExtensionRequest& request) {
    return refresh(handler, request).result;
}

void clearInventoryCache() {
    InventoryLock lock;
    setInventoryCacheStamps(InventoryCacheStamps());
    state().pages.clear();
}

std::uint32_t getLocalInventoryCrc() {
    InventoryLock lock;
    return state().crc;
}

uString getInventoryPage(const uString& key) {
    InventoryLock lock;
    auto found = state().pages.find(key);
    // A missing key yields an empty string without inserting an entry, unlike operator[].
    return found == state().pages.end() ? uString() : found->second;
}

void setInventoryPage(const uString& key, const uString& path) {
    InventoryLock lock;
    state().pages[key] = path;
}

void resetLocalCacheForTests() {
    InventoryLock lock;
    state().crc = 0;
    state().pages.clear();
}

}  // namespace inv_handler
