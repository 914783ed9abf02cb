// The management-host stand-in (tools/mgmthost/mgmthost.py) run as a child process for one
// test: HTTP and HTTPS on a loopback address, the login pages, and a record of every request.
// Started by the constructor (it waits until the stand-in is ready), stopped by the destructor.
// Not shared between threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct MgmtHostOptions {
    // HTTPS on 7443 and HTTP on 7080 of a free random 127.x.y.z address, as the login needs;
    // otherwise ports chosen by the system on 127.0.0.1.
    bool fixedPorts = false;
    std::string user = "admin";
    std::string password = "secret";
    std::string serverVersion = "4.0";  // in "Server: DaltrixHTTPServer/<v>"
    int loginPageStatus = 200;
    bool loginPageNoCookie = false;
    bool loginNoCookie = false;  // login form answers success without the cookie
    int logoutStatus = 200;
    std::vector<std::string> extraArgs;
};

class MgmtHost {
public:
    // workDir: a folder of the test (scratch certificates and the request record go there).
    explicit MgmtHost(const std::string& workDir, const MgmtHostOptions& options = {});
    ~MgmtHost();
    MgmtHost(const MgmtHost&) = delete;
    MgmtHost& operator=(const MgmtHost&) = delete;

    const std::string& address() const { return address_; }
    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }
    int wrongNamePort() const { return wrongName_; }
    int unknownCaPort() const { return unknownCa_; }
    int tls11Port() const { return tls11_; }  // 0 when the stand-in could not offer it
    // A certificate named "<address>.example"; 0 on addresses other than 127.0.0.1.
    int prefixNamePort() const { return prefixName_; }
    // A certificate for the address that has expired.
    int expiredPort() const { return expired_; }
    // "<scheme>://<address>:<port><path>"
    std::string url(const std::string& scheme, int port, const std::string& path) const;
    std::string httpUrl(const std::string& path) const { return url("http", http_, path); }
    std::string httpsUrl(const std::string& path) const { return url("https", https_, path); }

    // Every request received so far, in order: request line, header lines, blank line, body.
    std::vector<std::string> requests() const;
    // Their record names, in the same order: "NNNN-<scheme>.req".
    std::vector<std::string> requestNames() const;

    // The folder with the test CA ("clientca.pem", "ca.pem") and the server certificates.
    static std::string certsDir();

private:
    pid_t pid_ = -1;
    std::string recordDir_;
    std::string address_;
    int http_ = 0, https_ = 0, wrongName_ = 0, unknownCa_ = 0, tls11_ = 0, prefixName_ = 0,
        expired_ = 0;
};

}  // namespace testsupport
