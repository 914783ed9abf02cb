/*
 * GETOptionsHandler runs a paged settings wizard. Validated form values go into an in-memory
 * SmCfg, with the aging taken only from the administrator. Page 1 picks the settings or log
 * preferences stylesheet, and a GET for a later page only displays it. A posted page 2 checks the
 * repository, a posted page 3 that links to log settings moves to the log preferences, and any
 * other post saves. A successful check stores the typed password in a process-wide map keyed by
 * user, because Render blanks the password in every page, so later forms do not carry it back.
 * RenderLogPreferences is the entry used by POSTLogWizHandler.
 */
#include "agent/handlers/optionshandler.h"

#include <strings.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <xercesc/dom/DOM.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/ktsvc.h"
#include "agent/core/obelclient.h"
#include "agent/handlers/handlerconst.h"
#include "agent/handlers/pagesupport.h"
#include "agent/handlers/repositorycheck.h"
#include "agent/handlers/settingsform.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"

namespace {

const XMLCh kInvalidSetting[] = u"invalid_setting";
const XMLCh kLinkLogSettings[] = u"linkLogSettings";
const XMLCh kPrefsSaveMsg[] = u"prefs_save_msg";
const XMLCh kPage[] = u"page";
const XMLCh kErrMsg[] = u"err_msg";
const XMLCh kBackButton[] = u"back_button";
const XMLCh kUseSavedMsg[] = u"use_saved_msg";
const XMLCh kUseErrMsg[] = u"use_err_msg";
const XMLCh kShowLogSettings[] = u"showLogSettings";
const XMLCh kUserLevel[] = u"userLevel";
// The page values are quoted so the stylesheet receives string literals.
const XMLCh kPage1[] = u"'1'";
const XMLCh kPage2[] = u"'2'";
const XMLCh kPage3[] = u"'3'";
const XMLCh kPage4[] = u"'4'";
const XMLCh kValueElement[] = u"value";
const XMLCh kKeyAttribute[] = u"key";

// The password of a successful repository check, kept for the user who typed it and for the
// repository it was checked against.
struct PendingPassword {
    std::string repository;
    std::string password;
};
// Guards pendingPasswords; setPending, clearPending and findPending take it for every access.
std::mutex pendingMutex;
// One entry per user name; a later successful check replaces the earlier one.
std::map<std::string, PendingPassword> pendingPasswords;

void setPending(const std::string& user, const std::string& repository,
                const std::string& password) {
    std::lock_guard<std::mutex> guard(pendingMutex);
    pendingPasswords[user] = PendingPassword{repository, password};
}

void clearPending(const std::string& user) {
    std::lock_guard<std::mutex> guard(pendingMutex);
    pendingPasswords.erase(user);
}

bool findPending(const std::string& user, const std::string& repository, std::string& password) {
    std::lock_guard<std::mutex> guard(pendingMutex);
    const auto it = pendingPasswords.find(user);
    // If the repository changed since the check, the stored password is not offered.
    if (it == pendingPasswords.end() || it->second.repository != repository) return false;
    password = it->second.password;
    return true;
}

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The loop stops at the first empty name, so the empty-named pair is removed first; the copy
// leaves the caller's form as it was.
bool formHolds(CURLEncodedData form, const char* name) {
    form.Remove("");
    for (NameValuePair p = form.First(); !p.name.empty(); p = form.Next())
        if (sameName(p.name, name)) return true;
    return false;
}

// The repository host without the brackets of an IPv6 address.
std::string bareRepositoryName(const std::string& stored) {
    // "[fe80::1]:80" gives "fe80::1" and "host" stays "host"; with no closing bracket everything
    // after '[' is kept.
    const std::size_t open = stored.find('[');
    if (open == std::string::npos) return stored;
    const std::size_t close = stored.find(']', open + 1);
    return stored.substr(open + 1,
                         close == std::string::npos ? std::string::npos : close - open - 1);
}

// A pager page number: the number at the start of the text, 1 for none or below 1.
long pageNumber(const std::string& text) {
    // For example, "" gives 1, "0" gives 1 and "3" gives 3.
    if (text.empty()) return 1;
    const long n = PageSupport::leadingNumber(text);
    return n < 1 ? 1 : n;
}

// Blanks the stored password in the document a page is rendered from.
void blankPassword(xercesc::DOMDocument* doc) {
    if (!doc) return;
    const std::u16string key = Xml::toXmlCh(uString(PageConst::kPasswordKey));
    // Every value element whose key attribute is the password key loses its text, so no rendered
    // page shows the password.
    xercesc::DOMNodeList* values = doc->getElementsByTagName(kValueElement);
    for (XMLSize_t i = 0; i < values->getLength(); ++i) {
        auto* e = static_cast<xercesc::DOMElement*>(values->item(i));
        if (xercesc::XMLString::equals(e->getAttribute(kKeyAttribute), key.c_str()))
            e->setTextContent(u"");
    }
}

// Changes only the in-memory settings; nothing here saves them.
void addRefSpLongName(SmCfg& settings, const CURLEncodedData& form) {
    const std::string longName = form.Get(PageConst::kRefSpLongName);
    if (longName.empty()) return;
    SmCfg::Settings values = settings.getSettings();
    values.set(uString(PageConst::kRefSpLongName), uString(longName));
    settings.setSettings(values);
}

}  // namespace

GETOptionsHandler::GETOptionsHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

GETOptionsHandler::GETOptionsHandler(const RequestHandler& other)
    : RequestHandler(other, OPER_READ_WRITE) {}

GETOptionsHandler::~GETOptionsHandler() = default;

int GETOptionsHandler::Handle() {
    SmCfg settings(nullptr);
    XSLTParameters params;
    // Read-only settings end the request with the unauthorized status before any form is read.
    if (settings.isReadOnly())
        throw HttpException(PageConst::kStatusUnauthorized, PageConst::kMsgAccessDenied);

    const std::string user = GetHeader(PageConst::kUserVar);
    const bool admin = GetHeader(PageConst::kUserLevelVar) == PageConst::kAdminLevel;
    CURLEncodedData form = GetFormData();
    const CURLEncodedData query = GetParameters();
    // An invalid form keeps the page at 1, drops any pending password and sets the invalid flag.
    const bool valid = validateSettingsForm(form);

    long page = 1;
    if (valid) {
        // A page number in the query wins over one in the form.
        std::string text = query.Get(PageConst::kPageParam);
        if (text.empty()) text = form.Get(PageConst::kPageParam);
        page = pageNumber(text);
    }
    const char* stylesheet = PageConst::kSettingsXsl;

    if (!valid) {
        clearPending(user);
        params.add(kInvalidSetting, XslParam::kTrueLiteral);
    } else {
        // Settings come from the validated form only; the query only navigates.
        for (NameValuePair p = form.First(); !p.name.empty(); p = form.Next()) {
            // The link flag is passed to the stylesheet instead of being stored as a setting.
            if (p.name == PageConst::kLinkLogSettings) {
                params.add(kLinkLogSettings, xslParamLiteral(p.value));
            } else if (!admin && sameName(p.name, PageConst::kAgingKey)) {
                continue;  // only the administrator changes how long entries are kept
            } else {
                settings.setValue(uString(p.name), uString(p.value));
            }
        }
        std::string pending;
        // With no password field in the form, the password from this user's earlier check of the
        // same repository is put back, since the blanked page could not return it.
        if (!formHolds(form, PageConst::kPasswordKey) &&
            findPending(user, settings.getValue(uString(PageConst::kRepositoryKey)).str(), pending))
            settings.setValue(uString(PageConst::kPasswordKey), uString(pending));
    }

    if (page == 1) {
        const std::string wiz = query.Get(PageConst::kWizParam);
        if (sameName(wiz, PageConst::kWizLog)) {
            stylesheet = PageConst::kLogPrefsXsl;
            const std::string message = query.Get(PageConst::kPrefsSaveMsg);
            if (!message.empty()) params.add(kPrefsSaveMsg, xslParamLiteral(message));
        } else {
            // The log settings link is left out for the settings wizard and after an invalid form.
            const bool noLink = sameName(wiz, PageConst::kWizSettings) || !valid;
            params.add(kLinkLogSettings, noLink ? XslParam::kFalseLiteral : XslParam::kTrueLiteral);
        }
    } else if (requestKind != RK_FORM_POST) {
        // Only a posted form checks or saves; a GET shows the page it names.
        params.add(kPage, page == 2 ? kPage2 : page == 3 ? kPage3 : kPage4);
    } else if (page == 2) {
        CheckRepository(settings, form, params);
    } else if (page == 3 && sameName(form.Get(PageConst::kLinkLogSettings), "true")) {
        stylesheet = PageConst::kLogPrefsXsl;
        params.add(kPage, kPage4);
        params.add(kBackButton, XslParam::kTrueLiteral);
        addRefSpLongName(settings, form);
    } else {
        // This is reached by a posted page 3 without the log link and by any posted page above 3.
        Save(settings, form, params);
    }
    Render(settings, stylesheet, params);
    return 1;
}

void GETOptionsHandler::CheckRepository(SmCfg& settings, const CURLEncodedData& form,
                                        XSLTParameters& params) {
    const std::string stored = settings.getValue(uString(PageConst::kRepositoryKey)).str();
    const std::string password = settings.getValue(uString(PageConst::kPasswordKey)).str();
    const std::string name = bareRepositoryName(stored);
    const std::string link = form.Get(PageConst::kLinkLogSettings);
    // Without a repository there is nothing to check: the wizard skips to page 3 when the link is
    // set, otherwise to page 4.
    if (name.empty()) {
        params.add(kPage, link.empty() ? kPage4 : kPage3);
        return;
    }

    int result = 0;
    xercesc::DOMDocument* inventory = nullptr;
    // A name that does not resolve counts as result -1, and no logout or inventory is tried.
    if (OsUtil::getHostAddress(name.c_str()).isEmpty()) {
        result = -1;
    } else {
        const auto start = std::chrono::steady_clock::now();
        ObelClient::Logout(name);
        const auto took = std::chrono::steady_clock::now() - start;
        // A logout slower than the scaled limit gets its own result and skips the inventory.
        if (took >= OsUtil::scaled(std::chrono::seconds(PageConst::kLogoutLimitSeconds))) {
            result = PageConst::kResultLogoutTooLong;
        } else {
            result = RepositoryCheck::inventoryResult(*this, settings, inventory);
        }
    }

    // Only an extended result leads to page 2; the first bundle list of the inventory is
    // deep-copied into the settings document so the page can show it.
    if (result == RepositoryCheck::kExtended) {
        xercesc::DOMDocument* doc = settings.getDocument();
        if (inventory && doc) {
            xercesc::DOMNodeList* lists = inventory->getElementsByTagName(
                Xml::toXmlCh(uString(PageConst::kBundleListElement)).c_str());
            if (lists->getLength() > 0)
                doc->getDocumentElement()->appendChild(doc->importNode(lists->item(0), true));
        }
        // Keyed by the stored repository text, brackets included, which is the same value
        // findPending is given.
        setPending(GetHeader(PageConst::kUserVar), stored, password);
        params.add(kPage, kPage2);
        if (!link.empty()) params.add(kLinkLogSettings, xslParamLiteral(link));
        return;
    }

    params.add(kPage, kPage1);
    const std::vector<uString> args = {uString(name)};
    // These results are shown as refused and also written to the log; any other result shows the
    // check-failed text without a log entry.
    if (result == -1 || result == 5 || result == 6 || result == PageConst::kResultLogoutTooLong) {
        params.add(kErrMsg,
                   xslParamLiteral(FormatMessage(PageConst::kMsgRepositoryRefused, args).str()));
        KTALog::TaskEvent event(PageConst::kMsgRepositoryRefused, GetTaskId(), uString());
        event.args = args;
        event.userId = uString(GetHeader(PageConst::kUserVar));
        event.data = ktLog::GetMessageText(PageConst::kMsgRepositoryRefused, args, uString());
        ktLog::Instance()->Write(event);
    } else {
        params.add(kErrMsg, xslParamLiteral(
                                FormatMessage(PageConst::kMsgRepositoryCheckFailed, args).str()));
    }
}

void GETOptionsHandler::Save(SmCfg& settings, const CURLEncodedData& form, XSLTParameters& params) {
    params.add(kPage, kPage4);
    // Opened ahead of settings.save(), and its values are logged as the ones before the change.
    SmCfg before(nullptr);
    const std::string user = GetHeader(PageConst::kUserVar);
    // The URL of this task's log goes into the reported event in both outcomes.
    const uString logUrl = GetLogTaskUrl(GetTaskId().c_str(), false);
    if (settings.save()) {
        clearPending(user);
        params.add(kUseSavedMsg, XslParam::kTrueLiteral);
        params.add(kUseErrMsg, XslParam::kFalseLiteral);
        // The log settings section is shown only when the form's method is the log options one.
        if (sameName(form.Get(PageConst::kMethodField), PageConst::kLogOptionsMethod))
            params.add(kShowLogSettings, XslParam::kTrueLiteral);

        const uString oldRepository = before.getValue(uString(PageConst::kRepositoryKey));
        const uString newRepository = settings.getValue(uString(PageConst::kRepositoryKey));
        const uString text =
            ktLog::GetMessageText(PageConst::kMsgSettingsBefore,
                                  {oldRepository, before.getValue(uString(PageConst::kBundleKey))},
                                  uString()) +
            uString(PageConst::kLineBreak) +
            ktLog::GetMessageText(
                PageConst::kMsgSettingsAfter,
                {newRepository, settings.getValue(uString(PageConst::kBundleKey))}, uString());
        KTALog::TaskEvent event(PageConst::kMsgSettingsSaved, GetTaskId(), uString());
        event.userId = uString(user);
        event.data = text;
        ktLog::Instance()->Write(event);

        // Both the old and the new repository are logged out and the check cache is emptied after
        // a change.
        ObelClient::Logout(oldRepository.str());
        ObelClient::Logout(newRepository.str());
        RepositoryCheck::clearCache();
        addRefSpLongName(settings, form);
        KTSvc::ReportEvent(PageConst::kReportSuccessType, PageConst::kReportSuccessId, 0, {logUrl});
    } else {
        params.add(kUseSavedMsg, XslParam::kFalseLiteral);
        params.add(kUseErrMsg, XslParam::kTrueLiteral);
        KTALog::TaskEvent event(PageConst::kMsgSettingsNotSaved, GetTaskId(), uString());
        event.userId = uString(user);
        event.data = uString(settings.getLastError());
        ktLog::Instance()->Write(event);
        KTSvc::ReportEvent(PageConst::kReportFailureType, PageConst::kReportFailureId, 0, {logUrl});
    }
}

// Renders the settings document itself, with the password blanked and the user level added.
void GETOptionsHandler::Render(SmCfg& settings, const char* stylesheet, XSLTParameters& params) {
    params.add(kUserLevel, xslParamLiteral(GetHeader(PageConst::kUserLevelVar)));
    blankPassword(settings.getDocument());
    XSLTTransform transform;
    transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, uString(stylesheet)));
    transform.setParameters(params);
    PageSupport::renderDocument(*this, transform, settings.getDocument());
}

// A fresh SmCfg is used, so the page shows the values that are now in the settings rather than any
// form input.
void GETOptionsHandler::RenderLogPreferences(const uString& savedMessage, bool invalidForm) {
    SmCfg settings(nullptr);
    XSLTParameters params;
    if (invalidForm) params.add(kInvalidSetting, XslParam::kTrueLiteral);
    if (!savedMessage.isEmpty()) params.add(kPrefsSaveMsg, xslParamLiteral(savedMessage.str()));
    Render(settings, PageConst::kLogPrefsXsl, params);
}

static HandlerRegistrar<GETOptionsHandler> settingsRegistrar(PageConst::kRouteSettings,
                                                             PageConst::kPageName);
