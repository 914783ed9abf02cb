#include "agent/handlers/logclrhandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/handlers/handlerconst.h"
#include "agent/handlers/pagesupport.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/namedlock.h"
#include "foundation/osexception.h"
#include "foundation/paths.h"

namespace {

const XMLCh kShowTaskIds[] = u"showTaskIds";

// The named lock keeps other processes away from the saved log; this keeps a save and a
// download of this process apart.
std::mutex savedLogMutex;
// One clear at a time, from the check of the log's newest entry to the clear's own entry, so
// that a second post of the same form sees the first one's result.
std::mutex clearMutex;

std::string savedLogPath() { return OsUtil::getEtcDir().str() + PageConst::kSavedLog; }

// Level 4 only, for the page, the download and the clear alike.
void checkAdministrator(const RequestHandler& handler) {
    if (handler.GetHeader(PageConst::kUserLevelVar) != PageConst::kAdminLevel)
        throw HttpException(PageConst::kStatusForbidden, PageConst::kMsgAccessDenied);
}

// Writes the text beside the saved log and renames it into place; true only when the whole
// text was written and the file closed.
bool replaceSavedLog(const std::string& text) {
    OsUtil::TempFile temp(OsUtil::getEtcDir().c_str());
    if (temp.path.isEmpty()) return false;
    std::FILE* fp = std::fopen(temp.path.c_str(), "wb");
    if (!fp) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    if (std::fclose(fp) != 0 || !written) return false;
    return std::rename(temp.path.c_str(), savedLogPath().c_str()) == 0;
}

// The saved log's text ("" when there is none or it cannot be read). False when the name is a
// link or no regular
// file: the saves only ever rename a file of their own into place, so anything else was put
// there to hand out another file.
bool readSavedLog(std::string& text) {
    text.clear();
    const int fd = ::open(savedLogPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno != ELOOP;  // missing or unreadable: the empty text
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return true;
}

// The log's newest entry ("" for an empty log) and whether the log holds nothing but the
// entry its last clear wrote.
struct LogTip {
    std::string newestId;
    bool nothingNew = true;
};

LogTip logTip(ktLog& log) {
    LogTip tip;
    const int count = log.GetEntryCount();
    if (count < 1) return tip;
    BufSmartPtr_t<char> buffer(nullptr);
    const int got = log.ReadRecords(buffer, count - 1, 1);
    const std::string record(buffer.get() ? buffer.get() : "", got > 0 ? got : 0);
    // Every entry record starts with its id: <entry id="KTA..." timestamp="...">.
    static const std::string kIdStart = "<entry id=\"";
    if (record.compare(0, kIdStart.size(), kIdStart) == 0) {
        const std::size_t end = record.find('"', kIdStart.size());
        if (end != std::string::npos)
            tip.newestId = record.substr(kIdStart.size(), end - kIdStart.size());
    }
    // The user and task texts before the message id are escaped, so the first "<msgid>" is the
    // element.
    static const std::string kClearEntry =
        "<msgid>" + std::to_string(PageConst::kMsgLogCleared) + "</msgid>";
    const std::size_t msgId = record.find("<msgid>");
    tip.nothingNew = count == 1 && !tip.newestId.empty() && msgId != std::string::npos &&
                     record.compare(msgId, kClearEntry.size(), kClearEntry) == 0;
    return tip;
}

}  // namespace

GETClrWizHandler::GETClrWizHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {
    OsUtil::registerNamedLock(uString(PageConst::kClearLock));
}

GETClrWizHandler::GETClrWizHandler(const RequestHandler& other)
    : RequestHandler(other, OPER_READ_WRITE) {
    OsUtil::registerNamedLock(uString(PageConst::kClearLock));
}

GETClrWizHandler::~GETClrWizHandler() {
    try {
        OsUtil::unregisterNamedLock(uString(PageConst::kClearLock));
    } catch (...) {
        // No memory left: the registration stays, which only keeps the lock file open.
    }
}

int GETClrWizHandler::Handle() {
    checkAdministrator(*this);
    CURLEncodedData list = GetParameters();
    if (list.Get(PageConst::kLogSaveParam) == "true") {
        std::lock_guard<std::mutex> guard(savedLogMutex);
        OsUtil::NamedLock lock{uString(PageConst::kClearLock)};
        std::string text;
        if (!readSavedLog(text))
            throw HttpException(PageConst::kStatusNotFound, PageConst::kMsgNotServed);
        SendHeader(PageConst::kDownloadHeader);
        SendResponse(PageConst::kDownloadType, text.c_str(),
                     static_cast<std::uint32_t>(text.size()), true);
        return 1;
    }

    XSLTTransform transform;
    transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, uString(PageConst::kLogClearXsl)));
    XSLTParameters params;
    for (NameValuePair p = list.First(); !p.name.empty(); p = list.Next())
        if (p.name != PageConst::kNewestEntryParam)
            params.add(xalanc::XalanDOMString(p.name.c_str()), xslParamLiteral(p.value));
    // The form carries the entry it was shown with, so that posting it again clears nothing.
    params.add(xalanc::XalanDOMString(PageConst::kNewestEntryParam),
               xslParamLiteral(logTip(*ktLog::Instance().get()).newestId));
    transform.setParameters(params);
    PageSupport::renderDocument(*this, transform, NewScratchDocument());
    return 1;
}

GETLogClrHandler::GETLogClrHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {
    OsUtil::registerNamedLock(uString(PageConst::kClearLock));
}

GETLogClrHandler::~GETLogClrHandler() {
    try {
        OsUtil::unregisterNamedLock(uString(PageConst::kClearLock));
    } catch (...) {
        // No memory left: the registration stays, which only keeps the lock file open.
    }
}

int GETLogClrHandler::Handle() {
    checkAdministrator(*this);
    if (requestKind != RK_FORM_POST) {
        // A GET never clears: it shows the page that offers the clear.
        GETClrWizHandler page(*this);
        return page.Handle();
    }

    smartPtr<ktLog, 0> log = ktLog::Instance();
    CURLEncodedData handOver;
    std::string saveBox = GetFormData().Get(PageConst::kSaveBoxParam);
    if (saveBox.empty()) saveBox = GetParameters().Get(PageConst::kSaveBoxParam);
    const bool saveAsked = saveBox == PageConst::kSaveBoxValue;

    std::unique_lock<std::mutex> clearing(clearMutex);
    // A form that names the entry it was shown with clears only that log, and only when it holds
    // something since its last clear: a reload or a second post of the form keeps the saved
    // copy of the first. Nothing is logged then, since an entry would be something new.
    const CURLEncodedData form = GetFormData();
    const CURLEncodedData query = GetParameters();
    const bool inForm = form.Has(PageConst::kNewestEntryParam);
    const LogTip tip = logTip(*log.get());
    if (inForm || query.Has(PageConst::kNewestEntryParam)) {
        const std::string shown = (inForm ? form : query).Get(PageConst::kNewestEntryParam);
        int refusal = 0;
        if (tip.newestId != shown)
            refusal = PageConst::kMsgLogChangedSinceShown;
        else if (tip.nothingNew)
            refusal = PageConst::kMsgLogNothingNew;
        if (refusal != 0) {
            clearing.unlock();
            if (saveAsked && OsUtil::isFile(uString(savedLogPath())))
                handOver.Set(PageConst::kSaveBoxParam, PageConst::kSaveBoxValue);
            handOver.Set(PageConst::kClearMsgParam, FormatMessage(refusal, ktLog::NoArgs).str());
            GETClrWizHandler page(*this);
            page.SetParameters(handOver);
            return page.Handle();
        }
    }

    // A post without the field (a script, a page from before it) clears as it always did; but
    // saving a log that holds nothing since its last clear would replace the saved copy with
    // that clear alone, so the copy is kept and the page says so.
    const bool keepCopy = saveAsked && tip.nothingNew;
    if (keepCopy && OsUtil::isFile(uString(savedLogPath())))
        handOver.Set(PageConst::kSaveBoxParam, PageConst::kSaveBoxValue);
    if (saveAsked && !keepCopy) {
        XSLTTransform transform;
        transform.setStylesheet(
            GetLocalizedPath(Dispatch::kKindXsl, uString(PageConst::kLogTextXsl)));
        XSLTParameters params;
        params.add(kShowTaskIds, XslParam::kTrueLiteral);
        transform.setParameters(params);
        bool saved = false;
        {
            OsUtil::TempFile temp;
            std::lock_guard<std::mutex> guard(savedLogMutex);
            OsUtil::NamedLock lock{uString(PageConst::kClearLock)};
            log->WriteAllEntries(temp.path);
            std::ostringstream out;
            if (!transform.stylesheet().isEmpty() &&
                transform.applyTransform(temp.path.str(), &out))
                saved = replaceSavedLog(out.str());
        }
        if (!saved) {
            ShowMessage(PageConst::kMsgRenderFailed, uString(), uString(), uString());
            return 1;
        }
        handOver.Set(PageConst::kSaveBoxParam, PageConst::kSaveBoxValue);
    }

    errno = 0;
    const bool cleared = log->Clear();
    const int error = OsUtil::getLastError();
    const int eventId = cleared ? PageConst::kMsgLogCleared : PageConst::kMsgLogClearFailed;
    KTALog::Event event(eventId);
    event.data = (!cleared && error != 0)
                     ? OsUtil::getErrorText(error)
                     : ktLog::GetMessageText(PageConst::kMsgLogCleared, ktLog::NoArgs, uString());
    event.userId = uString(GetHeader(PageConst::kUserVar));
    const uString result = FormatMessage(
        cleared && keepCopy ? PageConst::kMsgLogClearedCopyKept : eventId, ktLog::NoArgs);
    log->Write(event);
    clearing.unlock();
    handOver.Set(PageConst::kClearMsgParam, result.str());

    GETClrWizHandler page(*this);
    page.SetParameters(handOver);
    return page.Handle();
}

static HandlerRegistrar<GETClrWizHandler> clearWizardRegistrar(PageConst::kRouteClearWizard,
                                                               PageConst::kPageName);
static HandlerRegistrar<GETLogClrHandler> clearRegistrar(PageConst::kRouteLogClear,
                                                         PageConst::kPageName);
