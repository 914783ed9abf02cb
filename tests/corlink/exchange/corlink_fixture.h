// Shared set-up of the interface tests: the library initialised on a temporary cookie and
// cache folder, trusting the stand-in's test CA, and a recording progress callback.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corlink/corlink.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace corlinktest {

// The body of the stand-in's /bytes route.
std::string pattern(size_t offset, size_t size);
// Files in a folder.
std::vector<std::string> filesIn(const std::string& dir);
// states with runs of one state (headers, body chunks) shown once.
std::vector<int> compact(const std::vector<int>& states);
// One record of the cookie file: the URL that set it and the Set-Cookie value as received.
std::string cookieRecord(const std::string& url, const std::string& text);

// The user object of a request: it records what the callback saw and answers as told.
struct Recorder {
    std::vector<int> states;
    int status = 0;
    int error = 0;
    std::vector<std::string> headers;
    std::string cacheFile;
    std::string body;            // the cache file's content at state 14
    std::map<int, int> answers;  // state -> answer; 1 otherwise
    std::function<void(HTTPClientPacket*)> hook;

    static int callback(HTTPClientPacket* t);
    void get(HTTPClientPacket* handle, const std::string& url);
    void post(HTTPClientPacket* handle, const std::string& url, const char* contentType,
              const char* file, const std::string& body);
    bool saw(int state) const;
};

class CorlinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Re-initialises the library, first setting the CA directory.
    void reinit(const std::string& caDirectory);

    testsupport::TempDir dir_{"corlink"};
    std::string cookies_, cache_;
    HTTPClientPacket* handle_ = nullptr;
};

}  // namespace corlinktest
