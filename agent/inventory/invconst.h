// The fixed names, paths, object ids and message ids of the inventory module, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace InvConst {

// Cache directory (inside the configuration directory) and the files in it.
constexpr char kCacheDirInEtc[] = "sm/cache/";
constexpr char kLocalCacheName[] = "loclinv.xml";
constexpr char kExtendedCacheName[] = "srextinv.xml";
constexpr char kVersionDumpName[] = "vertbls.xml";
// The ignore list beside the settings, and the stylesheet that copies a document unchanged.
constexpr char kIgnoreListName[] = "ignore_list.xml";
constexpr char kIdentityStylesheet[] = "identity.xsl";
constexpr int kStylesheetKind = 2;
// The named lock that, with the inventory mutex, guards the caches and the ignore list.
constexpr char kLockName[] = "InvHandlerLock";

// Environment variable that gives the operating-system key outright.
constexpr char kOsKeyEnvVar[] = "QVKTAUNITYOSKEY";
// The key cache's value while nothing has been computed.
constexpr char kOsKeyNotComputed[] = "NONE";

// Physical memory for the SMBIOS reader (under the root).
constexpr char kPhysicalMemory[] = "/dev/mem";
constexpr std::uint32_t kSmbiosScanStart = 0xF0000;
constexpr std::uint32_t kSmbiosScanLength = 0x10000;
constexpr std::uint32_t kSmbiosWindow = 0x10000;
constexpr std::size_t kSmbiosEntryPointSize = 32;
constexpr std::uint8_t kSmbiosSystemInfoType = 1;
constexpr std::uint8_t kSmbiosOemSystemIdType = 195;

// SNMP: the host agents' peer and the tables' object ids.
constexpr char kSnmpPeer[] = "localhost";
constexpr char kDefaultCommunity[] = "public";
// Test seam: a port other than the library's default for every SNMP session, read once.
constexpr char kSnmpPortEnvVar[] = "QVKTASNMPPORT";
constexpr std::size_t kTableOidLength = 12;
constexpr unsigned long kSoftwareTableOid[] = {1, 3, 6, 1, 4, 1, 47311, 11, 2, 7, 2, 1};
constexpr unsigned long kFirmwareTableOid[] = {1, 3, 6, 1, 4, 1, 47311, 11, 2, 14, 1, 1};
constexpr unsigned long kProbeOid[] = {1, 3, 6, 1, 4, 1, 47311, 11, 2, 7, 1, 0};
constexpr unsigned long kModelOid[] = {1, 3, 6, 1, 4, 1, 47311, 2, 2, 4, 2, 0};
// The model text that asks for a pass without the software table.
constexpr char kOnlyModel[] = "onlymodel";

// Community discovery: the daemon's command lines (the process list program lives under the
// root like every fixed path), the size of a file, the default file.
constexpr char kPsProgram[] = "/bin/ps";
constexpr char kLsProgram[] = "/bin/ls";
constexpr char kSnmpdConfName[] = "snmpd.conf";
constexpr char kDefaultSnmpdConf[] = "/etc/snmp/snmpd.conf";
constexpr std::size_t kSnmpdConfLinePiece = 127;

// The setup log, and the debug switches of the install directory's INI file.
constexpr char kSetupLogPath[] = "/var/spool/daltrix/ktagent/log/dtxsetup.log";
constexpr char kInstallIniName[] = "ktagent.ini";
constexpr char kDebugSection[] = "KTA";
constexpr char kDebugBitsKey[] = "DebugBits";

// Fixed component records.
constexpr char kBavoName[] = "qvbavo";
constexpr char kBavoDescription[] = "QV Installer Component for Linux";
constexpr char kBavoVersion[] = "0.0";
constexpr char kLodName[] = "qvlod";
constexpr char kLodDescription[] = "QVLOD Component for Linux";
constexpr char kLodVersion[] = "99.99";
constexpr char kAgentName[] = "qvkta";

// Message ids.
constexpr int kMsgAgentDescription = 1;
constexpr int kMsgNoInventory = 101;
constexpr int kMsgRepositoryFailure = 103;
constexpr int kMsgCertificateLoginFirst = 2011;  // 2011-2015: certificate login states 40-44
constexpr int kMsgSnmpUnavailable = 102;
constexpr int kMsgXmlError = 703;
constexpr int kMsgInternalError = 706;
constexpr int kMsgRemoteLogin = 708;
constexpr int kMsgSnmpError = 709;

// How long a request waits for the repository's catalog answer before it answers without it,
// counted from its arrival: scaled by the clock seam, but never below the floor, so that a
// scaled test still gives a loopback exchange (its login and two calls) its time.
constexpr int kRepositoryWaitSeconds = 20;
constexpr int kRepositoryWaitFloorSeconds = 10;
// Different catalog calls under way at once; a request past it answers without the repository.
constexpr std::size_t kMaxCatalogCalls = 8;
// Catalog answers kept for the requests that share them, in the cache directory.
constexpr char kCatalogAnswerPrefix[] = "catalog-answer.";
constexpr int kHttpOk = 200;
constexpr int kHttpNotModified = 304;
// Data of event 103 for a request that answers without the repository.
constexpr char kNoAnswerWithin[] =
    "The repository did not answer within %ld s; its exchange goes on.";
constexpr char kTooManyCalls[] = "Too many repository exchanges are under way.";
// Data of event 103 for an answer from a repository that the settings no longer name.
constexpr char kRepositoryNoLongerSet[] =
    "The repository is no longer the one set: its answer is not cached.";
// Why an answer that came was not taken, in words (beside the client's own, answer_failure.h).
constexpr char kNotModifiedUnasked[] = "answer 304 to a call that sent no stamp";
// The prefixes of the exception reports of the repository request and of the cache writer.
constexpr char kRequestReportPrefix[] = "inv_handler::getExtendedInventoryDOM";
constexpr char kCacheReportPrefix[] = "inv_handler::cacheExtendedInventory";

// The setting that names the repository host.
constexpr char kRepositoryKey[] = "softwareRepository";

// The request header that names the signed-in user.
constexpr char kUserHeader[] = "HTTP_QVWRX_USER";

}  // namespace InvConst
