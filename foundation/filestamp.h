// What tells one version of a file from another without reading it: its identity (device and
// inode), size and modification and change times in nanoseconds. Caches keep a stamp beside
// what they read from a file and read it again when the file's stamp differs. A plain value.
#pragma once

#include <sys/types.h>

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
    bool operator==(const FileStamp& other) const;
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};
