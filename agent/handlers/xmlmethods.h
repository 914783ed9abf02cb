// The XML methods that remote management software posts to "/ktagent": GetVersion,
// GetTaskStatus and GetInventory (read-only) and InstallPackages. Each handler is made for one
// request, runs on its worker thread and sends exactly one reply; the reply document it builds
// belongs to the handler and goes with it.
#pragma once

#include <cstdint>
#include <xercesc/dom/DOMElement.hpp>

#include "agent/core/requesthandler.h"

namespace XmlMethods {
constexpr char kRoute[] = "/ktagent";
constexpr char kGetVersion[] = "GetVersion";
constexpr char kGetTaskStatus[] = "GetTaskStatus";
constexpr char kGetInventory[] = "GetInventory";
constexpr char kInstallPackages[] = "InstallPackages";

constexpr char kTaskStatusStylesheet[] = "taskstatus.xsl";
constexpr char kEventStylesheet[] = "jyevent.xsl";
constexpr char kRequestedTaskXPath[] = "/method/input/taskid";
constexpr char kContextPath[] = "/";

constexpr char16_t kTypeResponse[] = u"response";
constexpr char16_t kElemOutput[] = u"output";
constexpr char16_t kElemVersion[] = u"version";
constexpr char16_t kElemAllSoftware[] = u"allSoftware";
constexpr char16_t kAttrResult[] = u"result";
constexpr char16_t kAttrLogHref[] = u"loghref";
constexpr char16_t kResultFailure[] = u"0";
constexpr char16_t kResultSuccess[] = u"1";
constexpr char16_t kResultBusy[] = u"2";

// HTTP statuses of InstallPackages.
constexpr std::uint32_t kStatusAccepted = 202;
constexpr std::uint32_t kStatusBadRequest = 400;
constexpr std::uint32_t kStatusConflict = 409;

// Message ids.
constexpr int kMsgTaskStart = 20;
constexpr int kMsgTaskEnd = 24;
constexpr int kMsgBundleFromCachedCatalog = 104;
constexpr int kMsgNoEntries = 202;
constexpr int kMsgInstallBusy = 205;
constexpr int kMsgNoRepository = 209;
constexpr int kMsgNothingToInstall = 212;
constexpr int kMsgNotServed = 701;
constexpr int kMsgXmlError = 703;
constexpr int kMsgInternalError = 706;
}  // namespace XmlMethods

// The envelope reply of an XML method: a deep copy of the request's `method` element (every
// attribute and child) as the document element of a new document owned by the handler, its
// `type` set to "response" and a new, empty `output` element appended last. Returns `output`;
// null when the handler holds no request element.
xercesc::DOMElement* prepareXmlMethodReply(RequestHandler& handler);

// The agent's version in `output`/`version`.
class POSTGetVersionHandler : public RequestHandler {
public:
    explicit POSTGetVersionHandler(CEcb* ecb);
    ~POSTGetVersionHandler() override;
    int Handle() override;
};

// The log entries of one task, rendered from the whole log through "taskstatus.xsl".
class POSTGetTaskStatusHandler : public RequestHandler {
public:
    explicit POSTGetTaskStatusHandler(CEcb* ecb);
    ~POSTGetTaskStatusHandler() override;
    int Handle() override;
};

// The host's software inventory, extended by the repository when one is configured and answers;
// the repository's catalog is left out.
class POSTGetInventoryHandler : public RequestHandler {
public:
    explicit POSTGetInventoryHandler(CEcb* ecb);
    ~POSTGetInventoryHandler() override;
    int Handle() override;
};

// Turns the call into one install task and hands it to the install thread: 202 and result "1"
// when started, 409 and "2" while another install runs, 400 and "0" on every error.
class POSTInstallPackagesHandler : public RequestHandler {
public:
    explicit POSTInstallPackagesHandler(CEcb* ecb);
    ~POSTInstallPackagesHandler() override;
    int Handle() override;
};
