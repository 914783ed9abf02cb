#include "tools/benchsupport/privatemount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace bench {
namespace {

bool writeProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Enters a mount namespace of this process's own, in a user namespace of its own when it is not
// root; "" or why not.
std::string ownMountNamespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("no mount namespace: ") + std::strerror(errno);
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no user namespace: ") + std::strerror(errno);
        // This process becomes root inside, mapped to its own user and group outside.
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("no user mapping: ") + std::strerror(errno);
    }
    // Nothing mounted here may reach the namespace it came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not made private: ") + std::strerror(errno);
    return std::string();
}

}  // namespace

PrivateTmpfs::PrivateTmpfs(const std::string& dir, std::size_t bytes) : dir_(dir) {
    error_ = ownMountNamespace();
    if (!error_.empty()) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        error_ = std::string("tmpfs not mounted: ") + std::strerror(errno);
}

PrivateTmpfs::~PrivateTmpfs() {
    if (mounted()) umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace bench
