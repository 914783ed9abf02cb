// The real ktagent answering XML methods, for the XML method tests and their cost tests: a call
// posted to it, and log entries written before it starts. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/ktlog.h"
#include "tests/e2e/daemonfixture.h"

namespace e2e {
namespace xmlmethods {

class XmlMethodTest : public DaemonTest {
protected:
    cgifront::Reply call(const std::string& body, const std::string& path = "/ktagent",
                         const std::string& rights = kReadOnlyRights) {
        return request(postVars(path, "text/xml", body, rights), {body});
    }

    // Log entries of the daemon's log, written before it starts.
    void writeEntries(const std::vector<std::pair<std::string, int>>& entries) {
        {
            smartPtr<ktLog, 0> log = ktLog::GetInstance(
                LogConst::kRootName, LogConst::kVersion, LogConst::kIdPrefix, etc("ktagent.msg"),
                root_.under("/var/spool/daltrix/ktagent/log/ktagent.log"));
            for (const auto& [task, msg] : entries) {
                KTALog::TaskEvent event(msg, task, "");
                if (msg == 24) {
                    event.args = {"3"};
                    event.resultCode = 3;
                }
                log->Write(event);
            }
        }
        ktLog::ResetInstanceForTests();
    }
};

}  // namespace xmlmethods
}  // namespace e2e
