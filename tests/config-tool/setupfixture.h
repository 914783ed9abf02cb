// Shared set-up of the ktasetup tests: a temporary root with the message table in place, the
// XML library started, the settings read and written through the foundation's settings store,
// and ktasetup run as a plain process with a clean environment under that root.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/xmlplatform.h"
#include "tests/config-tool/process.h"
#include "tests/support/temproot.h"

namespace setuptest {

using Settings = std::map<std::string, std::string>;

class SetupRootTest : public testsupport::TempRootTest {
protected:
    SetupRootTest();

    // The settings file and its nine values read back with the settings store; empty when
    // the file does not load.
    std::string settingsFile() const;
    bool settingsFileExists() const;
    Settings readSettings(std::string* error = nullptr);
    // Saves the values (other keys as the store has them); false when the save fails.
    bool writeSettings(const Settings& values);

    // Runs ktasetup with the arguments; the environment names the root and holds none of the
    // tool's variables unless `env` sets them.
    ProcessResult runTool(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& stdinPath = "/dev/null");
    // A shell command line that runs ktasetup the same way (for a terminal); envPrefix holds
    // options and assignments for env(1), options first.
    std::string toolCommand(const std::string& envPrefix, const std::string& args);

    Xml::XercesScope xerces_;
};

}  // namespace setuptest
