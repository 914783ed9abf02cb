// Cookies set by a loopback server and sent back by the next requests, through the shared
// library.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corlink/constants.h"
#include "tests/corlink/exchange/cookiefixture.h"
#include "tests/corlink/exchange/corlink_fixture.h"

namespace corlinktest {
namespace {

using corlink::kMaxCookiesPerHost;
using corlink::kMaxCookieTextBytes;
using testsupport::readFile;

// Well-formed cookies: the file and the Cookie headers are byte for byte what the store has
// always made of them, whether the values come in one answer or in several; a cookie without a
// path has its URL's default path, in the file's order as in the headers.
TEST_F(CorlinkCookies, WellFormedCookiesKeepTheirBytes) {
    struct Set {
        int host;
        const char* path;
        Lines values;
    };
    struct Record {
        int host;
        const char* path;  // of the URL that set it
        const char* text;
    };
    struct Lookup {
        int host;
        const char* path;
        const char* cookie;
    };
    const struct {
        const char* name;
        std::vector<Set> sets;
        std::vector<Record> file;
        std::vector<Lookup> lookups;
    } cases[] = {
        {"two paths in one answer",
         {{0, "/set", {" a=1; path=/", " b=2; path=/sub"}}},
         {{0, "/set", " b=2; path=/sub"}, {0, "/set", " a=1; path=/"}},
         {{0, "/sub/x", "b=2, a=1"}, {0, "/other", "a=1"}}},
        {"a name set twice in one answer, in other capitals",
         {{0, "/s", {" sid=1; path=/", " SID=2; path=/"}}},
         {{0, "/s", " SID=2; path=/"}},
         {{0, "/", "SID=2"}}},
        {"attributes and values as sent",
         {{0,
           "/s",
           {" q=\"x y\"; Path=/; Secure; HttpOnly",
            " e=a=b; expires=Fri, 31 Dec 2999 23:59:59 GMT; path=/", " n; path=/", " p=1",
            "t=2;path=/t"}}},
         {{0, "/s", "t=2;path=/t"},
          {0, "/s", " p=1"},
          {0, "/s", " n; path=/"},
          {0, "/s", " e=a=b; expires=Fri, 31 Dec 2999 23:59:59 GMT; path=/"},
          {0, "/s", " q=\"x y\"; Path=/; Secure; HttpOnly"}},
         {{0, "/", "p=1, e=a=b, q=\"x y\""}, {0, "/t", "t=2, p=1, e=a=b, q=\"x y\""}}},
        {"two hosts, one answer after another",
         {{0, "/1", {" a=1; path=/"}},
          {1, "/2", {" z=1; path=/"}},
          {0, "/3", {" c=3"}},
          {0, "/4", {" d=4; path=/d", " a=5; path=/"}}},
         {{0, "/4", " d=4; path=/d"},
          {0, "/4", " a=5; path=/"},
          {0, "/3", " c=3"},
          {1, "/2", " z=1; path=/"}},
         {{0, "/d/x", "d=4, a=5, c=3"}, {0, "/", "a=5, c=3"}, {1, "/", "z=1"}}},
        {"a later answer replaces a value",
         {{0, "/1", {" a=1; path=/", " b=1; path=/"}}, {0, "/2", {" b=2; path=/"}}},
         {{0, "/2", " b=2; path=/"}, {0, "/1", " a=1; path=/"}},
         {{0, "/", "b=2, a=1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((cookies_ + "/COOKIE.DAT").c_str());
        for (const Set& s : c.sets) get(s.host, s.path, s.values);
        std::string want;
        for (const Record& r : c.file) want += cookieRecord(url(r.host, r.path), r.text);
        EXPECT_EQ(file(), want);
        for (const Lookup& l : c.lookups) EXPECT_EQ(get(l.host, l.path), l.cookie) << l.path;
    }
}

// One answer with values a server must not get back, and a deletion in the next answer: only
// the well-formed cookies travel.
TEST_F(CorlinkCookies, HostileValuesAreNotSentBack) {
    get(0, "/set",
        {" a=1; path=/", " b=x\x01y; path=/", " c=\xFF; path=/", " d=\x7F; path=/",
         " e=" + std::string(4096, 'v') + "; path=/", " f=2; path=/"});
    EXPECT_EQ(get(0, "/"), "f=2, a=1");
    get(0, "/del", {" a=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/"});
    EXPECT_EQ(get(0, "/"), "f=2");
    EXPECT_EQ(file(), cookieRecord(url(0, "/set"), " f=2; path=/"));
}

// A stored cookie whose expiry has come since (this second included) is not sent; one without
// an expiry, or with one that cannot be read, or yet to come, is.
TEST_F(CorlinkCookies, ExpiredCookiesAreNotSent) {
    const std::time_t now = std::time(nullptr);
    std::tm utc = {};
    gmtime_r(&now, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    const std::string setter = url(0, "/set");
    const std::string stored =
        cookieRecord(setter, " old=1; expires=Thu, 01 Jan 1970 00:00:01 GMT; path=/") +
        cookieRecord(setter, " now=1; expires=" + std::string(date) + "; path=/") +
        cookieRecord(setter, " later=1; expires=Fri, 31 Dec 2999 23:59:59 GMT; path=/") +
        cookieRecord(setter, " odd=1; expires=soon; path=/") +
        cookieRecord(setter, " session=1; path=/");
    ASSERT_TRUE(testsupport::writeFile(cookies_ + "/COOKIE.DAT", stored));
    EXPECT_EQ(get(0, "/"), "later=1, odd=1, session=1");
    EXPECT_EQ(file(), stored);  // a lookup leaves the file alone
}

// Max-Age and a missing path, through real answers: Max-Age=0 deletes, a positive Max-Age
// overrides a date in the past, a cookie without a path is sent below its URL's folder only.
TEST_F(CorlinkCookies, MaxAgeAndTheDefaultPath) {
    get(0, "/set", {" a=1; path=/", " b=1; path=/"});
    get(0, "/set",
        {" a=x; Max-Age=0; path=/",
         " b=2; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60; path=/", " d=1; Max-Age=60"});
    get(0, "/docs/page?x=/y", {" p=1"});
    const struct {
        const char* path;
        const char* cookie;
    } lookups[] = {{"/", "d=1, b=2"},
                   {"/docs", "p=1, d=1, b=2"},
                   {"/docs/more", "p=1, d=1, b=2"},
                   {"/doc", "d=1, b=2"}};
    for (const auto& l : lookups) EXPECT_EQ(get(0, l.path), l.cookie) << l.path;
}

// A flood of Set-Cookie lines of distinct names, answer after answer: each answer rewrites the
// file once, the host keeps its bound, the file and the next Cookie header stay within it (what
// the flood costs is counted in cookie_cost_test.cpp).
TEST_F(CorlinkCookies, FloodStaysBounded) {
    size_t next = 0;
    auto flood = [&](int answers) { CorlinkCookies::flood(answers, next); };
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Both ends of each rename, so that no two events in a row are alike and none are merged.
    ASSERT_GE(inotify_add_watch(watch, cookies_.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
    flood(5);
    int renames = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if ((e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "COOKIE.DAT")
                ++renames;
            p += sizeof *e + e->len;
        }
    }
    close(watch);
    EXPECT_EQ(renames, 5);

    flood(40);

    const size_t record = 8 + url(0, "/flood").size() + 1 + kMaxCookieTextBytes + 1;
    EXPECT_LE(file().size(), kMaxCookiesPerHost * record);
    const std::string cookie = get(0, "/after");
    EXPECT_EQ(static_cast<size_t>(std::count(cookie.begin(), cookie.end(), '=')),
              kMaxCookiesPerHost);
    EXPECT_LE(cookie.size(), kMaxCookiesPerHost * (kMaxCookieTextBytes + 2));
    EXPECT_EQ(cookie.rfind("c" + std::to_string(next - 1) + "=", 0), 0u);  // the newest first
}

}  // namespace
}  // namespace corlinktest
