// Fixed names, ids and texts of the agent's service objects, start-up and request entry point.
// Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ServiceConst {

constexpr char kServiceName[] = "dtxktagent";
constexpr char kDisplayName[] = "Kettavan Agent";
constexpr char kApplicationName[] = "ktagent";

// Syslog events of the service.
constexpr std::uint16_t kEventTypeInformation = 4;
constexpr std::uint32_t kEventServiceStarted = 0x4000003C;
constexpr std::uint32_t kEventServiceStopped = 0x40000041;

// Event log messages.
constexpr int kMsgServiceStarted = 60;
constexpr int kMsgServiceStopped = 61;
constexpr int kMsgInternalError = 706;
constexpr int kMsgSettingsLoadError = -1;
constexpr int kMsgLoginFailed = 708;

// Settings written with their defaults at start-up.
constexpr char kLogAgingKey[] = "ktLogAgingDays";
constexpr char kLogAgingDefault[] = "90";
constexpr char kLogPageSizeKey[] = "ktLogPageSize";
constexpr char kLogPageSizeDefault[] = "25";

// INI file entries.
constexpr char kIniSection[] = "KTA";
constexpr char kIniAgentLogPath[] = "AgentLogPath";
constexpr char kIniMsgTblPath[] = "MsgTblPath";

// Start-up errors of the XML libraries.
constexpr char kXercesInitError[] = "Error initializing Xerces parser: ";
constexpr char kXslInitError[] = "Error starting XSL - Error Type = ";
constexpr char kXslInitMessage[] = "  Message = ";

// The status query and its answers.
constexpr char kStatusQueryParameter[] = "getdwpstatus";
constexpr char kWebAppStatus1[] = "WebAppStatus: 1";
constexpr char kWebAppStatus2[] = "WebAppStatus: 2";
constexpr char kWebAppStatus3[] = "WebAppStatus: 3";
constexpr char kWebAppStatus4[] = "WebAppStatus: 4";

// Daemon start-up.
constexpr char kSmDirName[] = "sm";
constexpr char kPidFile[] = "/var/run/ktagent.pid";
constexpr char kPidDir[] = "/var/run/";
constexpr char kDoNotForkVar[] = "QVKTADONOTFORK";
constexpr char kInstallByKtaVar[] = "QVKTAINSTALLBYKTA";
constexpr char kVersionVar[] = "QVKTAVERSION";
constexpr const char* kRemovedVars[] = {"LD_LIBRARY_PATH", "LD_ASSUME_KERNEL",
                                        "QVKTAINSTALLSELFONLY", "QVKTAINSTALLCOMPLETED",
                                        "QVKTADONOTFORK"};
constexpr std::size_t kShutdownThreadStack = 65536;
// Allocator arenas the request workers share (unless MALLOC_ARENA_MAX says otherwise): few
// enough that the memory of a burst of workers goes back when they end.
constexpr int kMallocArenas = 4;
constexpr char kMallocArenasVar[] = "MALLOC_ARENA_MAX";
// Address space the daemon keeps for the moment its memory runs out (foundation/memoryreserve.h).
constexpr std::size_t kMemoryReserveBytes = 8 * 1024 * 1024;

// The one-agent lock: a file of the lock folder that the agent holds for the life of its
// process. Only the agent holding it touches what one agent of a root owns (its socket and cache
// folders, its temporary files); a start waits this long (scaled) for an agent still ending.
constexpr char kAgentLockFile[] = "ktagent.lock";
constexpr int kAgentLockWaitMillis = 5000;
constexpr int kAgentLockPollMillis = 50;
// How long the forking parent waits for the daemon to say whether it started; past it the
// parent returns 0, as for a daemon still starting.
constexpr int kStartWaitSeconds = 120;

// Why a start failed: on standard error after "ERROR: ", in the syslog after kStartFailed.
constexpr char kStartFailed[] = "start failed: ";
constexpr char kErrAgentRuns[] = "another ktagent runs on this root: it holds ";
constexpr char kErrAgentLock[] = "the lock file cannot be opened: ";
constexpr char kErrLogOpen[] = "the event log cannot be opened: ";
constexpr char kErrWebApplication[] = "the web application did not start: ";
constexpr char kErrInstallThread[] = "the install thread cannot be started";
constexpr char kErrInternal[] = "an internal error (event 706)";
constexpr char kErrSocket[] = "the request socket cannot be set up: ";
constexpr char kErrNoRoot[] = "the root folder does not exist: ";
constexpr char kErrNoSmDir[] = "the installation has no folder sm: ";
constexpr char kErrNoMessageFile[] = "the message file is missing: ";
constexpr char kErrFork[] = "the daemon cannot be started: ";
constexpr char kErrSignal[] = "a signal's handling cannot be set: ";
constexpr char kErrShutdownWaiter[] = "the shutdown waiter cannot be started: ";

// Return values of main.
constexpr int kExitFailure = -1;
constexpr int kExitNoMessageFile = -2;
constexpr int kExitSigInt = -90;
constexpr int kExitSigTerm = -91;
constexpr int kExitSigPipe = -92;
constexpr int kExitSigHup = -93;

}  // namespace ServiceConst
