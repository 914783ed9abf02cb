// Shared set-up of the outbound client tests: libcorlink initialised once per process on a
// temporary cookie and cache folder, trusting the stand-in's test CA, with short time-outs; each
// test under its own temporary root with helpers to start the management-host stand-in on the
// management host's fixed ports of a fresh loopback address.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/mgmthost.h"
#include "tests/support/temproot.h"

namespace clienttest {

// Time-outs the library is given for these tests (milliseconds).
constexpr int kConnectTimeoutMs = 5000;
constexpr int kReceiveTimeoutMs = 2500;
// Its body bounds: the largest body, and the minimum rate of 1 KiB a second over this window.
constexpr int64_t kMaxBodyBytes = 8 << 20;
constexpr int kRateWindowMs = 1000;

// Other receive limit and rate window for a scope; the fixture's come back at its end.
class ScopedLimits {
public:
    ScopedLimits(int receiveMs, int rateWindowMs);
    ~ScopedLimits();
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;
};

// For a deadline pin's scope: the receive limit and the rate window as long as the pinned
// deadline, so that a loaded machine's pause between two steps of an answer ends the exchange
// only at its deadline.
class PinnedLimits : public ScopedLimits {
public:
    PinnedLimits();
};

// The libcorlink cache folder of this process.
std::string cacheDir();
// Files currently in the cache folder.
std::vector<std::string> cacheFiles();

// One recorded request split into its parts.
struct Request {
    std::string line;                  // "GET /x HTTP/1.0"
    std::vector<std::string> headers;  // "Name: value", in order
    std::string body;
    // The value of the first header of that name (case ignored), or "".
    std::string header(const std::string& name) const;
    std::string path() const;                          // request target without the query
    std::string query(const std::string& name) const;  // decoded query value
};
std::vector<Request> parseRequests(const std::vector<std::string>& raw);

class ClientTest : public ::testing::Test {
protected:
    // Starts the stand-in with these extra switches (fixed ports on a fresh address), its
    // repository routes open (--no-login) unless they say otherwise.
    testsupport::MgmtHost& startHost(const std::vector<std::string>& extraArgs = {},
                                     const std::string& user = "admin",
                                     const std::string& password = "secret");
    // Changes switches of the running stand-in ("server-kind=1&user=x"), makes it forget every
    // login it granted, and clears its request record (whatever certificate it shows).
    void configure(const std::string& query);
    std::string url(const std::string& path) const;  // https://<address>:7443<path>
    std::vector<Request> requests() const { return parseRequests(host_->requests()); }
    // Requests whose path is `path`.
    std::vector<Request> requestsTo(const std::string& path) const;
    // Copies a key file from the stand-in's certificate folder to the single-sign-on key place.
    void installSsoKey(const std::string& certName);
    std::string ssoKeyPath() const;

    testsupport::TempRoot root_;
    std::unique_ptr<testsupport::MgmtHost> host_;
};

}  // namespace clienttest
