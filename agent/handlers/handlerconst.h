// Fixed names, ids and texts of the page handlers (navigation, help, log pages, settings pages).
// Constants only.
#pragma once

#include <cstdint>

namespace PageConst {

// Routes.
constexpr char kRouteCgi[] = "/cgi-bin/ktagent/cgi";
constexpr char kRouteFrame[] = "/ktagent";
constexpr char kRouteNavHeader[] = "/ktagent/navheader";
constexpr char kRouteHelp[] = "/ktagent/help";
constexpr char kRouteLog[] = "/ktagent/log";
constexpr char kRouteLogOptions[] = "/ktagent/logopts";
constexpr char kRouteClearWizard[] = "/ktagent/clrlogwiz";
constexpr char kRouteLogClear[] = "/ktagent/logclr";
constexpr char kRouteSettings[] = "/ktagent/configui";
constexpr char kRouteProxy[] = "/ktagent/ktrproxy";
constexpr char kPageName[] = "";
constexpr char kAnyBelow[] = "*";

// Page resources.
constexpr char kFrameXml[] = "dtxFrame.xml";
constexpr char kFrameXsl[] = "dtxFrame.xsl";
constexpr char kNavXml[] = "nav.xml";
constexpr char kNavXsl[] = "dtxnav.xsl";
constexpr char kHelpStart[] = "Start.htm";
constexpr char kLogXsl[] = "smlog.xsl";
constexpr char kLogEntryXsl[] = "ktlogentry.xsl";
constexpr char kLogClearXsl[] = "ktlogclr.xsl";
constexpr char kLogTextXsl[] = "ktlogtxt.xsl";
constexpr char kSettingsXsl[] = "cfgui.xsl";
constexpr char kLogPrefsXsl[] = "ktlogpref.xsl";
constexpr std::int32_t kKindHelp = 3;

// Request variables.
constexpr char kUserLevelVar[] = "HTTP_USERLEVEL";
constexpr char kUserVar[] = "HTTP_QVWRX_USER";
constexpr char kAdminLevel[] = "4";
constexpr char kOperatorLevel[] = "3";
// Set in the agent's environment while its own repository is on.
constexpr char kLiteEnvVar[] = "QVKTRMLITE";

// Log page parameters.
constexpr char kTaskIdParam[] = "taskid";
constexpr char kRefreshParam[] = "refresh";
constexpr char kEntryIdParam[] = "entryId";
constexpr char kPageParam[] = "page";
constexpr char kFromParam[] = "from";
constexpr char kFromKta[] = "kta";
constexpr int kDefaultPageSize = 25;
constexpr char kLineBreak[] = "\r\n";

// Log options form.
constexpr char kMethodField[] = "method";
constexpr char kLogOptionsMethod[] = "logoptions";
constexpr char kAgingKey[] = "ktLogAgingDays";
constexpr char kPageSizeKey[] = "ktLogPageSize";

// Log clearing and the saved log.
constexpr char kClearLock[] = "_KTALOGCLEARLOCK_";
constexpr char kSavedLog[] = "logsave.htm";
constexpr char kLogSaveParam[] = "logsave";
constexpr char kSaveBoxParam[] = "saveckbox";
constexpr char kSaveBoxValue[] = "save";
constexpr char kClearMsgParam[] = "log_clr_msg";
// The clear-log form's hidden field and stylesheet parameter: the id of the log's newest entry
// when the page was made ("" for an empty log).
constexpr char kNewestEntryParam[] = "log_newest";
constexpr char kDownloadHeader[] =
    "Content-Type: application/download\r\nContent-Disposition: attachment; "
    "filename=ktalog.htm\r\n\r\n";
constexpr char kDownloadType[] = "application/download";

// Settings pages.
constexpr char kWizParam[] = "wiz";
constexpr char kWizLog[] = "log";
constexpr char kWizSettings[] = "ktacfg";
constexpr char kPrefsSaveMsg[] = "prefs_save_msg";
constexpr char kLinkLogSettings[] = "linkLogSettings";
constexpr char kRefSpLongName[] = "refSPLongName";
constexpr char kRepositoryKey[] = "softwareRepository";
constexpr char kAccountKey[] = "srLoginAccountName";
constexpr char kPasswordKey[] = "srLoginPassword";
constexpr char kBundleKey[] = "referenceBundlekit";
constexpr char kVersionsMatchKey[] = "versionsMatchSP";
constexpr char kMandatoryKey[] = "mandatorySP";
constexpr char kBundleListElement[] = "bundleList";
// A logout that takes this long counts as a failed check (result 11).
constexpr int kLogoutLimitSeconds = 60;
constexpr int kResultLogoutTooLong = 11;

// Message ids.
constexpr int kMsgLogCleared = 30;
constexpr int kMsgLogChangedSinceShown = 31;
constexpr int kMsgLogNothingNew = 32;
constexpr int kMsgLogClearedCopyKept = 33;
constexpr int kMsgLogClearFailed = 304;
constexpr int kMsgSettingsSaved = 51;
constexpr int kMsgSettingsNotSaved = 502;
constexpr int kMsgLogOptionsSaved = 52;
constexpr int kMsgLogOptionsRefused = 504;
constexpr int kMsgNotServed = 701;
constexpr int kMsgAccessDenied = 702;
constexpr int kMsgInternalError = 706;
constexpr int kMsgSettingsBefore = 950;
constexpr int kMsgSettingsAfter = 951;
constexpr int kMsgRepositoryRefused = 952;
constexpr int kMsgRepositoryCheckFailed = 953;
constexpr int kMsgLogSettingsBefore = 954;
constexpr int kMsgLogSettingsAfter = 955;
constexpr int kMsgRenderFailed = 971;

// HTTP statuses.
constexpr std::uint32_t kStatusBadRequest = 400;
constexpr std::uint32_t kStatusUnauthorized = 401;
constexpr std::uint32_t kStatusForbidden = 403;
constexpr std::uint32_t kStatusNotFound = 404;
constexpr std::uint32_t kStatusTemporaryRedirect = 307;

// Syslog reports of the settings work.
constexpr std::uint16_t kReportSuccessType = 4;
constexpr std::uint32_t kReportSuccessId = 0x40000035;
constexpr std::uint16_t kReportFailureType = 1;
constexpr std::uint32_t kReportFailureId = 0xC00001F7;

}  // namespace PageConst
