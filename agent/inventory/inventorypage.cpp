#include "agent/inventory/inventorypage.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <xercesc/dom/DOM.hpp>

#include "agent/core/answerfailure.h"
#include "agent/core/handlerregistry.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invexception.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"

namespace {

constexpr char kPrefix[] = "inv_handler::main";
constexpr char kStylesheet[] = "inventory.xsl";
constexpr char kPageName[] = "inventory.htm";
constexpr char kWritePrefix[] = "a_";
constexpr char kReadPrefix[] = "u_";
constexpr char kPrivilege[] = "OPER_READ_WRITE";
constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n";
constexpr char kRedirect[] = "legacyuri=/ktagent/inventory&retry=%d";
constexpr int kDefaultRetry = 6;
constexpr int kMsgBusy = 66;
constexpr int kMsgWait = 910;
constexpr int kMsgPageFailed = 971;
constexpr int kMsgNotServed = 701;
constexpr long kBlock = 1024;

// The page state of all requests; guarded by the InventoryLock.
struct PageState {
    uString lastPagePrefix;
    bool hasPrefix = false;
    int lastRefreshResult = -1;
    uString lastRenderedCatalogStamp;
    std::uint32_t lastRenderedCrc = 0;
    // The document rendered last, and when its cached catalog was read and why the answer was
    // refused when it stood in for an answer not taken ("" otherwise).
    uString lastRenderedDocument;
    uString lastRenderedCatalogReadAt;
    std::string lastRenderedCatalogRefused;
    bool busyEventLogged = false;
};

PageState& pageState() {
    static auto* s = new PageState();  // used by request threads until exit
    return *s;
}

const XMLCh* literal(bool value) {
    return value ? XslParam::kTrueLiteral : XslParam::kFalseLiteral;
}

// Moves the bytes of `path` before its first "<" out of the file, when they run past the first
// block. The file is replaced only by a complete copy; otherwise it stays as it is.
void stripLeadingBytes(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return;
    long offset = 0;
    char block[kBlock];
    for (;;) {
        const std::size_t n = std::fread(block, 1, sizeof block, in);
        if (std::ferror(in)) {
            offset = 0;
            break;
        }
        const void* lt = std::memchr(block, '<', n);
        if (lt) {
            offset += static_cast<const char*>(lt) - block;
            break;
        }
        offset += static_cast<long>(n);
        if (n < sizeof block) break;
    }
    if (offset > 0 && !std::feof(in)) {
        const std::string temp = OsUtil::getInstallDir().str() + "etc/sm/cache/temp_srextinv.xml";
        bool copied = false;
        if (FILE* out = std::fopen(temp.c_str(), "wb")) {
            copied = std::fseek(in, offset, SEEK_SET) == 0;
            while (copied) {
                const std::size_t n = std::fread(block, 1, sizeof block, in);
                if (std::ferror(in) || (n > 0 && std::fwrite(block, 1, n, out) != n))
                    copied = false;
                if (n < sizeof block) break;
            }
            copied = std::fclose(out) == 0 && copied;
            if (copied) copied = OsUtil::moveFile(temp, path, true);
            if (!copied) std::remove(temp.c_str());
        }
    }
    std::fclose(in);
}

// The page of `document` into `out`. The extended inventory holds the repository's answer: it is
// read as the answer was, through the one reader of outside XML, so that its tree counts in the
// peers' pool and is bounded like the answer, and that tree is transformed. The local inventory
// is the agent's own file.
bool render(XSLTTransform& transform, const std::string& document, std::ostream& out,
            RequestHandler& handler) {
    if (document != inv_handler::getExtendedCachePath().str())
        return transform.applyTransform(document, &out);
    Xml::XercesScope xerces;
    // Room that others' trees hold (the exchange reading the next answer) is waited for three
    // times as long as the request waited for the repository: longer than reading the largest
    // answer takes on a loaded machine. The exchange, whose deadline is later, never waits for
    // this reading: this one gives way to it (Xml::ParsePool).
    Xml::OutsideReading reading = inv_handler::answerReading();
    reading.roomDeadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               3 * inv_handler::repositoryWait());
    const Xml::OutsideDocument read =
        Xml::readOutsideXmlFile(document, Xml::OutsideSource::kPeer, reading);
    if (!read) {
        // Too large to read, or no room now beside the other answers in work: said in words.
        const std::string refused = answer_failure::readingRefusal(read.verdict());
        if (!refused.empty()) {
            KTALog::DataEvent event(kMsgNotServed, uString(refused));
            event.taskId = handler.GetTaskId();
            ktLog::Instance()->Write(event);
        } else if (read.failure()) {
            inv_handler::reportException(read.failure(), kPrefix, handler);
        }
        return false;
    }
    return transform.applyTransform(read.document(), &out);
}

}  // namespace

GETInventoryHandler::GETInventoryHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {
    if (inv_handler::getIdentityStylesheetPath().isEmpty())
        inv_handler::setIdentityStylesheetPath(
            GetLocalizedPath(InvConst::kStylesheetKind, InvConst::kIdentityStylesheet));
}

GETInventoryHandler::~GETInventoryHandler() = default;

int GETInventoryHandler::Handle() {
    bool replied = false;
    try {
        serve(replied);
    } catch (...) {
        inv_handler::reportException(std::current_exception(), kPrefix, *this);
        // A failure before any reply still gets one: the internal-error reply.
        if (!replied) SendInternalError();
    }
    return 1;
}

void GETInventoryHandler::serve(bool& replied) {
    // The repository is waited for from the request's arrival, not from the refresh's start.
    const inv_handler::ExtensionRequest arrival;
    PageState& s = pageState();
    // The operator's page (its install forms, its refresh link) only for a caller whom the
    // install routes serve: they demand read and write.
    const bool mayInstall = CanRead(kPrivilege) && CanWrite(kPrivilege);
    const uString prefix(mayInstall ? kWritePrefix : kReadPrefix);
    const uString xsl = GetLocalizedPath(InvConst::kStylesheetKind, kStylesheet);

    const CURLEncodedData params = GetParameters();
    int retry = kDefaultRetry;
    if (!params.ToString().empty()) {
        const std::string value = params.Get("retry");
        if (!value.empty()) {
            retry = std::atoi(value.c_str());
            if (retry > 0) --retry;
        }
    }

    // "clear" reads the host again: a local build begun after this request, not one under way.
    const bool readAgain = params.Get("clear") == "true";
    bool clear = readAgain;
    {
        InventoryLock lock;
        clear = clear || !s.hasPrefix || !(s.lastPagePrefix.str() == prefix.str());
    }
    if (clear) {
        inv_handler::clearInventoryCache();
        InventoryLock lock;
        s.lastRefreshResult = -1;
        s.lastPagePrefix = prefix;
        s.hasPrefix = true;
    }

    const inv_handler::Refresh refreshed = inv_handler::refresh(*this, arrival, readAgain);
    const int result = refreshed.result;
    if (result == inv_handler::kRefreshFailed) {
        if (retry > 0) {
            char redirect[64];
            std::snprintf(redirect, sizeof redirect, kRedirect, retry);
            replied = true;
            ShowMessage(kMsgWait, uString(), uString(), uString(redirect));
        } else {
            ktLog::Instance()->Write(
                KTALog::TaskEvent(InvConst::kMsgNoInventory, GetTaskId(), uString()));
            replied = true;
            ShowMessage(InvConst::kMsgNoInventory, uString(), uString(), uString());
        }
        InventoryLock lock;
        s.lastRefreshResult = 0;
        return;
    }

    std::string language = GetLanguage(false);
    if (language.size() != 2 || !std::isalpha(static_cast<unsigned char>(language[0])) ||
        !std::isalpha(static_cast<unsigned char>(language[1])))
        language = "en";

    XSLTTransform transform;
    transform.setStylesheet(xsl);
    XSLTParameters parameters;
    SmCfg settings(nullptr);
    parameters.add(u"mandatory_sp", literal(settings.getValue("mandatorySP") == "yes"));
    parameters.add(u"Inv_failed", literal(inv_handler::getSnmpFailed()));
    parameters.add(XslParam::kTaskId, xslParamLiteral(GetTaskId().str()));
    parameters.add(XslParam::kOperator, literal(mayInstall));
    parameters.add(XslParam::kZaphVersion, xslParamLiteral(OsUtil::getVersion().str()));
    std::string lite;
    parameters.add(XslParam::kKtrLinks, literal(OsUtil::getChildVariable("QVKTRMLITE", lite)));
    parameters.add(u"repository_set", literal(!settings.getValue("softwareRepository").isEmpty()));
    if (!refreshed.catalogReadAt.isEmpty()) {
        parameters.add(u"catalog_read", xslParamLiteral(refreshed.catalogReadAt.str()));
        if (!refreshed.catalogRefused.empty())
            parameters.add(u"catalog_refused", xslParamLiteral(refreshed.catalogRefused));
    }
    transform.setParameters(parameters);

    // Requests that refreshed alike send one rendering: the first renders under the lock, the
    // others find its page.
    InventoryLock lock;
    uString page = inv_handler::getInventoryPage(prefix + xsl);
    if (result == s.lastRefreshResult && !page.isEmpty() && OsUtil::isFile(page) &&
        s.lastRenderedCrc == inv_handler::getLocalInventoryCrc() &&
        s.lastRenderedCatalogStamp == inv_handler::getInventoryCacheStamps().catalogStamp &&
        s.lastRenderedDocument.str() == refreshed.document.str() &&
        s.lastRenderedCatalogReadAt.str() == refreshed.catalogReadAt.str() &&
        s.lastRenderedCatalogRefused == refreshed.catalogRefused) {
        replied = true;
        SendHeader(kHtmlHeader);
        SendFile(page.c_str(), false);
        return;
    }
    if (page.isEmpty()) {
        const std::string dir = std::string(inv_handler::getCacheDir()) + language;
        OsUtil::createDirectory(dir);
        page = uString(dir + "/" + prefix.str() + kPageName);
    }
    const std::string document = refreshed.document.str();
    stripLeadingBytes(document);
    // Rendered beside the page and renamed over it: a failure keeps the earlier page whole.
    std::string temp;
    bool rendered = false;
    const int fd = OsUtil::createTempBeside(page.str(), temp);
    if (fd >= 0) {
        ::close(fd);
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            rendered = out && render(transform, document, out, *this);
            out.close();
            rendered = rendered && !out.fail();
        }
        rendered = rendered && std::rename(temp.c_str(), page.c_str()) == 0;
        if (!rendered) std::remove(temp.c_str());
    }
    replied = true;
    if (!rendered) {
        ShowMessage(kMsgPageFailed, uString(), uString(), uString());
        return;
    }
    s.lastRefreshResult = result;
    s.lastRenderedCatalogStamp = inv_handler::getInventoryCacheStamps().catalogStamp;
    s.lastRenderedCrc = inv_handler::getLocalInventoryCrc();
    s.lastRenderedDocument = refreshed.document;
    s.lastRenderedCatalogReadAt = refreshed.catalogReadAt;
    s.lastRenderedCatalogRefused = refreshed.catalogRefused;
    inv_handler::setInventoryPage(prefix + xsl, page);
    SendHeader(kHtmlHeader);
    SendFile(page.c_str(), false);
    if (!s.busyEventLogged) {
        if (refreshed.busy && OsUtil::isFile(document)) {
            ktLog::Instance()->Write(KTALog::TaskEvent(kMsgBusy, GetTaskId(), uString()));
            s.busyEventLogged = true;
        }
    } else {
        s.busyEventLogged = false;
    }
}

static HandlerRegistrar<GETInventoryHandler> inventoryRegistrar("/ktagent/inventory", "");
