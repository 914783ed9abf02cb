#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir(const char* tag) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so with tag "kta-root" the template becomes
    // /tmp/kta-root-XXXXXX.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable NUL-terminated buffer; the
    // vector copy gives it one.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = buf.data();
}

// The error_code overload keeps remove_all from throwing out of a destructor; a folder that cannot
// be removed is left behind without notice.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& rel) const { return path_ + "/" + rel; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Seconds and nanoseconds are joined into one count: an mtime of 2 s and 500 ns gives 2000000500.
long modifiedNs(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0
               ? static_cast<long>(st.st_mtim.tv_nsec + st.st_mtime * 1000000000L)
               : -1;
}

// A failure to create the parent folders is ignored here, since the open below then fails and
// returns false; the result of the flush also makes a failed write return false.
bool writeFile(const std::string& path, const std::string& data) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out.flush());
}

// An environment value wins over the compiled-in default even when it is empty.
std::string sourceDir() {
    const char* v = std::getenv("KTA_SOURCE_DIR");
    return v ? v : KTA_SOURCE_DIR_DEFAULT;
}

std::string binaryDir() {
    const char* v = std::getenv("KTA_BINARY_DIR");
    return v ? v : KTA_BINARY_DIR_DEFAULT;
}

// The socket is closed before returning, so the port is only a hint that another program may take
// before the caller binds it; any failure gives 0.
int freeLoopbackPort(int socketType) {
    const int s = socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

// Unlike freeLoopbackPort, the bound socket stays open for the object's life, so the port stays
// taken and any datagram sent to it goes unread.
SilentUdpPort::SilentUdpPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error("no UDP port on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
}

SilentUdpPort::~SilentUdpPort() { close(fd_); }

// On any failure the socket is closed before the throw, so the caller only ever owns a socket that
// is already listening.
int listenOnLoopback(int* port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0) close(s);
        throw std::runtime_error("loopback listener failed");
    }
    *port = ntohs(a.sin_port);
    return s;
}

}  // namespace testsupport
