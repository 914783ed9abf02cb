// InstallPackages: turns the call into one install task (bundles expanded through the extended
// inventory cached for the task's repository), hands it to the install thread and answers at
// once.
#include <strings.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "agent/core/answerfailure.h"
#include "agent/core/dispatchconst.h"
#include "agent/handlers/xmlmethods.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/localinventory.h"
#include "foundation/domwalk.h"
#include "foundation/ktlog.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"

namespace {

const char kSoftwareRepository[] = "softwareRepository";
const char kLoginAccount[] = "srLoginAccountName";
const char kLoginPassword[] = "srLoginPassword";

constexpr char16_t kElemCaller[] = u"caller";
constexpr char16_t kElemInstallInfo[] = u"installInfo";
constexpr char16_t kElemDelay[] = u"delayIntervalSec";
constexpr char16_t kElemBundle[] = u"bundle";
constexpr char16_t kElemPackage[] = u"package";
constexpr char16_t kElemCmdLineOptions[] = u"cmdLineOptions";
constexpr char16_t kAttrEventUrl[] = u"eventUrl";
constexpr char16_t kAttrAutoReboot[] = u"autoReboot";
constexpr char16_t kAttrFileName[] = u"fileName";
constexpr char16_t kAttrForce[] = u"force";
// The catalog path of a bundle's packages in the extended inventory, below any allSoftware.
constexpr char16_t kElemAllSoftware[] = u"allSoftware";
constexpr char16_t kElemSwCategory[] = u"swCategory";
constexpr char16_t kElemBundleList[] = u"bundleList";
constexpr char16_t kElemPackageList[] = u"packageList";

constexpr char kNoReboot[] = "false";
constexpr char kForce[] = "true";
constexpr char kSkippedExtension[] = "exe";
constexpr long kMsPerSecond = 1000;

// Leaves the task building with a message id (209, 212, or 701 with what refused the request)
// and the data of its event.
class InstallException {
public:
    explicit InstallException(int messageId, uString detail = uString())
        : messageId(messageId), detail(std::move(detail)) {}
    virtual ~InstallException() {}
    int messageId;
    uString detail;
};

// The data of event 212 for a bundle that no catalog of the task's repository can expand.
constexpr char kNoCatalogFor[] = "No catalog of the repository %s is at hand for the bundle %s.";

uString attribute(const xercesc::DOMElement* e, const char16_t* name) {
    return Xml::fromXmlCh(e->getAttribute(name));
}

// The one element of that name below `scope`; null when there are none or several.
const xercesc::DOMElement* onlyElement(const xercesc::DOMElement* scope, const char16_t* name) {
    const xercesc::DOMNodeList* list = scope->getElementsByTagName(name);
    if (!list || list->getLength() != 1) return nullptr;
    return static_cast<const xercesc::DOMElement*>(list->item(0));
}

bool startsWithNoCase(const uString& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The element asks for a forced install through its one cmdLineOptions.
bool asksForce(const xercesc::DOMElement* element) {
    const xercesc::DOMElement* options = onlyElement(element, kElemCmdLineOptions);
    return options && startsWithNoCase(attribute(options, kAttrForce), kForce);
}

// Seconds as milliseconds; a negative number gives no delay, a huge one the longest.
std::uint32_t delayMilliseconds(const uString& text) {
    const long seconds = std::strtol(text.c_str(), nullptr, 10);
    if (seconds <= 0) return 0;
    if (seconds > static_cast<long>(UINT32_MAX / kMsPerSecond)) return UINT32_MAX;
    return static_cast<std::uint32_t>(seconds * kMsPerSecond);
}

std::vector<const xercesc::DOMElement*> children(const xercesc::DOMElement* parent,
                                                 const char16_t* name) {
    std::vector<const xercesc::DOMElement*> found;
    for (const xercesc::DOMElement* e = parent->getFirstElementChild(); e;
         e = e->getNextElementSibling()) {
        if (xercesc::XMLString::equals(e->getTagName(), name)) found.push_back(e);
    }
    return found;
}

// The package file names of a bundle in the cached extended inventory, in document order: every
// allSoftware/swCategory/bundleList/bundle whose fileName equals the name exactly, then its
// packageList/package fileNames. The name is compared in code, never pasted into a query. Only a
// catalog of `repository` is read (`catalog` is set to it; nullopt when there is none, and the
// list is empty), under the inventory lock, so never while it is rewritten. Parser errors throw.
std::vector<std::string> bundlePackages(const uString& bundleName, const uString& repository,
                                        std::optional<inv_handler::CachedCatalog>& catalog) {
    std::vector<std::string> names;
    const uString path = inv_handler::getExtendedCachePath();
    InventoryLock lock;
    catalog = inv_handler::cachedCatalogFor(repository);
    if (!catalog) return names;
    // The cache holds the repository's answer: read as a peer's.
    Xml::OutsideReading reading;
    reading.nonFatalErrorsGoOn = true;
    // Room that others' trees hold is waited for as the page waits for it (inventorypage.cpp).
    reading.roomDeadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               3 * inv_handler::repositoryWait());
    const Xml::OutsideDocument doc =
        Xml::readOutsideXmlFile(path.str(), Xml::OutsideSource::kPeer, reading);
    if (!doc) {
        // Too large to read, or no room now beside the other answers in work: said in words.
        const std::string refused = answer_failure::readingRefusal(doc.verdict());
        if (!refused.empty()) throw InstallException(XmlMethods::kMsgNotServed, uString(refused));
        if (doc.failure()) std::rethrow_exception(doc.failure());
        return names;
    }
    const xercesc::DOMElement* root = doc.root();

    const std::u16string wanted = Xml::toXmlCh(bundleName);
    std::vector<const xercesc::DOMElement*> lists;
    if (xercesc::XMLString::equals(root->getTagName(), kElemAllSoftware)) lists.push_back(root);
    for (const xercesc::DOMElement* allSoftware : Xml::elementsBelow(root, kElemAllSoftware))
        lists.push_back(allSoftware);
    for (const xercesc::DOMElement* allSoftware : lists)
        for (const xercesc::DOMElement* category : children(allSoftware, kElemSwCategory))
            for (const xercesc::DOMElement* bundleList : children(category, kElemBundleList))
                for (const xercesc::DOMElement* bundle : children(bundleList, kElemBundle)) {
                    if (!bundle->hasAttribute(kAttrFileName) ||
                        wanted != bundle->getAttribute(kAttrFileName))
                        continue;
                    for (const xercesc::DOMElement* list : children(bundle, kElemPackageList))
                        for (const xercesc::DOMElement* package : children(list, kElemPackage)) {
                            const std::string name = attribute(package, kAttrFileName).str();
                            if (!name.empty()) names.push_back(name);
                        }
                }
    return names;
}

}  // namespace

POSTInstallPackagesHandler::POSTInstallPackagesHandler(CEcb* ecb)
    : RequestHandler(ecb, OPER_READ_WRITE) {}

POSTInstallPackagesHandler::~POSTInstallPackagesHandler() = default;

int POSTInstallPackagesHandler::Handle() {
    // The repository is waited for from the request's arrival: the answer goes out in time.
    const inv_handler::ExtensionRequest arrival;
    SmCfg settings(nullptr);
    const char16_t* result = XmlMethods::kResultFailure;
    uString detail;
    int errorId = 0;
    SetHttpStatus(XmlMethods::kStatusBadRequest);
    const uString user(GetHeader(Dispatch::kUserVariable));
    bool busy = false;

    try {
        busy = isInstallBusy();
        if (!busy) {
            InstallTask task;
            const uString repository = settings.getValue(kSoftwareRepository);
            task.repositoryHost = repository.str();
            task.loginName = settings.getValue(kLoginAccount).str();
            task.loginPassword = settings.getValue(kLoginPassword).str();
            task.callerName = GetCallerName().str();
            task.userName = user.str();
            if (repository.isEmpty()) throw InstallException(XmlMethods::kMsgNoRepository);

            // Refresh the cached extended inventory (its exchange caches the answer), sharing
            // the local build under way and the exchange of the requests that arrived with this
            // one; a failed extension, or none by the deadline, keeps the old cache.
            const inv_handler::Refresh refreshed = inv_handler::refresh(*this, arrival);

            const xercesc::DOMElement* root = GetRequestRoot();
            if (const xercesc::DOMElement* caller = onlyElement(root, Dispatch::kElemCaller))
                task.eventUrl = attribute(caller, kAttrEventUrl).str();
            task.rebootAllowed = 1;
            if (const xercesc::DOMElement* info = onlyElement(root, kElemInstallInfo)) {
                if (startsWithNoCase(attribute(info, kAttrAutoReboot), kNoReboot))
                    task.rebootAllowed = 0;
                const xercesc::DOMNodeList* delays = info->getElementsByTagName(kElemDelay);
                if (delays && delays->getLength() > 0)
                    task.delayMs =
                        delayMilliseconds(Xml::fromXmlCh(delays->item(0)->getTextContent()));
            }
            task.taskId = GetTaskId().str();
            task.eventStylesheet =
                GetLocalizedPath(Dispatch::kKindXsl, XmlMethods::kEventStylesheet).str();
            task.logUrl = GetLogTaskUrl(task.taskId.c_str(), false).str();

            std::set<std::string> fromBundles;
            for (const xercesc::DOMElement* bundle : Xml::elementsBelow(root, kElemBundle)) {
                const uString bundleName = attribute(bundle, kAttrFileName);
                std::optional<inv_handler::CachedCatalog> catalog;
                const std::vector<std::string> names =
                    bundlePackages(bundleName, repository, catalog);
                if (!catalog) {
                    char detail[sizeof kNoCatalogFor + 512];
                    std::snprintf(detail, sizeof detail, kNoCatalogFor, repository.c_str(),
                                  bundleName.c_str());
                    throw InstallException(XmlMethods::kMsgNothingToInstall, uString(detail));
                }
                if (names.empty()) throw InstallException(XmlMethods::kMsgNothingToInstall);
                // The refresh did not find the catalog current: say which one expanded it.
                if (refreshed.result < inv_handler::kRefreshNoBundle ||
                    refreshed.result > inv_handler::kRefreshBundleKnown) {
                    const std::vector<uString> args = {bundleName, repository, catalog->readAt};
                    KTALog::TaskEvent event(XmlMethods::kMsgBundleFromCachedCatalog, GetTaskId(),
                                            uString());
                    event.userId = user;
                    event.args = args;
                    event.data = ktLog::GetMessageText(XmlMethods::kMsgBundleFromCachedCatalog,
                                                       args, uString());
                    ktLog::Instance()->Write(event);
                }
                const bool force = asksForce(bundle);
                for (const std::string& name : names) {
                    if (!fromBundles.insert(name).second) continue;
                    if (force) task.force = 1;
                    PackageEntry entry;
                    entry.fileName = name;
                    task.packages.push_back(entry);
                }
            }

            for (const xercesc::DOMElement* package : Xml::elementsBelow(root, kElemPackage)) {
                const std::string name = attribute(package, kAttrFileName).str();
                if (name.empty()) continue;
                const std::size_t dot = name.rfind('.');
                if ((dot == std::string::npos ? name : name.substr(dot + 1)) == kSkippedExtension)
                    continue;
                if (fromBundles.count(name)) continue;
                if (asksForce(package)) task.force = 1;
                PackageEntry entry;
                entry.fileName = name;
                task.packages.push_back(entry);
            }
            if (task.packages.empty()) throw InstallException(XmlMethods::kMsgNothingToInstall);

            if (startInstall(task)) {
                SetHttpStatus(XmlMethods::kStatusAccepted);
                result = XmlMethods::kResultSuccess;
            } else if (isInstallBusy()) {
                // Another install began between the check and the hand-over.
                busy = true;
            } else {
                errorId = XmlMethods::kMsgInternalError;
            }
        }
        if (busy) {
            SetHttpStatus(XmlMethods::kStatusConflict);
            result = XmlMethods::kResultBusy;
            const std::vector<uString> args = {GetTaskId(), uString(getInstallTask().taskId)};
            KTALog::TaskEvent event(XmlMethods::kMsgInstallBusy, GetTaskId(), uString());
            event.userId = user;
            event.args = args;
            event.data = ktLog::GetMessageText(XmlMethods::kMsgInstallBusy, args, uString());
            ktLog::Instance()->Write(event);
        }
    } catch (const InstallException& e) {
        SetHttpStatus(XmlMethods::kStatusBadRequest);
        result = XmlMethods::kResultFailure;
        errorId = e.messageId;
        detail = e.detail;
    } catch (const xercesc::XMLException& e) {
        errorId = XmlMethods::kMsgXmlError;
        detail = Xml::fromXmlCh(e.getMessage());
    } catch (const xercesc::SAXException& e) {
        errorId = XmlMethods::kMsgXmlError;
        detail = Xml::fromXmlCh(e.getMessage());
    } catch (...) {
        errorId = XmlMethods::kMsgInternalError;
    }
    if (errorId != 0) {
        SetHttpStatus(XmlMethods::kStatusBadRequest);
        result = XmlMethods::kResultFailure;
        KTALog::DataEvent event(errorId, detail);
        event.taskId = GetTaskId();
        event.userId = user;
        ktLog::Instance()->Write(event);
    }

    xercesc::DOMElement* output = prepareXmlMethodReply(*this);
    if (!output) throw HttpException(Dispatch::kStatusInternalError, XmlMethods::kMsgInternalError);
    output->setAttribute(XmlMethods::kAttrResult, result);
    output->setAttribute(XmlMethods::kAttrLogHref,
                         Xml::toXmlCh(GetLogTaskUrl(GetTaskId().c_str(), false)).c_str());
    SendXml(output->getOwnerDocument());
    return 1;
}
