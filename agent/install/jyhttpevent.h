// Completion events: the end of a task's download and of the task itself, posted as "text/xml"
// to the task's event URL with the header "DTXEventCategory: KTAGENT". The document is rendered
// through the event stylesheet (jyevent.xsl) from the event log's entries of the task (the
// log's document with only the entries that can be the task's), with parameters naming it;
// the outcome of each post becomes a log entry (25 sent, 210 not).
// An event object is built, sent and dropped by one thread; a retry builds a new one.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "agent/core/obelclient.h"
#include "foundation/ustring.h"
#include "foundation/xslt.h"

class JyHttpEvent : private ObelClientPost, private XSLTTransform {
public:
    ~JyHttpEvent() override = default;

    // Renders and posts the event; true only when the server answered 200.
    bool send();

protected:
    // All four strings are copied; the stylesheet is the language-resolved jyevent.xsl.
    JyHttpEvent(const std::string& taskId, const std::string& logUrl,
                const std::string& stylesheetPath, const std::string& eventUrl);

    XSLTParameters parameters;
    std::vector<uString> logArgs;  // arguments of the outcome entry
    std::string taskId;
};

class DownloadCompleteEvent : public JyHttpEvent {
public:
    DownloadCompleteEvent(const std::string& taskId, const std::string& logUrl,
                          const std::string& stylesheetPath, const std::string& eventUrl,
                          const std::string& repositoryHost);
    ~DownloadCompleteEvent() override = default;
};

class InstallCompleteEvent : public JyHttpEvent {
public:
    // result: 0 failed (also cancelled or failed download), 1 to 3 the other ends of a run.
    InstallCompleteEvent(const std::string& taskId, const std::string& logUrl,
                         const std::string& stylesheetPath, const std::string& eventUrl,
                         int result);
    ~InstallCompleteEvent() override = default;
};

// The timeStamp parameter for a time: "'YYYYMMDDhhmmssZ'" in UTC, months 01 to 12.
std::string eventTimeStamp(std::time_t when);
// Adds machine and systemIpAddr, each only when its value is not empty.
void addHostParameters(XSLTParameters& parameters, const std::string& hostName,
                       const std::string& hostAddress);
