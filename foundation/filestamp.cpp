/*
 * Takes stamps with stat and judges them settled against the realtime clock less a process-wide
 * margin that tests may change.
 */
#include "foundation/filestamp.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>

namespace {

constexpr std::int64_t kSettleMarginNs = 2000000000;
std::atomic<std::int64_t> settleMarginNs{kSettleMarginNs};

std::int64_t nanoseconds(const timespec& t) {
    // st_mtim and st_ctim carry seconds and nanoseconds apart; 5 s and 3 ns give 5000000003.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

bool FileStamp::of(const std::string& path, FileStamp& stamp) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modifiedNs = nanoseconds(st.st_mtim);
    stamp.changedNs = nanoseconds(st.st_ctim);
    return true;
}

bool FileStamp::operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

bool FileStamp::settled() const {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With the 2 s margin, a file last changed at 10.0 s counts as settled from 12.0 s of realtime
    // on. Both times must pass the limit, so a change to metadata alone also delays settling.
    const std::int64_t limit = nanoseconds(now) - settleMarginNs.load();
    return modifiedNs <= limit && changedNs <= limit;
}

void setFileSettleMarginForTests(std::chrono::milliseconds margin) {
    // A negative margin restores the 2 s default instead of putting the limit in the future.
    settleMarginNs.store(
        margin.count() < 0 ? kSettleMarginNs
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(margin).count());
}
