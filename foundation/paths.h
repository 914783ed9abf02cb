// Fixed locations of the system (all built under the root of foundation/root.h), small file and
// directory operations, the self-deleting TempFile and the stream wrapper FileHandle. Failures
// are results (false, 0, "" or null), never exceptions. Everything may be called from any
// thread; the cached locations are computed once per root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "foundation/ustring.h"

namespace OsUtil {

// Fixed locations, before the root is put in front of them.
constexpr char kInstallDir[] = "/opt/qv/ktagent/";
constexpr char kEtcDir[] = "/opt/qv/ktagent/etc/";
constexpr char kWebAppDataDir[] = "/opt/qv/qvwrx/data/webapp-data/ktagent/";
constexpr char kSpoolLogDir[] = "/var/spool/daltrix/ktagent/log/";
constexpr char kSpoolTempDir[] = "/var/spool/daltrix/ktagent/temp/";
constexpr char kMessageFileName[] = "ktagent.msg";
constexpr char kConfigFileName[] = "ktagent.conf";
constexpr char kIniFileName[] = "ktagent.ini";
constexpr char kTempFilePrefix[] = "DTXTempFile";
constexpr char kVersion[] = "7.3.2-0";

// Writes all bytes to a descriptor, retrying after signals; false on any failure or short write.
bool writeAll(int fd, const void* data, std::size_t length);

// The running program: the target of /proc/self/exe; "" when it cannot be read.
uString getExecutablePath();
uString getInstallDir();     // <root>/opt/qv/ktagent/
uString getWebAppDataDir();  // <root>/opt/qv/qvwrx/data/webapp-data/ktagent/
uString getEtcDir();         // <root>/opt/qv/ktagent/etc/
// <root>/var/spool/daltrix/ktagent/log/<program base name>.log; creates the log directory.
uString getLogFilePath();
// Files in the configuration directory; each creates that directory.
uString getMessageFilePath();
uString getConfigFilePath();
uString getIniFilePath();
// <root>/var/spool/daltrix/ktagent/temp/, created on every call.
uString getTempDir();
uString getVersion();

bool isFile(const uString& path);       // an existing regular file (links followed)
bool isDirectory(const uString& path);  // an existing directory (links followed)
// The real path (links and "." / ".." resolved) of an existing regular file that lies inside
// the real path of folder; "" when it is missing, no regular file, or outside the folder.
std::string realPathInside(const std::string& path, const std::string& folder);
// The size of a regular file; 0 for missing, empty, directory and other paths.
std::uint32_t getFileSize(const uString& path);
// True when the path is empty, is no regular file, or was removed.
bool deleteFile(const uString& path);
// mkdirRecursive on the path.
bool createDirectory(const uString& path);
// Empties the directory and, when asked, removes it; false when a step fails.
bool removeDirectory(const uString& path, bool removeSelf);
// Renames source to target (one file system), creating the target's directory first; with
// replace, an existing regular target is deleted first.
bool moveFile(const uString& source, const uString& target, bool replace);
// Drops CR of CR LF pairs when the file looks like a CR LF text, then sets its permission bits
// to mode (0: keep the file's own).
bool convertCrLfToLf(const uString& path, int mode);
// Marks every open descriptor of the process close-on-exec.
void setCloseOnExecAll();

// Bytes that may still be written to the file system holding `path` (for root its reserved
// blocks too); -1 when it cannot be told.
std::int64_t freeRoomOf(const std::string& path);
// Tests answer freeRoomOf with a function of their own; an empty one restores the file system's
// answer.
using FreeRoomQuery = std::function<std::int64_t(const std::string& path)>;
void setFreeRoomForTests(FreeRoomQuery query);

// A uniquely named empty file "<dir>DTXTempFileXXXXXX" (mode 0600), deleted with the object.
// `path` is empty when it could not be made.
class TempFile {
public:
    // `dir` is used as a prefix unchanged (so it ends with '/'); null means getTempDir().
    explicit TempFile(const char* dir = nullptr);
    virtual ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    uString path;
};

// What a file written beside another and renamed over it is named after: "<target>" +
// kBesideTempInfix + six unique characters.
constexpr char kBesideTempInfix[] = ".DTXTempFile";

// A new empty file beside target, named as above (mode 0600, close-on-exec), for the caller to
// write and rename over target or remove: its descriptor, or -1 (errno set) when it could not be
// made. temp receives its path.
int createTempBeside(const std::string& target, std::string& temp);

// A stdio stream with its open mode. Opened by path it owns the stream and closes it; wrapping
// an existing stream leaves that with the caller. Operations on a closed handle return 0.
class FileHandle {
public:
    static constexpr int kAppendRead = 0;  // "a+bc"
    static constexpr int kReadWrite = 1;   // "w+bc", truncated or created
    static constexpr int kWrite = 2;       // "wbc", truncated or created
    static constexpr int kRead = 4;        // "rb"

    // Any other mode leaves the handle closed; an open failure too (nothing is thrown).
    FileHandle(const uString& path, int mode);
    explicit FileHandle(FILE* stream);
    virtual ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Throws Exception("Error: Unable to open log file for writing.") when fopen fails.
    void open(const uString& path, const char* modeText);
    bool isOpen() const { return fp != nullptr; }
    // Writes at the end of the stream and flushes; the number of bytes written.
    int append(const void* bytes, std::size_t count);
    int append(const uString& text);
    // Reads up to count bytes; when any were read, `out` becomes the text up to the first zero
    // byte. Returns the length of `out`.
    int readText(uString& out, int count);
    int read(void* buffer, int count);
    int seek(long offset, int origin);

    FILE* fp = nullptr;
    bool owns = false;
};

}  // namespace OsUtil

// Creates the directory and its missing parents (mode 0700); true when it exists afterwards.
bool mkdirRecursive(const std::string& path);
// Removes everything inside the directory (links as links); false at the first failure.
bool removeDirectoryContents(const std::string& dir);
// Copies in 4096-byte blocks; with failIfExists an existing target gives false and EEXIST.
bool CopyFile(const char* source, const char* target, bool failIfExists);
// Copies, then deletes the source when the copy succeeded; the copy's result.
bool moveFileByCopy(const std::string& source, const std::string& target);
// The target of /proc/self/fd/<fd>; "" when it cannot be read.
std::string getPathOfFd(int fd);
// The absolute form of path (relative paths go under the working directory). An absolute path
// or a null buffer gives newly malloc'ed memory the caller frees; null on failure (ERANGE,
// ENOMEM or getcwd's errno).
char* fullpath(char* buffer, const char* path, std::size_t size);
