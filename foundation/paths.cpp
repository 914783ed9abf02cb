/*
 * Resolves the system's fixed locations under the current root and provides small POSIX file and
 * directory helpers, a self-deleting temporary file and a stdio stream wrapper. Each location
 * getter keeps a function-local CachedLocation that recomputes its value under a mutex whenever
 * rootGeneration() changes. The log and configuration getters create their directories as part of
 * that computation. The file operations build on one another: convertCrLfToLf writes through
 * createTempBeside and moveFile, moveFile uses fullpath and createDirectory, and createDirectory
 * and getTempDir go through mkdirRecursive. freeRoomOf asks a process-wide replaceable query
 * before statvfs, and FileHandle::open throws on failure while the path constructor catches that.
 */
#include "foundation/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/osexception.h"
#include "foundation/root.h"

namespace OsUtil {
namespace {

// Owner-only permissions for every directory mkdirRecursive creates.
constexpr mode_t kDirMode = 0700;
constexpr std::size_t kReadLinkSize = 512;
constexpr std::size_t kSizeProbeBlock = 1024;
// Message of the Exception that FileHandle::open throws when fopen fails.
constexpr char kOpenFailedText[] = "Error: Unable to open log file for writing.";
// Stream modes of FileHandle; 'c' keeps the stream's calls from being cancellation points.
constexpr const char* kModeAppendRead = "a+bc";
constexpr const char* kModeReadWrite = "w+bc";
constexpr const char* kModeWrite = "wbc";
constexpr const char* kModeRead = "rb";

// A location computed once per root; an empty result is not kept.
class CachedLocation {
public:
    // compute runs with the mutex held, so it must not use this same cache; the getters nest only
    // different caches (the log path reads the executable path's cache, the etc files read the etc
    // directory's cache).
    template <typename Compute>
    uString get(Compute compute) {
        std::lock_guard<std::mutex> guard(mutex_);
        // A change of root generation forces a recompute even of a known value, so a value is
        // never served for a root other than the one it was built from.
        const std::uint64_t generation = rootGeneration();
        if (!known_ || generation != generation_) {
            value_ = compute();
            // An empty result leaves known_ false, so the next call computes again instead of
            // keeping a failure.
            known_ = !value_.isEmpty();
            generation_ = generation;
        }
        return value_;
    }

private:
    std::mutex mutex_;
    uString value_;
    bool known_ = false;
    std::uint64_t generation_ = 0;
};

std::string readLink(const std::string& link) {
    char buf[kReadLinkSize] = {};
    // One byte is held back and the buffer is zeroed, so at most 511 bytes of the target are
    // returned; readlink adds no terminator and n is its exact length, so the string is built from
    // n.
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The configuration directory, created, joined with a file name.
uString etcFile(const char* name) {
    const uString dir = getEtcDir();
    // The directory's creation result is ignored; the joined name is returned either way.
    createDirectory(dir);
    return dir + name;
}

}  // namespace

uString getExecutablePath() {
    static CachedLocation cache;
    return cache.get([] { return uString(readLink("/proc/self/exe")); });
}

uString getInstallDir() {
    static CachedLocation cache;
    return cache.get([] { return uString(underRoot(kInstallDir)); });
}

uString getWebAppDataDir() {
    static CachedLocation cache;
    return cache.get([] { return uString(underRoot(kWebAppDataDir)); });
}

uString getEtcDir() {
    static CachedLocation cache;
    return cache.get([] { return uString(underRoot(kEtcDir)); });
}

uString getLogFilePath() {
    static CachedLocation cache;
    return cache.get([] {
        const std::string exe = getExecutablePath().str();
        const std::string dir = underRoot(kSpoolLogDir);
        mkdirRecursive(dir);
        // rfind returning npos plus one wraps to 0, so a path without '/' is used whole as the
        // base name; for "/usr/bin/agent" the name is "agent.log".
        return uString(dir + exe.substr(exe.rfind('/') + 1) + ".log");
    });
}

uString getMessageFilePath() {
    static CachedLocation cache;
    return cache.get([] { return etcFile(kMessageFileName); });
}

uString getConfigFilePath() {
    static CachedLocation cache;
    return cache.get([] { return etcFile(kConfigFileName); });
}

uString getIniFilePath() {
    static CachedLocation cache;
    return cache.get([] { return etcFile(kIniFileName); });
}

// Not cached: underRoot is evaluated and the directory created again on each call.
uString getTempDir() {
    const std::string dir = underRoot(kSpoolTempDir);
    mkdirRecursive(dir);
    return uString(dir);
}

uString getVersion() { return uString(kVersion); }

bool writeAll(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        // A signal before any byte was written is retried; other errors fail at once.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also counts as failure, which keeps the loop from spinning forever.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool isFile(const uString& path) {
    struct stat st;
    // stat follows links, so a link to a regular file counts as a file.
    return !path.isEmpty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const uString& path) {
    struct stat st;
    return !path.isEmpty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string realPathInside(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return "";
    // realpath with a null buffer allocates its result, which the unique_ptr frees on every return
    // path.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    std::unique_ptr<char, decltype(&std::free)> base(::realpath(folder.c_str(), nullptr),
                                                     &std::free);
    if (!real || !base) return "";
    std::string prefix = base.get();
    // The trailing slash makes the test a whole-component match: with folder "/data",
    // "/database/x" does not start with "/data/" and is refused.
    if (prefix.back() != '/') prefix += '/';
    const std::string resolved = real.get();
    // The folder itself never matches, because its real path lacks the added slash.
    if (resolved.compare(0, prefix.size(), prefix) != 0) return "";
    struct stat st;
    if (stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return resolved;
}

std::uint32_t getFileSize(const uString& path) {
    if (path.isEmpty()) return 0;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) ? static_cast<std::uint32_t>(st.st_size) : 0;
    // A missing path or a non-directory in its middle is simply size 0; any other stat error falls
    // through to counting the bytes.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    // The path exists but its status cannot be read (a size too large for it): count bytes.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::uint32_t total = 0;
    char block[kSizeProbeBlock];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) total += static_cast<std::uint32_t>(n);
    std::fclose(f);
    return total;
}

bool deleteFile(const uString& path) {
    // Directories and other non-regular paths are left alone and reported as success.
    if (!isFile(path)) return true;
    return unlink(path.c_str()) == 0;
}

bool createDirectory(const uString& path) { return mkdirRecursive(path.str()); }

bool removeDirectory(const uString& path, bool removeSelf) {
    if (!removeDirectoryContents(path.str())) return false;
    // When removeSelf is false only the contents go and success depends on them alone.
    return !removeSelf || rmdir(path.c_str()) == 0;
}

bool moveFile(const uString& source, const uString& target, bool replace) {
    if (source.isEmpty() || target.isEmpty()) return false;
    // Only a regular target is deleted first; without replace, rename decides what happens to an
    // existing target.
    if (replace && isFile(target) && !deleteFile(target)) return false;
    // fullpath makes a relative target absolute so its parent directory can be found and created;
    // the returned memory is malloc'ed and freed just below.
    char* absolute = fullpath(nullptr, target.c_str(), 0);
    if (!absolute) return false;
    std::string targetPath(absolute);
    std::free(absolute);
    const std::size_t slash = targetPath.rfind('/');
    // slash > 0 skips the parent "/" of a target directly under the root.
    if (slash != std::string::npos && slash > 0 &&
        !createDirectory(uString(targetPath.substr(0, slash))))
        return false;
    return rename(source.c_str(), target.c_str()) == 0;
}

bool convertCrLfToLf(const uString& path, int mode) {
    if (path.isEmpty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    // Only the permission bits (including set-id and sticky) are compared against and later
    // restored.
    const int ownMode = static_cast<int>(st.st_mode & 07777);
    if (mode == 0) mode = ownMode;

    // Decide: a text with more CR LF pairs than one per 80 bytes is converted.
    constexpr long kBytesPerLine = 80;
    // The early exit needs at least six pairs so a few CR LF at the very start do not decide
    // alone: 6 pairs within the first 400 bytes gives 6 > 400/80 = 5 and stops reading; otherwise
    // the whole file decides, e.g. 11 pairs in 800 bytes gives 11 > 10.
    constexpr long kEarlyPairs = 6;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    long bytes = 0, pairs = 0;
    bool convert = false;
    int previous = EOF, c;
    while ((c = std::fgetc(in)) != EOF) {
        ++bytes;
        if (previous == '\r' && c == '\n') ++pairs;
        previous = c;
        if (pairs >= kEarlyPairs && pairs > bytes / kBytesPerLine) {
            convert = true;
            break;
        }
    }
    if (!convert) convert = pairs > bytes / kBytesPerLine;
    std::fclose(in);
    // Nothing to convert and the bits already match: the file is not touched at all.
    if (!convert && mode == ownMode) return true;

    if (convert) {
        std::string name;
        // The copy lives in the same directory, so the rename by moveFile stays on one file
        // system.
        const int fd = createTempBeside(path.str(), name);
        if (fd < 0) return false;
        const uString temp(name);
        FILE* out = fdopen(fd, "wb");
        in = out ? std::fopen(path.c_str(), "rb") : nullptr;
        bool ok = out && in;
        if (ok) {
            bool pendingCr = false;
            // A CR is held back until the next byte is seen: CR LF becomes LF, a lone CR is
            // written back out, and CR CR LF becomes CR LF.
            while ((c = std::fgetc(in)) != EOF && ok) {
                if (pendingCr && c != '\n') ok = std::fputc('\r', out) != EOF;
                pendingCr = c == '\r';
                if (!pendingCr && ok) ok = std::fputc(c, out) != EOF;
            }
            // A CR as the very last byte has no following byte and is written here.
            if (pendingCr && ok) ok = std::fputc('\r', out) != EOF;
            ok = ok && !std::ferror(in);
        }
        if (in) std::fclose(in);
        if (out) {
            if (std::fclose(out) != 0) ok = false;
        } else {
            // Without a stream the descriptor is still open and is closed directly; fclose closes
            // it otherwise.
            close(fd);
        }
        // A half-written copy must never replace the file.
        if (!ok || !moveFile(temp, path, true)) {
            unlink(temp.c_str());
            return false;
        }
    }
    // After the rename the path names the copy created with mode 0600, so this chmod also restores
    // the original bits when mode was 0.
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

namespace {

// A test query that replaces the statvfs answer, guarded by its mutex.
struct FreeRoomSeam {
    std::mutex mutex;
    FreeRoomQuery query;
};

FreeRoomSeam& freeRoomSeam() {
    // Never deleted, so the seam stays usable even while other statics are destroyed at exit.
    static FreeRoomSeam* seam = new FreeRoomSeam;  // lives for the whole process
    return *seam;
}

}  // namespace

void setFreeRoomForTests(FreeRoomQuery query) {
    FreeRoomSeam& seam = freeRoomSeam();
    std::lock_guard<std::mutex> guard(seam.mutex);
    seam.query = std::move(query);
}

std::int64_t freeRoomOf(const std::string& path) {
    {
        FreeRoomSeam& seam = freeRoomSeam();
        std::lock_guard<std::mutex> guard(seam.mutex);
        // The query runs with the mutex held, so it must not call setFreeRoomForTests.
        if (seam.query) return seam.query(path);
    }
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) return -1;
    // Root may write into the reserved blocks, so it gets f_bfree; other users get f_bavail.
    const unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    const unsigned long long unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    // In 64 bits without wrapping: a file system this large has room for anything.
    const unsigned long long most = static_cast<unsigned long long>(INT64_MAX);
    // The test divides instead of multiplying, so the product itself is never formed when it would
    // pass INT64_MAX; a unit of 0 gives 0.
    if (unit != 0 && blocks > most / unit) return INT64_MAX;
    return static_cast<std::int64_t>(blocks * unit);
}

void setCloseOnExecAll() {
    const std::string dir = "/proc/" + std::to_string(getpid()) + "/fd/";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // The listing includes the descriptor opendir itself uses; marking it is harmless since
    // closedir closes it.
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const int fd = std::atoi(e->d_name);
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(d);
}

int createTempBeside(const std::string& target, std::string& temp) {
    temp = target + kBesideTempInfix + "XXXXXX";
    // mkostemp replaces the six X in place and creates the file exclusively, so an existing name
    // is never reused.
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    // On failure temp is cleared so the caller holds no name of a file that does not exist.
    if (fd < 0) temp.clear();
    return fd;
}

TempFile::TempFile(const char* dir) {
    std::string name = (dir ? std::string(dir) : getTempDir().str()) + kTempFilePrefix + "XXXXXX";
    const int fd = mkstemp(&name[0]);
    if (fd < 0) return;
    // The name comes back through the descriptor's /proc link; when that cannot be read path stays
    // empty and the destructor deletes nothing.
    path = uString(getPathOfFd(fd));
    close(fd);
}

TempFile::~TempFile() {
    if (!path.isEmpty()) deleteFile(path);
}

FileHandle::FileHandle(const uString& path, int mode) {
    const char* modeText = nullptr;
    switch (mode) {
        case kAppendRead:
            modeText = kModeAppendRead;
            break;
        case kReadWrite:
            modeText = kModeReadWrite;
            break;
        case kWrite:
            modeText = kModeWrite;
            break;
        case kRead:
            modeText = kModeRead;
            break;
        default:
            // An unknown mode returns before open, leaving fp null and owns false.
            return;
    }
    try {
        open(path, modeText);
    } catch (const Exception&) {
        // The handle stays closed; every operation on it returns 0.
    }
}

// Not owned: the destructor and open leave the caller's stream unclosed.
FileHandle::FileHandle(FILE* stream) : fp(stream), owns(false) {}

FileHandle::~FileHandle() {
    if (owns && fp) std::fclose(fp);
}

void FileHandle::open(const uString& path, const char* modeText) {
    if (owns && fp) std::fclose(fp);
    // Reset before fopen, so a failed open leaves the handle closed rather than holding a closed
    // stream.
    fp = nullptr;
    owns = false;
    FILE* f = std::fopen(path.c_str(), modeText);
    if (!f) throw Exception(kOpenFailedText);
    fp = f;
    owns = true;
}

int FileHandle::append(const void* bytes, std::size_t count) {
    if (!fp) return 0;
    // Seeking to the end before each write puts the bytes at the end in every mode, including
    // after reads or seeks elsewhere.
    std::fseek(fp, 0, SEEK_END);
    const std::size_t n = count ? std::fwrite(bytes, 1, count, fp) : 0;
    std::fflush(fp);
    return static_cast<int>(n);
}

int FileHandle::append(const uString& text) { return append(text.c_str(), text.length()); }

int FileHandle::readText(uString& out, int count) {
    if (!fp || count <= 0) return static_cast<int>(out.length());
    // One zero byte more than can be read guarantees the text ends, at the first zero byte read or
    // after count bytes.
    std::vector<char> buf(static_cast<std::size_t>(count) + 1, '\0');
    // When nothing is read `out` keeps its old text and that length is returned.
    if (std::fread(buf.data(), 1, static_cast<std::size_t>(count), fp) > 0)
        out = uString(buf.data());
    return static_cast<int>(out.length());
}

int FileHandle::read(void* buffer, int count) {
    if (!fp || count <= 0) return 0;
    return static_cast<int>(std::fread(buffer, 1, static_cast<std::size_t>(count), fp));
}

int FileHandle::seek(long offset, int origin) {
    if (!fp) return 0;
    // Returns fseek's own result, 0 on success and -1 on failure; a closed handle also gives 0.
    return std::fseek(fp, offset, origin);
}

}  // namespace OsUtil

bool mkdirRecursive(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    // An existing path is success only when it is a directory; an existing file gives false.
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string dir = path;
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The search starts at 1 to skip a leading '/': "/a/b/c/" becomes "/a/b/c" and mkdir is called
    // on "/a", "/a/b", then "/a/b/c".
    for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
        mkdir(dir.substr(0, pos).c_str(), OsUtil::kDirMode);
    mkdir(dir.c_str(), OsUtil::kDirMode);
    // Only a directory that is really there counts as success.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeDirectoryContents(const std::string& dir) {
    if (dir.empty()) return false;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string entry = dir + "/" + e->d_name;
        struct stat st;
        // lstat keeps a link to a directory from being followed: the link itself is unlinked and
        // its target untouched.
        if (lstat(entry.c_str(), &st) != 0) {
            ok = false;
        } else if (!S_ISDIR(st.st_mode)) {
            ok = unlink(entry.c_str()) == 0;
        } else {
            // A subdirectory is emptied first because rmdir removes only empty directories.
            ok = removeDirectoryContents(entry) && rmdir(entry.c_str()) == 0;
        }
        if (!ok) break;
    }
    closedir(d);
    return ok;
}

bool CopyFile(const char* source, const char* target, bool failIfExists) {
    if (!source || !target) return false;
    FILE* in = std::fopen(source, "rb");
    if (!in) return false;
    if (failIfExists) {
        // Only an existing target that can be opened for reading is detected here.
        if (FILE* existing = std::fopen(target, "r")) {
            std::fclose(existing);
            std::fclose(in);
            errno = EEXIST;
            return false;
        }
    }
    // "wb" truncates an existing target when failIfExists is false.
    FILE* out = std::fopen(target, "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    bool ok = true;
    char block[4096];
    std::size_t n;
    while (ok && (n = std::fread(block, 1, sizeof block, in)) > 0)
        ok = std::fwrite(block, 1, n, out) == n;
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    // A copy whose last bytes did not reach the disk is no copy.
    if (std::fflush(out) != 0) ok = false;
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

bool moveFileByCopy(const std::string& source, const std::string& target) {
    const bool copied = CopyFile(source.c_str(), target.c_str(), false);
    // The unlink result is ignored; a source that cannot be deleted still reports a successful
    // move.
    if (copied) unlink(source.c_str());
    return copied;
}

std::string getPathOfFd(int fd) { return OsUtil::readLink("/proc/self/fd/" + std::to_string(fd)); }

char* fullpath(char* buffer, const char* path, std::size_t size) {
    if (!path || !*path) {
        // getcwd with a null buffer and size 0 allocates a buffer of the needed size for the
        // caller to free.
        if (buffer) return getcwd(buffer, size);
        return getcwd(nullptr, 0);
    }
    // An absolute path is duplicated as is, even when a buffer was given, so the caller frees the
    // result.
    if (path[0] == '/') return strdup(path);

    const std::size_t pathLength = std::strlen(path);
    bool allocated = false;
    if (!buffer) {
        constexpr std::size_t kDefaultSize = 512;
        buffer = static_cast<char*>(std::malloc(kDefaultSize));
        if (!buffer) {
            errno = ENOMEM;
            return nullptr;
        }
        allocated = true;
        size = kDefaultSize;
    }
    // Frees only a buffer allocated here; error 0 keeps the errno that getcwd set.
    auto fail = [&](int error) -> char* {
        if (allocated) std::free(buffer);
        if (error) errno = error;
        return nullptr;
    };
    if (pathLength > size) return fail(ERANGE);
    if (!getcwd(buffer, size)) return fail(0);
    const std::size_t cwdLength = std::strlen(buffer);
    const bool rootCwd = cwdLength == 1 && buffer[0] == '/';
    // With cwd "/home" and path "x", total is 4 + 1 + 1 = 6 and 7 bytes are needed with the
    // terminator; with cwd "/" no slash is added, giving "/x".
    const std::size_t total = cwdLength + (rootCwd ? 0 : 1) + pathLength;
    if (total + 1 > size) return fail(ERANGE);
    if (!rootCwd) buffer[cwdLength] = '/';
    // Copying pathLength + 1 bytes brings the path's terminator along.
    std::memcpy(buffer + cwdLength + (rootCwd ? 0 : 1), path, pathLength + 1);
    return buffer;
}
