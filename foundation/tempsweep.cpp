/*
 * Builds the name patterns of the system's temporary files and matches names against a rule. It
 * removes the matching, old enough regular files directly in one folder and reports whether any
 * younger ones were left.
 */
#include "foundation/tempsweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "foundation/paths.h"

namespace OsUtil {

namespace {

constexpr char kUniqueChars[] = "??????";  // mkstemp's six

bool uniqueChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string tempFilePattern() { return std::string(kTempFilePrefix) + kUniqueChars; }

std::string besideTempPattern(const std::string& name) {
    return name + kBesideTempInfix + kUniqueChars;
}

bool matchesTempName(const TempNameRule& rule, const std::string& name) {
    // A rule's own test takes precedence over its pattern.
    if (rule.matches) return rule.matches(name.c_str());
    if (name.size() != rule.pattern.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char want = rule.pattern[i];
        if (want == '?' ? !uniqueChar(name[i]) : name[i] != want) return false;
    }
    return true;
}

bool removeTempFiles(const std::string& folder, const TempNameRule& rule,
                     std::chrono::seconds minAge) {
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    const std::time_t now = std::time(nullptr);
    bool young = false;
    while (const dirent* entry = ::readdir(d)) {
        if (!matchesTempName(rule, entry->d_name)) continue;
        const std::string path = dir + entry->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // With minAge 60, a file changed 60 s ago is kept and reported, and one changed 61 s ago
        // is unlinked; unlink failures are ignored.
        if (minAge.count() > 0 && now - st.st_mtime <= minAge.count())
            young = true;
        else
            ::unlink(path.c_str());
    }
    ::closedir(d);
    return young;
}

}  // namespace OsUtil
