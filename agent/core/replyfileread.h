// How a worker learns that the front end read its reply file. Reads of a file move its access
// time: the file's access time is set a second before its last change once it is written, so
// that the first read moves it on every file system that keeps access times (relatime moves it
// only when it is not newer than the change), and is then compared to the nanosecond. On a file
// system that keeps none (mounted noatime) the front end's opening of the file is watched for
// instead (inotify); where that cannot be had either, only the file's removal tells. One per
// reply, on the worker's thread.
#pragma once

#include <time.h>

#include <string>

class ReplyFileRead {
public:
    // fd: the reply file at `path`, written whole and still open.
    ReplyFileRead(int fd, const std::string& path);
    ~ReplyFileRead();
    ReplyFileRead(const ReplyFileRead&) = delete;
    ReplyFileRead& operator=(const ReplyFileRead&) = delete;

    // Starts watching; once the file is closed, before the front end learns of it.
    void arm();
    // True once the front end read the file (or the file is gone).
    bool read();

    // Test seam: treats every file system as one that keeps no access times.
    static void ignoreAccessTimesForTests(bool ignore);

private:
    const std::string path_;
    bool byAccessTime_ = false;
    timespec unread_{};  // the access time set before the front end came
    int inotify_ = -1;   // the watch of the file's opening, or -1
};
