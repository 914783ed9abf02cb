// CIM-XML group configuration at "/cimom": EnumerateInstances shows the agent's settings (the
// repository password only in its DES hex form), ModifyInstance changes them after checking the
// repository, ApplyToAll only answers. Each handler is made for one request and runs on its
// worker thread; concurrent ModifyInstance calls are serialised from reading the settings to
// saving them, so none loses another's change.
#pragma once

#include <cstdint>

#include "agent/core/requesthandler.h"

namespace GrpCfg {
constexpr char kRoute[] = "/cimom";
constexpr char kEnumerateInstances[] = "EnumerateInstances";
constexpr char kModifyInstance[] = "ModifyInstance";
constexpr char kApplyToAll[] = "ApplyToAll";

constexpr char kStylesheet[] = "cfgcim.xsl";
constexpr char16_t kElemProperty[] = u"PROPERTY";
constexpr char16_t kElemValue[] = u"VALUE";
constexpr char16_t kAttrName[] = u"NAME";
constexpr char kDefaultPageSize[] = "25";
constexpr char kLoginByCertificate[] = "no";
constexpr char kRecordSeparator[] = "\r\n";

// Reply error codes.
constexpr int kCodeOk = 0;
constexpr int kCodeFailed = 1;
constexpr int kCodeRepository = 4;

// Results of the repository check that pass it, and those that name the repository.
constexpr int kCheckLocalOnly = 1;
constexpr int kCheckExtended = 2;

// Message ids.
constexpr int kMsgSaved = 51;
constexpr int kMsgNotSaved = 502;
constexpr int kMsgFailed = 701;
constexpr int kMsgXmlError = 703;
constexpr int kMsgBefore = 950;
constexpr int kMsgAfter = 951;
constexpr int kMsgNotReachable = 952;
constexpr int kMsgCheckFailed = 953;
constexpr int kMsgLogBefore = 954;
constexpr int kMsgLogAfter = 955;

// Syslog events of the settings handlers.
constexpr std::uint16_t kSyslogCategory = 2;
constexpr std::uint16_t kSyslogInfoType = 4;
constexpr std::uint32_t kSyslogInfoId = 0x40000035;
constexpr std::uint16_t kSyslogErrorType = 1;
constexpr std::uint32_t kSyslogErrorId = 0xC00001F7;
}  // namespace GrpCfg

class POSTGrpCfgEnumHandler : public RequestHandler {
public:
    explicit POSTGrpCfgEnumHandler(CEcb* ecb);
    ~POSTGrpCfgEnumHandler() override;
    // Refreshes the inventory, then sends the settings rendered through "cfgcim.xsl".
    int Handle() override;
};

class POSTGrpCfgModifyHandler : public RequestHandler {
public:
    explicit POSTGrpCfgModifyHandler(CEcb* ecb);
    ~POSTGrpCfgModifyHandler() override;
    // Applies the PROPERTY values, checks the repository, saves and records the change.
    int Handle() override;
};

class POSTGrpCfgApplyHandler : public RequestHandler {
public:
    explicit POSTGrpCfgApplyHandler(CEcb* ecb);
    ~POSTGrpCfgApplyHandler() override;
    // The empty success reply; nothing else.
    int Handle() override;
};
