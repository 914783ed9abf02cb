/*
 * GETLogHandler turns the query into stylesheet parameters, decides between one page of the log
 * and a filtered listing, has the ktLog singleton write those entries to a temporary file, and
 * renders that file through the chosen stylesheet. POSTLogWizHandler first checks that the form's
 * method names the log options. It then validates the form and copies the aging (administrator
 * only) and page size into the settings. It saves them, hands the new aging to the log as its
 * retention, and answers through a GETOptionsHandler delegate on the same request. Each
 * valid-method request ends with one task event naming the user and the outcome.
 */
#include "agent/handlers/loghandler.h"

#include <strings.h>

#include <climits>
#include <string>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/handlers/handlerconst.h"
#include "agent/handlers/optionshandler.h"
#include "agent/handlers/pagesupport.h"
#include "agent/handlers/settingsform.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"

namespace {

const XMLCh kFromParam[] = u"from";
// Quoted, so the stylesheet receives it as a string literal.
const XMLCh kFromLiteral[] = u"'kta'";
const XMLCh kShowTaskIds[] = u"showTaskIds";
const XMLCh kCurrentPage[] = u"current_page";
// The user's level at the management host: the clear-log link is only for the administrator.
const XMLCh kUserLevel[] = u"userLevel";

// A number read from a request or from the settings file (edited by hand too), held to an int.
int clampedToInt(long n) {
    // For example 3000000000 becomes INT_MAX and -3000000000 becomes INT_MIN; values inside the
    // int range pass through unchanged.
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

}  // namespace

GETLogHandler::GETLogHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

GETLogHandler::GETLogHandler(const RequestHandler& other) : RequestHandler(other, READ_ONLY) {}

GETLogHandler::~GETLogHandler() = default;

// Paging is on by default and is switched off by a task id, a refresh value, or an entry id given
// without a page.
int GETLogHandler::Handle() {
    const CURLEncodedData list = GetParameters();
    const std::string taskId = list.Get(PageConst::kTaskIdParam);
    const std::string entryId = list.Get(PageConst::kEntryIdParam);
    const std::string refresh = list.Get(PageConst::kRefreshParam);
    std::string page = list.Get(PageConst::kPageParam);
    const std::string from = list.Get(PageConst::kFromParam);

    const char* stylesheet = PageConst::kLogXsl;
    bool paged = true;
    XSLTParameters params;
    if (from == PageConst::kFromKta) params.add(kFromParam, kFromLiteral);
    if (!taskId.empty()) {
        params.add(XslParam::kTaskId, xslParamLiteral(taskId));
        // A task view lists all of that task's entries on one page.
        paged = false;
    }
    if (!entryId.empty()) {
        params.add(XslParam::kEntryId, xslParamLiteral(entryId));
        stylesheet = PageConst::kLogEntryXsl;
        // An entry id together with a page still goes through WritePage, but with the entry
        // stylesheet.
        if (page.empty()) paged = false;
    } else {
        // The options and clear pages' routes demand both bits of OPER_READ_WRITE.
        params.add(XslParam::kOperator,
                   CanRead(Dispatch::kPrivReadWrite) && CanWrite(Dispatch::kPrivReadWrite)
                       ? XslParam::kTrueLiteral
                       : XslParam::kFalseLiteral);
        // The operator flag and user level are passed only for the list view, not for a single
        // entry.
        params.add(kUserLevel, xslParamLiteral(GetHeader(PageConst::kUserLevelVar)));
    }
    if (!refresh.empty()) {
        params.add(XslParam::kShowRefresh, xslParamLiteral(refresh));
        // With neither entry nor task id, a refresh value makes the whole log go out unpaged.
        paged = false;
    }
    params.add(kShowTaskIds, XslParam::kTrueLiteral);

    XSLTTransform transform;
    transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, uString(stylesheet)));
    // The entries are written here and the file's path is what renderFile transforms.
    OsUtil::TempFile temp;
    smartPtr<ktLog, 0> log = ktLog::Instance();
    if (!paged) {
        // The stylesheet shows one entry or one task's: only those that can match go to it.
        if (!entryId.empty())
            log->WriteEntriesWithId(temp.path, xslParamText(entryId));
        else if (!taskId.empty())
            log->WriteTaskEntries(temp.path, xslParamText(taskId));
        else
            log->WriteAllEntries(temp.path);
    } else {
        // Any non-empty setting replaces the default, even one that reads as zero or negative;
        // only clamping to int is applied here.
        int pageSize = PageConst::kDefaultPageSize;
        {
            SmCfg settings(nullptr);
            const std::string size = settings.getValue(uString(PageConst::kPageSizeKey)).str();
            if (!size.empty()) pageSize = clampedToInt(PageSupport::leadingNumber(size));
        }
        log->SetPageSize(pageSize);
        // The page text is normalised through its leading number, so "3abc" becomes "3".
        // current_page then shows the same number that WritePage receives.
        if (page.empty()) page = "1";
        const long number = PageSupport::leadingNumber(page);
        page = std::to_string(number);
        params.add(kCurrentPage, xslParamLiteral(page));
        // A huge page number is clamped before it reaches the log.
        log->WritePage(temp.path, clampedToInt(number));
    }
    transform.setParameters(params);
    PageSupport::renderFile(*this, transform, temp.path.str());
    return 1;
}

POSTLogWizHandler::POSTLogWizHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

POSTLogWizHandler::~POSTLogWizHandler() = default;

int POSTLogWizHandler::Handle() {
    smartPtr<ktLog, 0> log = ktLog::Instance();
    const CURLEncodedData form = GetFormData();
    const std::string method = form.Get(PageConst::kMethodField);
    // The method is compared case-insensitively; an empty or different method stores nothing and
    // writes no event.
    if (method.empty() || strcasecmp(method.c_str(), PageConst::kLogOptionsMethod) != 0) {
        // Not the options form: say so rather than sending an empty reply.
        ShowMessage(PageConst::kMsgLogOptionsRefused, uString(), uString(), uString());
        return 1;
    }

    // The old values are read before the form is applied, so the event can show both before and
    // after.
    SmCfg settings(nullptr);
    const uString oldAging = settings.getValue(uString(PageConst::kAgingKey));
    const uString oldPageSize = settings.getValue(uString(PageConst::kPageSizeKey));
    // The aging stays unless the administrator's form names it.
    uString newAging = oldAging, newPageSize;
    const bool admin = GetHeader(PageConst::kUserLevelVar) == PageConst::kAdminLevel;
    SmCfg::Settings values = settings.getSettings();
    uString messageText;
    int eventId;

    // An invalid form changes no settings; the dumped request is logged with the refusal id, and
    // the preferences page is shown with its invalid flag.
    if (!validateSettingsForm(form)) {
        messageText = DumpRequest();
        eventId = PageConst::kMsgLogOptionsRefused;
        GETOptionsHandler page(*this);
        page.RenderLogPreferences(uString(), true);
    } else {
        CURLEncodedData pairs = form;
        // Works on a copy because form is const, and First and Next step a cursor through the
        // pairs.
        for (NameValuePair p = pairs.First(); !p.name.empty(); p = pairs.Next()) {
            if (strcasecmp(p.name.c_str(), PageConst::kAgingKey) == 0) {
                // Only the administrator changes how long entries are kept.
                if (admin)
                    newAging =
                        PageSupport::leadingNumber(p.value) < 1 ? uString() : uString(p.value);
            } else if (strcasecmp(p.name.c_str(), PageConst::kPageSizeKey) == 0) {
                newPageSize = uString(p.value);
            }
        }
        values.set(uString(PageConst::kAgingKey), newAging);
        values.set(uString(PageConst::kPageSizeKey), newPageSize);
        settings.setSettings(values);
        // Reread after setSettings so the message and the retention reflect what the settings now
        // hold.
        newAging = settings.getValue(uString(PageConst::kAgingKey));
        newPageSize = settings.getValue(uString(PageConst::kPageSizeKey));

        // On a failed save the settings' last error becomes the event text under the refusal id.
        if (settings.save()) {
            messageText = FormatMessage(PageConst::kMsgLogSettingsBefore, {oldAging, oldPageSize}) +
                          uString(PageConst::kLineBreak) +
                          FormatMessage(PageConst::kMsgLogSettingsAfter, {newAging, newPageSize});
            eventId = PageConst::kMsgLogOptionsSaved;
        } else {
            messageText = uString(settings.getLastError());
            eventId = PageConst::kMsgLogOptionsRefused;
        }
        // The retention is set from the new aging in both outcomes of the save.
        const long days = PageSupport::leadingNumber(newAging.str());
        // A blank or non-positive aging gives 0 days.
        log->SetRetentionDays(days > 0 ? static_cast<unsigned int>(days) : 0);

        GETOptionsHandler page(*this);
        page.RenderLogPreferences(FormatMessage(eventId, ktLog::NoArgs), false);
    }

    KTALog::TaskEvent event(eventId, GetTaskId(), uString());
    event.userId = uString(GetHeader(PageConst::kUserVar));
    event.data = messageText;
    log->Write(event);
    return 1;
}

// These objects register each handler class for its route at static initialisation.
static HandlerRegistrar<GETLogHandler> logRegistrar(PageConst::kRouteLog, PageConst::kPageName);
static HandlerRegistrar<POSTLogWizHandler> logOptionsRegistrar(PageConst::kRouteLogOptions,
                                                               PageConst::kPageName);
