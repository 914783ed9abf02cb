/*
 * Turns an installer's exit code into a result class according to the installer kind. It also
 * reads text for result entries: a whole output file, or the part a tool log gained during a
 * command, measured against a size taken before the command.
 */
#include "agent/install/resultclass.h"

#include <cstdio>
#include <vector>

#include "foundation/paths.h"
#include "foundation/root.h"

namespace {

// A missing path counts as size 0, so a log that the command creates is later read whole.
long fileSize(const std::string& path) {
    return OsUtil::isFile(path) ? static_cast<long>(OsUtil::getFileSize(path)) : 0;
}

// Up to `count` bytes ending at the file's end, cut at the first NUL.
std::string readTail(const std::string& path, long count) {
    if (count <= 0) return "";
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string text;
    // A count larger than the file makes the seek fail, which gives "".
    if (std::fseek(f, -count, SEEK_END) == 0) {
        std::vector<char> buffer(static_cast<std::size_t>(count));
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
        text.assign(buffer.data(), n);
    }
    std::fclose(f);
    return text.substr(0, text.find('\0'));
}

}  // namespace

ResultClass classifyExitCode(int kind, std::int32_t code, bool componentCodes4To7) {
    switch (kind) {
        case kKindDeploymentUtility:
            if (code == 0) return kClassInstalled;
            if (code == 16) return kClassReboot;
            if (code == 2 || code == 7 || code == 17 || code == 18 || code == 19 || code == 24)
                return kClassNotNeeded;
            return kClassFailed;
        case kKindUpdateTool:
            if (code == 0) return kClassInstalled;
            if (code == 1) return kClassReboot;
            if (code == 3) return kClassNotNeeded;
            return kClassFailed;
        case kKindComponent:
            if (code == 0) return kClassInstalled;
            if (code == 1) return kClassReboot;
            if (code == 2 || code == 3) return kClassNotNeeded;
            // Component codes 4 to 7 count as not needed only when the caller asks for it; code 5
            // is otherwise a failure.
            if (code >= 4 && code <= 7) return componentCodes4To7 ? kClassNotNeeded : kClassFailed;
            return kClassFailed;
        default:
            return kClassFailed;
    }
}

std::string packageTaskData(const std::string& subject) {
    return "<package fileName=\"" + subject + "\"/>";
}

ToolLogMark::ToolLogMark(const std::string& absPath)
    : path_(OsUtil::underRoot(absPath)), before_(fileSize(path_)) {}

std::string ToolLogMark::appended(bool shrinkRule) const {
    const long after = fileSize(path_);
    // A log that shrank from 500 to 120 bytes gives its last 119 bytes under the shrink rule, else
    // "". A log that grew from 500 to 620 bytes gives its last 120 bytes.
    if (after < before_) return shrinkRule ? readTail(path_, after - 1) : "";
    return readTail(path_, after - before_);
}

std::string readWholeText(const std::string& path) { return readTail(path, fileSize(path)); }
