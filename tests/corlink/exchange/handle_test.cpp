// Set-up, handles and concurrent use of the library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/corlink/exchange/corlink_fixture.h"

namespace corlinktest {
namespace {

using testsupport::MgmtHost;

TEST(CorlinkHandle, NoHandleBeforeInitAndBadHandlesAreIgnored) {
    EXPECT_EQ(CorlinkGetHandle(), nullptr);
    CorlinkFreeHandle(nullptr);
    alignas(8) unsigned char fake[512];
    std::memset(fake, 0, sizeof fake);
    fake[0] = 181;  // not the handle tag
    CorlinkFreeHandle(reinterpret_cast<HTTPClientPacket*>(fake));
    ZAPHClientGetUrl(reinterpret_cast<HTTPClientPacket*>(fake), "http://127.0.0.1:1/",
                     Recorder::callback, 0);
    EXPECT_EQ(ZAPHRemoteObelLogout(reinterpret_cast<HTTPClientPacket*>(fake), "h"), 7);
}

class CorlinkHandles : public CorlinkTest {
protected:
    MgmtHost host_{dir_.path()};
};

TEST_F(CorlinkHandles, DirectoriesOfTheFirstInitStay) {
    testsupport::TempDir other;
    CorlinkInit(other.path().c_str(), other.path().c_str());  // ignored
    Recorder r;
    r.answers[ZCS_CACHE_RELEASE] = 0;
    r.get(handle_, host_.httpUrl("/setcookie?c=k%3Dv%3B%20path%3D%2F"));
    // The cache directory was given without a slash; one is added, and the name follows it.
    EXPECT_EQ(r.cacheFile.rfind(cache_ + "//", 0), 0u) << r.cacheFile;
    EXPECT_EQ(r.cacheFile.size(), cache_.size() + 2 + 8 + 4);
    EXPECT_EQ(r.cacheFile.substr(r.cacheFile.size() - 4), ".tmp");
    EXPECT_FALSE(testsupport::readFile(cookies_ + "/COOKIE.DAT").empty());
    EXPECT_TRUE(filesIn(other.path()).empty());
}

TEST_F(CorlinkHandles, HandlesOnManyThreadsAtOnce) {
    constexpr int kThreads = 6, kRequests = 4;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            HTTPClientPacket* h = CorlinkGetHandle();
            for (int j = 0; j < kRequests; ++j) {
                Recorder r;
                size_t size = 20000 + 1000 * i + j;
                r.get(h, host_.httpsUrl("/bytes?size=" + std::to_string(size)));
                if (r.status == 200 && r.body == pattern(0, size)) ++good;
            }
            Recorder c;
            c.get(h, host_.httpUrl("/setcookie?c=t" + std::to_string(i) + "%3D1%3B%20path%3D%2F"));
            CorlinkFreeHandle(h);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kRequests);
    // Every thread's cookie survived the others' updates.
    std::string file = testsupport::readFile(cookies_ + "/COOKIE.DAT");
    for (int i = 0; i < kThreads; ++i)
        EXPECT_NE(file.find(" t" + std::to_string(i) + "=1; path=/"), std::string::npos) << i;
    EXPECT_TRUE(filesIn(cache_).empty());
}

TEST_F(CorlinkHandles, ReinitialisingKeepsTheTlsContextOfARunningRequest) {
    // The request holds its own reference to the context it started with; replacing the
    // library's context (which frees the old one) while its body is still arriving must not
    // pull the connection's context away.
    HTTPClientPacket* h = CorlinkGetHandle();
    std::atomic<bool> inBody{false};
    Recorder r;
    r.hook = [&](HTTPClientPacket* t) {
        if (ZAPHClientState(t) == ZCS_BODY_DATA) inBody = true;
    };
    std::thread worker(
        [&] { r.get(h, host_.httpsUrl("/bytes?size=60000&chunk=5000&delay_ms=50")); });
    while (!inBody) std::this_thread::yield();
    CorlinkFreeHandle(handle_);
    CorlinkTerm();
    CorlinkInit(cookies_.c_str(), cache_.c_str());
    handle_ = CorlinkGetHandle();
    worker.join();
    CorlinkFreeHandle(h);
    EXPECT_TRUE(r.body == pattern(0, 60000)) << r.body.size();
    Recorder after;
    after.get(handle_, host_.httpsUrl("/echo"));
    EXPECT_EQ(after.status, 200);
}

}  // namespace
}  // namespace corlinktest
