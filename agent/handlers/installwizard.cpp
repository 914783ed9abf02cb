// The install wizard's pages: the selection page (direct or after the dependency check) and the
// start page. The dependency pass itself is in dependencycheck.cpp.
#include "agent/handlers/installwizard.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/handlers/dependencylist.h"
#include "agent/handlers/handlerconst.h"
#include "agent/handlers/loghandler.h"
#include "agent/handlers/pagesupport.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xslt.h"

namespace {

const XMLCh kParamDisplayName[] = u"displayName";
const XMLCh kParamPackageList[] = u"packageList";
const XMLCh kParamMinDependency[] = u"Min_Dependency";
const XMLCh kParamCpldPresent[] = u"CPLD_present";
const XMLCh kLiteralOne[] = u"'1'";
const XMLCh kLiteralZero[] = u"'0'";

// The text as a literal that reaches the stylesheet unchanged: the quotes added here are the
// pair xslParamLiteral drops, so a value wholly enclosed in quotes keeps them.
xalanc::XalanDOMString textLiteral(const std::string& value) {
    return value.empty() ? xslParamLiteral(value) : xslParamLiteral("'" + value + "'");
}

// A folder of the cache made for one pass and removed with the object.
class PassFolder {
public:
    PassFolder() {
        std::string pattern = getInstallCacheDir();
        OsUtil::createDirectory(uString(pattern));
        pattern += Wizard::kPassFolderPattern;
        if (::mkdtemp(&pattern[0])) path_ = pattern + "/";
    }
    ~PassFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        try {
            std::filesystem::remove_all(path_, ignored);
        } catch (...) {
            // No memory to walk it: the cache folder is emptied at the next start.
        }
    }
    PassFolder(const PassFolder&) = delete;
    PassFolder& operator=(const PassFolder&) = delete;

    const std::string& path() const { return path_; }  // "" when it could not be made

private:
    std::string path_;
};

// Parses a file the wizard wrote itself into a document kept by the handler; null when it is
// missing or not well-formed.
xercesc::DOMDocument* parseOwnFile(RequestHandler& handler, const std::string& path) {
    smartPtr<xercesc::XercesDOMParser, 0> parser(new xercesc::XercesDOMParser());
    Xml::ownFileParser(*parser.get());
    postXmlErrHandler errors;
    parser->setErrorHandler(&errors);
    try {
        parser->parse(path.c_str());
    } catch (...) {
        parser->setErrorHandler(nullptr);
        return nullptr;
    }
    parser->setErrorHandler(nullptr);
    xercesc::DOMDocument* doc = parser->getDocument();
    if (parser->getErrorCount() != 0 || !doc || !doc->getDocumentElement()) return nullptr;
    handler.KeepParser(parser);
    return doc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Selection page

POSTUIInstallHandler::POSTUIInstallHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

POSTUIInstallHandler::~POSTUIInstallHandler() = default;

int POSTUIInstallHandler::Handle() {
    const CURLEncodedData form = GetFormData();
    SetTaskIdFromMessageId(uString(form.Get(Wizard::kTaskId)));
    if (isInstallBusy()) {
        const InstallTask running = getInstallTask();
        const uString link = GetLogTaskUrl(running.taskId.c_str(), true) +
                             uString(Wizard::kFromKtaRefresh) + uString(Wizard::kLogRefreshSeconds);
        ShowMessage(Wizard::kMsgInstallRunning, uString(), link, uString());
        return 1;
    }
    // The confirmation page always carries a new task id.
    taskId = uString();
    if (form.Get(Wizard::kMinDependency).find(Wizard::kTrue) == std::string::npos) {
        RenderConfirmation(NewScratchDocument(), form, false);
    } else if (SmCfg(nullptr).getValue(PageConst::kRepositoryKey).isEmpty()) {
        // Nothing to ask: the check would only retry downloads from no host.
        ShowMessage(Wizard::kMsgNoRepository, uString(), uString(), uString());
    } else {
        RenderWithDependencies(form);
    }
    return 1;
}

void POSTUIInstallHandler::RenderConfirmation(xercesc::DOMDocument* doc,
                                              const CURLEncodedData& form, bool withCpld) {
    XSLTParameters params;
    params.add(XslParam::kMachine, textLiteral(OsUtil::getHostName().str()));
    params.add(XslParam::kTaskId, textLiteral(GetTaskId().str()));
    params.add(kParamDisplayName, textLiteral(form.Get(Wizard::kDisplayName)));
    params.add(kParamPackageList, textLiteral(form.Get(Wizard::kPackageList)));
    params.add(kParamMinDependency, textLiteral(form.Get(Wizard::kMinDependency)));
    if (withCpld)
        params.add(kParamCpldPresent, inv_handler::getCpldPresent() ? kLiteralOne : kLiteralZero);
    XSLTTransform transform;
    transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, uString(Wizard::kInstallXsl)));
    transform.setParameters(params);
    if (!doc) {
        ShowMessage(Wizard::kMsgRenderFailed, uString(), uString(), uString());
        return;
    }
    PageSupport::renderDocument(*this, transform, doc);
}

void POSTUIInstallHandler::RenderWithDependencies(const CURLEncodedData& form) {
    PassFolder folder;
    if (folder.path().empty()) {
        ShowMessage(Wizard::kMsgRenderFailed, uString(), uString(), uString());
        return;
    }
    SetPassFolder(folder.path());
    CheckDependencies(form.Get(Wizard::kPackageList), false);
    WriteSelectionDocument();
    selectionList_.clear();

    xercesc::DOMDocument* selection = parseOwnFile(*this, PassFile(Wizard::kSelectionFile));
    bool ok = selection != nullptr;
    if (ok) {
        XSLTTransform names;
        names.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, uString(Wizard::kGetNamesXsl)));
        XSLTParameters params;
        params.add(XslParam::kLang, textLiteral(GetLanguage(false)));
        names.setParameters(params);
        std::ofstream out(PassFile(Wizard::kIntermediateFile), std::ios::binary | std::ios::trunc);
        ok = out && !names.stylesheet().isEmpty() && names.applyTransform(selection, &out);
        out.close();
        ok = ok && !out.fail();
    }
    xercesc::DOMDocument* names =
        ok ? parseOwnFile(*this, PassFile(Wizard::kIntermediateFile)) : nullptr;
    if (!names) {
        ShowMessage(Wizard::kMsgRenderFailed, uString(), uString(), uString());
        return;
    }
    RenderConfirmation(names, form, true);
}

// ---------------------------------------------------------------------------------------------
// Start page

POSTUIInstall2Handler::POSTUIInstall2Handler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

POSTUIInstall2Handler::~POSTUIInstall2Handler() = default;

void POSTUIInstall2Handler::AnswerBusy() {
    const std::string running = getInstallTask().taskId;
    const std::vector<uString> args = {GetTaskId(), uString(running)};
    KTALog::TaskEvent event(Wizard::kMsgInstallBusy, GetTaskId(), uString());
    event.userId = uString(GetHeader(Dispatch::kUserVariable));
    event.args = args;
    event.data = ktLog::GetMessageText(Wizard::kMsgInstallBusy, args, uString());
    ktLog::Instance()->Write(event);
    const uString link = GetLogTaskUrl(running.c_str(), true) + uString(Wizard::kRefresh) +
                         uString(Wizard::kLogRefreshSeconds);
    ShowMessage(Wizard::kMsgInstallRunning, uString(), link, uString());
}

void POSTUIInstall2Handler::ShowTaskLog(const uString& id) {
    GETLogHandler log(*this);
    CURLEncodedData params;
    params.Set(PageConst::kTaskIdParam, id.str());
    params.Set(PageConst::kRefreshParam, Wizard::kLogRefreshSeconds);
    log.SetParameters(params);
    log.Handle();
}

int POSTUIInstall2Handler::Handle() {
    if (requestKind != RK_FORM_POST) {
        // Only a posted form starts an install; a GET shows the last task's log.
        const std::string last = getInstallTask().taskId;
        if (last.empty()) {
            GETLogHandler log(*this);
            log.Handle();
        } else {
            ShowTaskLog(uString(last));
        }
        return 1;
    }
    SmCfg settings(nullptr);
    smartPtr<ktLog, 0> log = ktLog::Instance();
    const CURLEncodedData form = GetFormData();
    SetTaskIdFromMessageId(uString(form.Get(Wizard::kTaskId)));
    // Each confirmation page carries a new task id: the last task's id again is the same form
    // sent once more (a reload), which starts nothing and shows that task.
    const std::string sentId = taskId.str();
    const auto repeatsLastTask = [&sentId] {
        return !sentId.empty() && sentId == getInstallTask().taskId;
    };
    if (repeatsLastTask()) {
        ShowTaskLog(uString(sentId));
        return 1;
    }
    // The install reads the catalog cached for the repository set: one is made when none is.
    if (!inv_handler::cachedCatalogFor(settings.getValue(PageConst::kRepositoryKey)))
        inv_handler::refreshInventory(*this);
    if (isInstallBusy()) {
        if (repeatsLastTask())
            ShowTaskLog(uString(sentId));
        else
            AnswerBusy();
        return 1;
    }

    InstallTask task;
    task.rebootAllowed = form.Get(Wizard::kReboot).empty() ? 0 : 1;
    task.loginName = settings.getValue(PageConst::kAccountKey).str();
    task.loginPassword = settings.getValue(PageConst::kPasswordKey).str();
    task.repositoryHost = settings.getValue(PageConst::kRepositoryKey).str();
    task.callerName = GetCallerName().str();
    task.eventUrl.clear();
    task.taskId = GetTaskId().str();
    task.userName = GetHeader(Dispatch::kUserVariable);
    task.eventStylesheet = GetLocalizedPath(Dispatch::kKindXsl, uString(Wizard::kEventXsl)).str();
    task.logUrl = GetLogTaskUrl(task.taskId.c_str(), false).str();
    task.force = form.Get(Wizard::kForce).empty() ? 0 : 1;
    task.installDependencies = form.Get(Wizard::kDependency) == Wizard::kTrue ? 1 : 0;

    PackageEntry entry;
    if (task.installDependencies) {
        // Every item of the dependency list is an entry, an empty one too.
        entry.installCommand = Wizard::kDependencyCommand;
        std::string list = form.Get(Wizard::kDependencyList);
        for (bool more = !list.empty(); more;) {
            const std::size_t comma = list.find(',');
            more = comma != std::string::npos;
            entry.fileName = list.substr(0, comma);
            task.packages.push_back(entry);
            list = more ? list.substr(comma + 1) : std::string();
        }
    }
    entry.installCommand.clear();
    for (const std::string& item : DepList::splitList(form.Get(Wizard::kPackageList), ",")) {
        if (item.empty()) continue;
        entry.fileName = item;
        task.packages.push_back(entry);
    }

    if (task.packages.empty()) {
        KTALog::Event event(Wizard::kMsgNoPackages);
        event.taskId = GetTaskId();
        event.args = {GetTaskId(), uString(getInstallTask().taskId)};
        log->Write(event);
        ShowTaskLog(GetTaskId());
        return 1;
    }
    if (!startInstall(task)) {
        // Never an empty reply: the running install's log, or the internal-error message.
        if (repeatsLastTask())
            ShowTaskLog(uString(sentId));
        else if (isInstallBusy())
            AnswerBusy();
        else
            ShowMessage(Wizard::kMsgInternalError, uString(), uString(), uString());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Wizard::kStartPauseMs));
    ShowTaskLog(uString(getInstallTask().taskId));
    return 1;
}

// The wizard's static data, made in this order before main and undone in reverse at exit.
static HandlerRegistrar<POSTUIInstallHandler> selectRegistrar(Wizard::kRouteSelect,
                                                              Wizard::kPageName);
static HandlerRegistrar<POSTUIInstall2Handler> startRegistrar(Wizard::kRouteStart,
                                                              Wizard::kPageName);
