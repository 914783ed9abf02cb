/*
 * Builds completion events in two phases. The constructor fixes the stylesheet parameters, the URL
 * and the header; each subclass adds the description, the event id and the arguments of the
 * outcome entry. send exports the task's log entries to a temporary file, renders them through the
 * stylesheet into the body, posts it and writes one outcome entry. Exceptions from the exchange
 * are logged, not thrown, so once rendering succeeds send always reaches a result.
 */
#include "agent/install/jyhttpevent.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "agent/core/httpexception.h"
#include "agent/install/installconst.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"

namespace {

void writeTaskEvent(int msgId, const std::string& taskId, const std::vector<uString>& args) {
    KTALog::TaskEvent event(msgId, taskId, uString());
    event.args = args;
    ktLog::Instance()->Write(event);
}

}  // namespace

std::string eventTimeStamp(std::time_t when) {
    struct tm t;
    // gmtime_r fills the caller's struct instead of a shared one. tm_year counts from 1900 and
    // tm_mon from 0, hence the two adjustments.
    gmtime_r(&when, &t);
    char text[40];
    std::snprintf(text, sizeof text, InstallConst::kTimeStampFormat, t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

void addHostParameters(XSLTParameters& parameters, const std::string& hostName,
                       const std::string& hostAddress) {
    if (!hostName.empty()) parameters.add(XslParam::kMachine, xslParamLiteral(hostName));
    if (!hostAddress.empty()) parameters.add(XslParam::kSystemIpAddr, xslParamLiteral(hostAddress));
}

JyHttpEvent::JyHttpEvent(const std::string& taskId, const std::string& logUrl,
                         const std::string& stylesheetPath, const std::string& eventUrl)
    : taskId(taskId) {
    setStylesheet(stylesheetPath);
    addHostParameters(parameters, OsUtil::getHostName().str(), OsUtil::getHostAddress().str());
    parameters.add(XslParam::kStartMsgId, XslParam::kTaskStartMsgIdLiteral);
    parameters.add(XslParam::kEndMsgId, XslParam::kTaskEndMsgIdLiteral);
    parameters.add(XslParam::kTaskId, xslParamLiteral(taskId));
    parameters.add(XslParam::kLogHref, xslParamLiteral(logUrl));
    // The time stamp is taken when the event is built, not when it is sent.
    parameters.add(XslParam::kTimeStamp, xslParamLiteral(eventTimeStamp(std::time(nullptr))));

    SetContentKind(0);
    SetExchangeKind(obel::ExchangeKind::kCall);
    url = eventUrl;  // sent as given: its query is not encoded again
    HdrMap headers;
    headers.entries[InstallConst::kEventCategoryHeader] = InstallConst::kEventCategory;
    SetRequestHeaders(headers);
}

bool JyHttpEvent::send() {
    setParameters(parameters);
    OsUtil::TempFile exported;
    // Without a temporary file nothing is rendered, posted or logged.
    if (exported.path.isEmpty()) return false;
    ktLog::Instance()->WriteTaskEntries(exported.path, xslParamText(taskId));
    std::ostringstream rendered;
    // A failed rendering returns false without an outcome entry.
    if (!applyTransform(exported.path.str(), &rendered)) return false;

    SetBody(rendered.str());
    // An HttpException is logged with its own message id and arguments, and any other exception as
    // an internal error. Either way the status check below still runs.
    try {
        Execute();
    } catch (const HttpException& e) {
        KTALog::Event event(e.messageId);
        event.taskId = taskId;
        event.args = e.args;
        ktLog::Instance()->Write(event);
    } catch (...) {
        writeTaskEvent(InstallConst::kMsgInternalError, taskId, ktLog::NoArgs);
    }
    // No answer at all is a failed exchange, like a failure the library reports.
    const std::int32_t answered = GetStatus() == 0 ? -1 : GetStatus();
    if (answered == InstallConst::kHttpOk) {
        writeTaskEvent(InstallConst::kMsgEventSent, taskId, logArgs);
        return true;
    }
    char status[16];
    // The status is printed unsigned, so a missing answer (-1) appears as 4294967295.
    std::snprintf(status, sizeof status, "%" PRIu32, static_cast<std::uint32_t>(answered));
    // Appended after the subclass's three arguments, so the failure entry carries four.
    logArgs.push_back(uString(status));
    writeTaskEvent(InstallConst::kMsgEventFailed, taskId, logArgs);
    return false;
}

DownloadCompleteEvent::DownloadCompleteEvent(const std::string& taskId, const std::string& logUrl,
                                             const std::string& stylesheetPath,
                                             const std::string& eventUrl,
                                             const std::string& repositoryHost)
    : JyHttpEvent(taskId, logUrl, stylesheetPath, eventUrl) {
    const uString desc =
        ktLog::GetMessageText(InstallConst::kMsgDownloadDone, {uString(repositoryHost)}, uString());
    parameters.add(XslParam::kEventDesc, xslParamLiteral(desc.str()));
    parameters.add(XslParam::kEventId, XslParam::kDownloadCompleteLiteral);
    // The outcome entry's arguments are the event id, "1" and the target URL.
    logArgs = {uString(InstallConst::kDownloadCompleteId), uString("1"), uString(eventUrl)};
}

InstallCompleteEvent::InstallCompleteEvent(const std::string& taskId, const std::string& logUrl,
                                           const std::string& stylesheetPath,
                                           const std::string& eventUrl, int result)
    : JyHttpEvent(taskId, logUrl, stylesheetPath, eventUrl) {
    const std::string number = std::to_string(result);
    const uString desc =
        ktLog::GetMessageText(InstallConst::kMsgRunEnd, {uString(number)}, uString());
    parameters.add(XslParam::kEventDesc, xslParamLiteral(desc.str()));
    parameters.add(XslParam::kEventId, XslParam::kInstallCompleteLiteral);
    // The result appears as text both in the description and as the second argument; result 2
    // gives "2".
    logArgs = {uString(InstallConst::kInstallCompleteId), uString(number), uString(eventUrl)};
}
