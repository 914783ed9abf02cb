// A fresh temporary folder for one test, removed with everything in it when the
// object goes. Not shared between threads.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    explicit TempDir(const char* tag = "kta");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string sub(const std::string& rel) const;

private:
    std::string path_;
};

// Reads a whole file; "" when it cannot be read.
std::string readFile(const std::string& path);
// A file's modification time in nanoseconds; -1 when it cannot be read.
long modifiedNs(const std::string& path);
// Writes a whole file (creating parent folders); false on failure.
bool writeFile(const std::string& path, const std::string& data);
// The source tree and build tree (from the test environment, else compiled-in).
std::string sourceDir();
std::string binaryDir();
// A port on 127.0.0.1 that was free a moment ago, for SOCK_STREAM or SOCK_DGRAM; 0 when none.
int freeLoopbackPort(int socketType);
// A TCP socket listening on 127.0.0.1 at a port of the system's choice (in *port); throws
// std::runtime_error when none can be had. The caller closes it.
int listenOnLoopback(int* port);

// A UDP port on 127.0.0.1 held bound and never read while the object lives: whatever is sent
// there goes unanswered, and no other program (an SNMP agent of the machine or of another test)
// can take it meanwhile. Throws std::runtime_error when none can be had. Not copyable.
class SilentUdpPort {
public:
    SilentUdpPort();
    ~SilentUdpPort();
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
