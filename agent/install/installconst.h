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

// Message ids of the event log.
constexpr int kMsgRunStart = 20;
constexpr int kMsgRunEnd = 24;
constexpr int kMsgEventSent = 25;
constexpr int kMsgDownloadDone = 26;
constexpr int kMsgEventFailed = 210;
constexpr int kMsgInternalError = 706;

// The command runner: status of a shell that was not started or was ended by a signal, and
// the killer's pauses and buffer.
constexpr int kStatusKilledOrNotStarted = 15;
constexpr int kKillPauseSeconds = 5;
constexpr char kPackageManagerPath[] = "/bin/rpm";  // under the root
constexpr std::size_t kExeLinkBuffer = 512;

}  // namespace InstallConst
