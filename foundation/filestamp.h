// What tells one version of a file from another without reading it: its identity (device and
// inode), size and modification and change times in nanoseconds. Caches keep a stamp beside
// what they read from a file and read it again when the file's stamp differs. File times are
// coarse (a clock tick of some milliseconds), so two writes in one tick can leave the same
// stamp: a cache keeps what it read only from a file whose times are settled, that is older
// than a margin. A plain value; the margin is process-wide and thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    // The stamp of the file at path (links followed); false when it cannot be taken.
    static bool of(const std::string& path, FileStamp& stamp);
    // True when both times lie at least the settle margin in the past.
    bool settled() const;
    bool operator==(const FileStamp& other) const;
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// Test seam: the settle margin (2 s; a negative value restores it). Tests that set it lower
// give each version of a file a modification time of its own.
void setFileSettleMarginForTests(std::chrono::milliseconds margin);
