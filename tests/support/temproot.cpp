/*
 * Points the process-wide root at a fresh temporary folder for the object's lifetime and maps
 * absolute paths into it.
 */
#include "tests/support/temproot.h"

#include <sys/stat.h>

#include "foundation/root.h"

namespace testsupport {

// savedRoot_ is declared before dir_, so it captures the old root first; the destructor restores
// that root before dir_ deletes the folder.
TempRoot::TempRoot() : savedRoot_(OsUtil::rootDir()) { OsUtil::setRootForTests(dir_.path()); }

TempRoot::~TempRoot() { OsUtil::setRootForTests(savedRoot_); }

// All leading slashes are stripped, so "//sbin/x" and "/sbin/x" both map to <root>/sbin/x.
std::string TempRoot::under(const std::string& absPath) const {
    std::size_t skip = 0;
    while (skip < absPath.size() && absPath[skip] == '/') ++skip;
    return dir_.path() + "/" + absPath.substr(skip);
}

bool TempRoot::writeScript(const std::string& absPath, const std::string& text) const {
    const std::string file = under(absPath);
    return writeFile(file, text) && chmod(file.c_str(), 0755) == 0;
}

}  // namespace testsupport
