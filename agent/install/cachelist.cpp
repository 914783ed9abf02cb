#include "agent/install/cachelist.h"

#include <set>
#include <sstream>
#include <vector>

#include "agent/install/installconst.h"
#include "agent/install/instnames.h"
#include "agent/install/instthrd.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"

namespace {

OsUtil::ProcessOptions inCache() {
    OsUtil::ProcessOptions options;
    options.workingDir = getInstallCacheDir();
    options.environment = {InstallConst::kCommandLocale};
    return options;
}

// The shell line's output; false when the shell could not be started.
bool runShell(const std::string& line, std::string& output) {
    OsUtil::createDirectory(getInstallCacheDir());
    return OsUtil::runProcessOutput({OsUtil::kShell, "-c", line}, output, inCache()) != -1;
}

// The base name of the first word the first command that could be started printed.
std::string listing(const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
        std::string output;
        if (!runShell(command, output)) continue;
        std::istringstream words(output);
        std::string word;
        return words >> word ? baseName(word) : std::string();
    }
    return "";
}

// "ls [-r] '<cache>'PATTERN 2>/dev/null": the cache quoted, the pattern left to the shell.
std::string lsCommand(const char* options, const char* pattern) {
    return std::string("ls ") + options + OsUtil::shellQuote(getInstallCacheDir()) + pattern +
           " 2>/dev/null";
}

}  // namespace

std::string findCachedInstallScript() { return listing({lsCommand("-r ", "install*.sh")}); }

std::string findCachedDeploymentPackage() {
    return listing({lsCommand("", "qvbavo*.linux*tar.gz")});
}

std::string findCachedUpdateToolPackage() {
    return listing({lsCommand("", "qvlod-*.vlexe"), lsCommand("", "qvlod-*.rpm")});
}

std::string findUnpackedUpdateTool() {
    return listing({lsCommand("-r ", "qvlod"), lsCommand("-r ", "opt/qv/qvlod/bin/qvlod")});
}

void cleanCacheDir() {
    std::string output;
    if (!runShell(InstallConst::kCleanCacheCommand, output)) return;
    const std::string cache = getInstallCacheDir();
    std::istringstream words(output);
    std::set<std::string> seen;
    std::string word;
    while (words >> word)
        if (seen.insert(word).second) OsUtil::deleteFile(cache + word);
}
