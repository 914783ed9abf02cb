// Set-up shared by the install engine tests: the agent's data files (message table, event
// stylesheet) in the test's root, Xalan started, a fresh process log, and the log read back
// entry by entry. One test at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/ustring.h"
#include "foundation/xmlplatform.h"

namespace installtest {

// One entry of the event log as the tests compare it.
struct LogEntry {
    std::string taskId;
    std::string userId;
    int msgId = -1;
    std::string text;  // the English text, arguments in place
    std::string data;
    std::string taskData;
    int result = -1;  // the code element's result, -1 when absent
};

// A data text as the log stores it: "<" and ">" as references, line ends as "<br/>".
std::string logged(const std::string& text);

// The message table's English text for an id with these arguments.
std::string messageText(int msgId, const std::vector<std::string>& args);

// Installs the data files into the current root and starts a fresh log; undoes it when gone.
class AgentData {
public:
    AgentData();
    ~AgentData();
    AgentData(const AgentData&) = delete;
    AgentData& operator=(const AgentData&) = delete;

    // The installed jyevent.xsl.
    std::string eventStylesheet() const;
    // Every entry of the log, in order.
    std::vector<LogEntry> entries() const;
    // The entries with this message id.
    std::vector<LogEntry> entries(int msgId) const;

private:
    Xml::XalanScope xalan_;
};

// Appends one entry to the process log.
void writeEntry(int msgId, const std::string& taskId, const std::vector<std::string>& args = {},
                int result = -1);

}  // namespace installtest
