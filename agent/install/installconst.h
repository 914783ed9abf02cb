// The install engine's fixed ids, names, texts and sizes, in one place.
#pragma once

#include <cstddef>

namespace InstallConst {

// Commands of the install thread's channel.
constexpr int kCommandRun = 1;
constexpr int kCommandEnd = 2;

// Stacks of the install thread and of one command runner.
constexpr std::size_t kInstallThreadStack = 1048576;
constexpr std::size_t kRunnerThreadStack = 65536;

// The package cache below the configuration directory.
constexpr char kCacheDirInEtc[] = "sm/cache/";
// What the download and tool steps put before a file name in repository URLs.
constexpr char kFileQueryPrefix[] = "?file=";

// The agent's own files and folders of the cache (the inventory caches, the front end's socket
// folder, the update tool and the folder it is unpacked into): no package is ever renamed to
// one of them.
constexpr const char* kReservedCacheNames[] = {"loclinv.xml", "srextinv.xml", "vertbls.xml", "cgi",
                                               "opt",         "qvlod",        "SourceClient"};

// Every shell query of the cache runs with this locale, so its listings sort the same way.
constexpr char kCommandLocale[] = "LC_ALL=C";
// Lists what the clean-up deletes: every name but the inventory caches and those holding
// "cgi" or "en".
constexpr char kCleanCacheCommand[] =
    "ls |grep -v -e loclinv.xml|grep -v -e srextinv.xml|grep -v -e vertbls.xml|grep -v -e cgi"
    "|grep -v -e en 2>/dev/null";

// Tool acquisition: the extended inventory in the cache, the tools' item keys, what a fresh
// unpack yields and the mode of the tools' program files.
constexpr char kExtendedInventoryName[] = "srextinv.xml";
constexpr char16_t kDeploymentUtilityKey[] = u"qvbavo";
constexpr char16_t kUpdateToolKey[] = u"qvlod";
constexpr char kNewestCategory[] = "newest";
constexpr char kUpdateToolName[] = "qvlod";
constexpr char kUpdateToolClient[] = "SourceClient";
constexpr char kUpdateToolDir[] = "opt/qv/qvlod/bin/";  // inside the cache, from an ".rpm"
constexpr char kUpdateToolRpmPath[] = "./opt/qv/qvlod/bin/qvlod";
constexpr unsigned int kToolMode = 0500;
// The update tool's name of a system, by system key (compared without regard to case).
constexpr const char* kUpdateToolOsNames[][2] = {
    {"1116", "Red_Hat_Enterprise_Linux_4"},         {"1145", "Red_Hat_Enterprise_Linux_5"},
    {"1117", "Red_Hat_Enterprise_Linux_4_64"},      {"1147", "Red_Hat_Enterprise_Linux_5_64"},
    {"1137", "SUSE_Linux_Enterprise_Server_10"},    {"2950", "SUSE_Linux_Enterprise_Server_11"},
    {"1141", "SUSE_Linux_Enterprise_Server_10_64"}, {"2951", "SUSE_Linux_Enterprise_Server_11_64"},
};

// The download step: the repository's address around its host, commands it leaves in the
// entries, pauses and report tries.
constexpr char kRepositoryScheme[] = "https://";
constexpr char kRepositoryPortAndPath[] = ":7443/ktrepository/repository";
constexpr char kComponentCommand[] = "./";
constexpr char kRpmCommand[] = "rpm -Uvh ";
constexpr int kStatusNotNeeded = 3;
constexpr long kMinPackagePauseMs = 10;
constexpr int kEventRetryPauseMs = 100;
constexpr int kDownloadEventTries = 2;
constexpr int kInstallEventTries = 3;
constexpr char kNoUpdateToolAdvice[] =
    "\n\nPlease initiate Automatic update in KTRM to download QV Lodestone Deployer for Linux";

// The ignore list and the stylesheet that writes it back.
constexpr char kIgnoreListName[] = "ignore_list.xml";  // in the configuration directory
constexpr char kIdentityStylesheet[] = "sm/xsl/identity.xsl";

// The install step: the package manager's environment, the tools' logs (under the root) and
// the captions of their sections, the pause before a reboot.
constexpr char kManagerEnvironment[] = "export ZORSILENT=YES;export ZORFDTNSILENT=YES;";
constexpr char kUpdateToolDetailLog[] = "/var/qv/log/localhost/qvlod_detail_log.txt";
constexpr char kUpdateToolLog[] = "/var/qv/log/localhost/qvlod_log.txt";
constexpr char kComponentLog[] = "/var/dtx/Component.log";
constexpr char kBundleLog[] = "/var/log/qvbavo.log";
constexpr char kRpmCaption[] = "RedHat Packet Manager Log Message:";
constexpr char kUpdateToolDetailCaption[] = "QV Lodestone Deployer Detailed Log Message:";
constexpr char kUpdateToolCaption[] = "QV Lodestone Deployer Log Message:";
constexpr char kComponentCaption[] = "Component Execution Log Message:";
constexpr int kRebootPauseSeconds = 10;

// The install thread: pauses, the init scripts it restarts (under the root), the variables the
// restarts get, and how many packages a self-only update may follow.
constexpr int kAfterDownloadPauseSeconds = 4;
constexpr int kBeforeRestartPauseSeconds = 10;
constexpr char kWebHostInitScript[] = "/etc/init.d/qvwrxd";
constexpr char kAgentInitScript[] = "/etc/init.d/qvkta";
constexpr char kInstallCompletedVar[] = "QVKTAINSTALLCOMPLETED=yes";
constexpr char kInstallSelfOnlyVar[] = "QVKTAINSTALLSELFONLY=yes";
constexpr int kSelfOnlyLimit = 35;

// Default time-out of one install command, in minutes.
constexpr int kDefaultInstallTimeoutMinutes = 30;

// Package entry states and marks.
constexpr int kPackagePending = -2;
constexpr char kDependencyMark[] = "dep";
constexpr char kSkipMark[] = "skip";

// The refused start: source name and the line numbers the syslog line carries.
constexpr char kBusySource[] = "instthrd";
constexpr int kBusyLineStart = 2886;
constexpr int kBusyLineTrigger = 2857;
constexpr char kBusyText[] = ": thread already running";

// File names and name prefixes.
constexpr char kAgentPackagePrefix[] = "qvkta-";
constexpr char kSnmpAgentsPackagePrefix[] = "qv-snmp-agents";
constexpr char kInstallScriptPrefix[] = "install";
constexpr char kShellScriptSuffix[] = ".sh";
constexpr char kXmlExtension[] = ".xml";
constexpr char kMnfExtension[] = ".mnf";
constexpr char kSwitchesForce[] = " -f -s";
constexpr char kSwitchesSilent[] = " -s";

// Completion events.
constexpr char kEventStylesheet[] = "jyevent.xsl";
constexpr char kEventCategoryHeader[] = "DTXEventCategory";
constexpr char kEventCategory[] = "KTAGENT";
constexpr char kDownloadCompleteId[] = "DownloadComplete";
constexpr char kInstallCompleteId[] = "InstallComplete";
constexpr char kTimeStampFormat[] = "'%04d%02d%02d%02d%02d%02dZ'";
constexpr int kHttpOk = 200;

// The package download: pause before asking again, tries (failed or answered busy) before giving
// up, the download status of a failed fetch, result codes of its entries.
constexpr int kDownloadPauseSeconds = 60;
constexpr int kDownloadTries = 4;
constexpr int kDownloadFailed = 4;
constexpr int kResultDownloadRetry = 100;
constexpr int kResultDownloadGaveUp = 4;
constexpr int kHttpNoContent = 204;
constexpr char kAccountLoginMode[] = "yes";

// Download status of an unusable manifest (or no installer script) and of a related-file list
// without files or names.
constexpr int kManifestUnusable = 1;
constexpr int kRelatedFilesMissing = 2;

// Message ids of the event log.
constexpr int kMsgRunStart = 20;
constexpr int kMsgRunEnd = 24;
constexpr int kMsgEventSent = 25;
constexpr int kMsgDownloadDone = 26;
constexpr int kMsgEventFailed = 210;
constexpr int kMsgInternalError = 706;
constexpr int kMsgLoginFailed = 708;
constexpr int kMsgPackageSaved = 21;
constexpr int kMsgRepositoryBusy = 66;
constexpr int kMsgDownloadGaveUp = 201;
constexpr int kMsgFileNotMoved = 211;
constexpr int kMsgDownloadRetry = 925;
constexpr int kMsgXmlError = 703;
constexpr int kMsgManifestUnusable = 253;
constexpr int kMsgNoUpdateTool = 926;
constexpr int kMsgCommandStart = 22;
constexpr int kMsgCommandDone = 23;
constexpr int kMsgNotNeeded = 27;
constexpr int kMsgReboot = 62;
constexpr int kMsgTriggered = 64;
constexpr int kMsgAgentRestarted = 70;
constexpr int kMsgAgentNotRestarted = 71;
constexpr int kMsgTimedOut = 203;
constexpr int kMsgCommandFailed = 207;
constexpr int kMsgDepsWithErrors = 213;
constexpr int kMsgDepsFailed = 216;
constexpr int kMsgNotPrepared = 250;
constexpr int kMsgRestartFailed = 252;
constexpr int kMsgCancelled = 601;
constexpr int kMsgRunFailed = 922;
constexpr int kMsgRunSucceeded = 923;
constexpr int kMsgRunNeedsReboot = 924;
constexpr int kMsgNotStarted = 1098;
constexpr int kMsgBundleCaption = 1099;

// The command runner: status of a shell that was not started or was ended by a signal, and
// the killer's pauses and buffer.
constexpr int kStatusKilledOrNotStarted = 15;
constexpr int kKillPauseSeconds = 5;
constexpr char kPackageManagerPath[] = "/bin/rpm";  // under the root
constexpr std::size_t kExeLinkBuffer = 512;

}  // namespace InstallConst
