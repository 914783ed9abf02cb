// Two loopback hosts whose answers set the cookies a test queues for them, and the Cookie
// header each request carried, for the cookie store's tests and its cost tests. Each server
// answers on a thread of its own; the fixture is used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/corlink/exchange/corlink_fixture.h"
#include "tests/support/answerserver.h"

namespace corlinktest {

using Lines = std::vector<std::string>;

// The Cookie header of a recorded request ("" without one), and how many it had.
inline std::string cookieHeader(const std::string& request, int* count = nullptr) {
    std::string value;
    int n = 0;
    const std::string name = "\r\nCookie: ";
    for (size_t at = request.find(name); at != std::string::npos; at = request.find(name, at + 2)) {
        size_t from = at + name.size();
        value = request.substr(from, request.find("\r\n", from) - from);
        ++n;
    }
    if (count) *count = n;
    return value;
}

// Two loopback hosts whose answers carry the Set-Cookie lines the test queues for them.
class CorlinkCookies : public CorlinkTest {
protected:
    struct Host {
        std::mutex mutex;
        Lines next;  // the Set-Cookie values of the next answer
        std::unique_ptr<testsupport::AnswerServer> server;
    };

    void SetUp() override {
        CorlinkTest::SetUp();
        for (Host& h : hosts_) {
            h.server = std::make_unique<testsupport::AnswerServer>([&h](const std::string&) {
                std::string out = "HTTP/1.0 200 OK\r\n";
                std::lock_guard<std::mutex> lock(h.mutex);
                for (const std::string& v : h.next) out += "Set-Cookie:" + v + "\r\n";
                h.next.clear();
                return out + "Content-Length: 2\r\n\r\nok";
            });
        }
    }

    std::string url(int host, const std::string& path) { return hosts_[host].server->url(path); }

    // GETs path from host, whose answer sets the values given; the Cookie header it carried.
    std::string get(int host, const std::string& path, const Lines& setCookies = {}) {
        {
            std::lock_guard<std::mutex> lock(hosts_[host].mutex);
            hosts_[host].next = setCookies;
        }
        Recorder r;
        r.get(handle_, url(host, path));
        EXPECT_EQ(r.status, 200) << path;
        int count = 0;
        std::string cookie = cookieHeader(hosts_[host].server->lastRequest(), &count);
        EXPECT_LE(count, 1);
        return cookie;
    }

    std::string file() { return testsupport::readFile(cookies_ + "/COOKIE.DAT"); }

    // A flood: `answers` answers from host 0, each setting kFloodLines cookies of the largest
    // size, every name new (numbered from `next` on).
    static constexpr size_t kFloodLines = 10;
    void flood(int answers, size_t& next) {
        for (int a = 0; a < answers; ++a) {
            Lines values;
            for (size_t i = 0; i < kFloodLines; ++i) {
                std::string v = " c" + std::to_string(next++) + "=";
                values.push_back(v + std::string(corlink::kMaxCookieTextBytes - v.size() - 8, 'v') +
                                 "; path=/");
            }
            get(0, "/flood", values);
        }
    }

    Host hosts_[2];
};

}  // namespace corlinktest
