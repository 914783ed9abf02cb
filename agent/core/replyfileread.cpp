#include "agent/core/replyfileread.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_ignoreAccessTimes{false};

bool keepsAccessTimes(int fd) {
    if (g_ignoreAccessTimes.load()) return false;
    struct statvfs vfs;
    return ::fstatvfs(fd, &vfs) == 0 && !(vfs.f_flag & ST_NOATIME);
}

}  // namespace

void ReplyFileRead::ignoreAccessTimesForTests(bool ignore) { g_ignoreAccessTimes.store(ignore); }

ReplyFileRead::ReplyFileRead(int fd, const std::string& path) : path_(path) {
    struct stat st;
    if (!keepsAccessTimes(fd) || ::fstat(fd, &st) != 0) return;
    timespec times[2] = {st.st_mtim, {0, UTIME_OMIT}};
    times[0].tv_sec -= 1;
    // What the file system stored, in its own precision.
    if (::futimens(fd, times) != 0 || ::fstat(fd, &st) != 0) return;
    unread_ = st.st_atim;
    byAccessTime_ = true;
}

ReplyFileRead::~ReplyFileRead() {
    if (inotify_ >= 0) ::close(inotify_);
}

void ReplyFileRead::arm() {
    if (byAccessTime_ || inotify_ >= 0) return;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Opening is enough: a file the front end holds open stays readable once removed.
    if (inotify_ >= 0 && ::inotify_add_watch(inotify_, path_.c_str(), IN_OPEN | IN_ACCESS) < 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
}

bool ReplyFileRead::read() {
    struct stat st;
    if (byAccessTime_)
        return ::stat(path_.c_str(), &st) != 0 || st.st_atim.tv_sec != unread_.tv_sec ||
               st.st_atim.tv_nsec != unread_.tv_nsec;
    if (inotify_ >= 0) {
        // Any event tells: the opening, a read, or the end of the watch with the file.
        alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
        if (::read(inotify_, events, sizeof events) > 0) return true;
    }
    return ::stat(path_.c_str(), &st) != 0;
}
