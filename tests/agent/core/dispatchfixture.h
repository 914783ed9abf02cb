// Set-up shared by the dispatch and message page tests: a temporary root holding the agent's
// data files (message table, stylesheets), Xalan started and a fresh process log; requests are
// built as real request documents and run through the emulated control block the way the
// request entry point runs a handler. One test at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/httprequest.h"
#include "foundation/smartptr.h"
#include "foundation/xmlplatform.h"
#include "tests/agent/core/agentfixture.h"

namespace dispatchtest {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The rights variable's value for read-only and read-write callers.
extern const char kReadOnlyRights[];
extern const char kReadWriteRights[];

// What the request entry point does with a classified request: access check and Handle, an
// HttpException as the error reply, anything else as the internal-error reply.
std::uint32_t dispatchRequest(_EXTENSION_CONTROL_BLOCK* ecb);

struct Reply {
    std::string header;  // "Status: ..." and the header lines
    std::string body;    // the body, or the path of a file handed to the front end
    bool isFile = false;
    std::string status() const;  // the status line's value, "" when none
};

// Variables of a GET of `path` (with a query) by a caller with `rights`.
Vars getVars(const std::string& path, const std::string& query = "",
             const std::string& rights = kReadWriteRights);
// Variables of a POST of `type` to `path` carrying `body` (its length set).
Vars postVars(const std::string& path, const std::string& type, const std::string& body,
              const std::string& rights = kReadWriteRights);

class DispatchTest : public agenttest::RootTest {
protected:
    DispatchTest();
    ~DispatchTest() override;

    // Runs one request document through dispatchRequest.
    Reply run(const Vars& vars, const std::vector<std::string>& data = {});
    // Installs a stylesheet at etc/sm/<dir>/<name>.
    void installResource(const std::string& dir, const std::string& name, const std::string& text);
    // The whole event log file.
    std::string logText() const;

    std::unique_ptr<Xml::XalanScope> xalan_;
};

}  // namespace dispatchtest
