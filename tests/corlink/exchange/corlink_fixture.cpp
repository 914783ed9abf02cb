/*
 * Helpers and the library fixture that the interface tests share. Test bodies are checked against
 * pattern, cache folders are listed with filesIn, and callback histories are compared after
 * compact. cookieRecord builds the cookie file's bytes by hand. Recorder is the user object of
 * each request: get and post hand it to the library with its static callback, which records each
 * state and returns the caller's answer. CorlinkTest brings the library up on fresh cookie and
 * cache folders for each test and takes it down again, and reinit repeats both steps with another
 * CA folder.
 */
#include "tests/corlink/exchange/corlink_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace corlinktest {

// Each byte is the low eight bits of its absolute position, so byte 256 wraps to 0. A body that
// stops early is still a prefix of pattern(0, n), and pattern(7, 3) holds the bytes 7, 8 and 9.
std::string pattern(size_t offset, size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) & 0xFF);
    return out;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    // The error_code overload turns a missing folder into an empty list instead of an exception.
    // The sort makes comparisons independent of directory order.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Only neighbouring repeats collapse: {1, 5, 5, 6, 5} becomes {1, 5, 6, 5}, so a state seen again
// later still shows.
std::vector<int> compact(const std::vector<int>& states) {
    std::vector<int> out;
    for (int s : states)
        if (out.empty() || out.back() != s) out.push_back(s);
    return out;
}

std::string cookieRecord(const std::string& url, const std::string& text) {
    // The length covers the URL, its NUL, the text and its NUL, and is written low byte first: a
    // 20-byte URL and a 5-byte text give 27, stored as 27, 0, 0, 0.
    const uint32_t length = static_cast<uint32_t>(url.size() + 1 + text.size() + 1);
    std::string out = "<ok>";
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    return out + url + std::string(1, '\0') + text + std::string(1, '\0');
}

int Recorder::callback(HTTPClientPacket* t) {
    // The user object is the Recorder pointer that get or post passed in, so that Recorder must
    // outlive the request.
    Recorder* r = reinterpret_cast<Recorder*>(ZAPHClientGetUserObject(t));
    int s = ZAPHClientState(t);
    r->states.push_back(s);
    // This is overwritten on every call, so it keeps the error of the last state reported.
    r->error = ZAPHClientError(t);
    if (s == ZCS_STATUS_RECEIVED) r->status = ZAPHClientStatus(t);
    if (s == ZCS_HEADER_RECEIVED) r->headers.push_back(ZAPHClientHeader(t));
    if (s == ZCS_CONNECTED && ZAPHClientCacheFileName(t)) r->cacheFile = ZAPHClientCacheFileName(t);
    if (s == ZCS_CACHE_RELEASE) r->body = testsupport::readFile(ZAPHClientCacheFileName(t));
    if (r->hook) r->hook(t);
    auto it = r->answers.find(s);
    // With no entry for the state the callback answers 1; an entry of 0 is how a test refuses or
    // stops a step.
    return it == r->answers.end() ? 1 : it->second;
}

void Recorder::get(HTTPClientPacket* handle, const std::string& url) {
    ZAPHClientGetUrl(handle, url.c_str(), callback, reinterpret_cast<ZAPHUserObject>(this));
}

void Recorder::post(HTTPClientPacket* handle, const std::string& url, const char* contentType,
                    const char* file, const std::string& body) {
    // The size is narrowed to int32_t. contentType and file go through as given, and the tests
    // pass null for either.
    ZAPHClientPostUrlEx(handle, url.c_str(), contentType, file, body.data(),
                        static_cast<int32_t>(body.size()), callback,
                        reinterpret_cast<ZAPHUserObject>(this));
}

bool Recorder::saw(int state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
}

// The folders must exist and the CA folder and timeouts must be set before CorlinkInit, which
// receives the two paths.
void CorlinkTest::SetUp() {
    cookies_ = dir_.sub("cookies");
    cache_ = dir_.sub("cache");
    mkdir(cookies_.c_str(), 0700);
    mkdir(cache_.c_str(), 0700);
    CorlinkSetCADirectory(testsupport::MgmtHost::certsDir().c_str());
    CorlinkSetTimeouts(10000, 10000);
    CorlinkInit(cookies_.c_str(), cache_.c_str());
    handle_ = CorlinkGetHandle();
    // A failed ASSERT here leaves SetUp only, so the test body can still run with a null handle.
    ASSERT_NE(handle_, nullptr);
}

// The handle is freed before the library is terminated.
void CorlinkTest::TearDown() {
    CorlinkFreeHandle(handle_);
    CorlinkTerm();
}

// This does the same teardown and start as TearDown and SetUp, but it does not set the timeouts
// again.
void CorlinkTest::reinit(const std::string& caDirectory) {
    CorlinkFreeHandle(handle_);
    CorlinkTerm();
    CorlinkSetCADirectory(caDirectory.c_str());
    CorlinkInit(cookies_.c_str(), cache_.c_str());
    handle_ = CorlinkGetHandle();
    ASSERT_NE(handle_, nullptr);
}

}  // namespace corlinktest
