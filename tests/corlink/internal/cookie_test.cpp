#include "corlink/cookie.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corlink/constants.h"
#include "corlink/newpool.h"
#include "corlink/packet.h"
#include "tests/support/tempdir.h"

namespace {

using corlink::kMaxCookiesPerHost;
using testsupport::readFile;
using testsupport::writeFile;

// A transaction record for url bound to a working set whose cookie directory is dir.
class Txn {
public:
    Txn(const std::string& dir, const std::string& url) : url_(url) {
        std::snprintf(ws_.cookieDirectory, sizeof ws_.cookieDirectory, "%s/", dir.c_str());
        std::memset(&t_, 0, sizeof t_);
        t_.tag = 180;
        t_.socket = -1;
        t_.workingSet = &ws_;
        t_.url = &url_[0];
    }
    ~Txn() { ReleasePoolBuffers(&t_.poolList); }
    HTTPClientPacket* get() { return &t_; }

private:
    std::string url_;
    ZAPHWorkingSet ws_;
    HTTPClientPacket t_;
};

void store(const std::string& dir, const std::string& url, const std::string& setCookie) {
    Txn t(dir, url);
    DtxZaphClientManageCookie(t.get(), setCookie.c_str());
}

// The "Cookie" header a request of url would carry, and how many such headers.
std::string lookup(const std::string& dir, const std::string& url, int* headers = nullptr) {
    Txn t(dir, url);
    DtxZaphClientManageCookie(t.get(), nullptr);
    int n = 0;
    std::string value;
    for (HTTPHeaderSymbol* h = t.get()->requestHeaders; h; h = h->next) {
        if (std::strcmp(h->name, "Cookie") == 0) {
            ++n;
            value = h->value;
        }
    }
    if (headers) *headers = n;
    return value;
}

std::string record(const std::string& url, const std::string& text) {
    return CookieRecord(url.c_str(), text.c_str());
}

TEST(CorlinkCookie, RecordBytesOnDisk) {
    testsupport::TempDir dir;
    store(dir.path(), "http://127.0.0.1:8080/a/b", " sid=abc; path=/");
    static const char expected[] =
        "\x3C\x6F\x6B\x3E"
        "\x2B\x00\x00\x00"
        "http://127.0.0.1:8080/a/b\0"
        " sid=abc; path=/\0";
    EXPECT_EQ(readFile(dir.sub("COOKIE.DAT")), std::string(expected, sizeof expected - 1));
    EXPECT_FALSE(std::ifstream(dir.sub("COOKIE.$U$")).good());
}

TEST(CorlinkCookie, ParseSplitsPairsAndAttributes) {
    const char* text = " a=1; Path=/x; secure; b = 2 ;DOMAIN=d; expiresX=3; c";
    CookieElement e[50];
    int n = 0;
    EXPECT_EQ(ParseCookie(text, e, 50, &n), 0);
    ASSERT_EQ(n, 7);
    const struct {
        int kind, pair;
        const char* name;
        const char* value;
    } want[] = {
        {CA_PAIR, 1, "a", "1"},    {CA_PATH, 1, "Path", "/x"},    {CA_SECURE, 1, "secure", nullptr},
        {CA_PAIR, 2, "b ", "2 "},  {CA_DOMAIN, 2, "DOMAIN", "d"}, {CA_PAIR, 3, "expiresX", "3"},
        {CA_PAIR, 4, "c", nullptr}};
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].kind, want[i].kind);
        EXPECT_EQ(e[i].pairNumber, want[i].pair);
        EXPECT_EQ(std::string(e[i].name, e[i].nameLength), want[i].name);
        if (want[i].value)
            EXPECT_EQ(std::string(e[i].value, e[i].valueLength), want[i].value);
        else
            EXPECT_EQ(e[i].value, nullptr);
    }
    EXPECT_EQ(FindCookieAttribute(e, n, 1, CA_PATH), &e[1]);
    EXPECT_EQ(FindCookieAttribute(e, n, 2, CA_PATH), nullptr);
    EXPECT_EQ(ParseCookie(text, e, 3, &n), 1);
    EXPECT_EQ(n, 3);
}

TEST(CorlinkCookie, LookupByHostPathAndScheme) {
    testsupport::TempDir dir;
    const std::string d = dir.path();
    store(d, "http://h:1/x", " a=1; path=/");
    store(d, "http://h:1/x", " b=2; path=/a");  // before a: its path starts the new path
    store(d, "http://h:1/c/x", " c=3");         // no path: its URL's default path, /c
    store(d, "http://h:1/x", " d; path=/");     // no "=": never sent
    store(d, "http://h:2/x", " e=5; path=/");   // another port is another host
    store(d, "https://h:1/x", " f=6; path=/");  // set over TLS
    const struct {
        const char* url;
        const char* cookie;
    } cases[] = {
        {"http://h:1/", "a=1"},         {"http://h:1/a", "b=2, a=1"},
        {"http://h:1/c", "c=3, a=1"},   {"http://h:1/c/y", "c=3, a=1"},
        {"http://h:1/A/x", "b=2, a=1"}, {"http://h:1/abc?q=1", "b=2, a=1"},
        {"http://h:1/b", "a=1"},        {"HTTP://H:1/", "a=1"},
        {"http://h:2/", "e=5"},         {"https://h:1/a", "b=2, f=6, a=1"},
        {"https://h:3/", ""},           {"ftp://h:1/", ""},
    };
    for (const auto& c : cases) {
        int headers = 0;
        EXPECT_EQ(lookup(d, c.url, &headers), c.cookie) << c.url;
        EXPECT_EQ(headers, *c.cookie ? 1 : 0) << c.url;
    }
}

TEST(CorlinkCookie, UpdatePlacesTheNewRecordByTheRules) {
    testsupport::TempDir dir;
    const std::string d = dir.path();
    const std::string h1 = "http://h:1/", h2 = "http://h:2/";
    store(d, h1, " a=1; path=/a");
    store(d, h2, " e=5; path=/");
    store(d, h1, " c=3; path=/c");            // after the run of h:1, before h:2
    store(d, h2, " g=7; path=/");             // before e: e's path starts the new path
    store(d, "http://k:1/", " k=1; path=/");  // a host with no records: appended
    store(d, h1, " A=9; path=/");             // same name in other capitals: replaced in place
    std::string want = record(h1, " A=9; path=/") + record(h1, " c=3; path=/c") +
                       record(h2, " g=7; path=/") + record(h2, " e=5; path=/") +
                       record("http://k:1/", " k=1; path=/");
    EXPECT_EQ(readFile(d + "/COOKIE.DAT"), want);
}

TEST(CorlinkCookie, DamagedRecordEndsTheFile) {
    testsupport::TempDir dir;
    const std::string d = dir.path();
    std::string zeroLength("\x3C\x6F\x6B\x3E\0\0\0\0", 8);
    writeFile(d + "/COOKIE.DAT", record("http://h:1/", " a=1; path=/") + zeroLength +
                                     record("http://h:1/", " b=2; path=/"));
    EXPECT_EQ(lookup(d, "http://h:1/"), "a=1");
    store(d, "http://h:9/", " z=1; path=/");
    EXPECT_EQ(readFile(d + "/COOKIE.DAT"),
              record("http://h:1/", " a=1; path=/") + record("http://h:9/", " z=1; path=/"));
}

TEST(CorlinkCookie, FileIsReplacedByRenameAndKeptWhenTheUpdateCannotBeWritten) {
    testsupport::TempDir dir;
    const std::string d = dir.path();
    store(d, "http://h:1/", " a=1; path=/");
    struct stat before, after;
    ASSERT_EQ(stat((d + "/COOKIE.DAT").c_str(), &before), 0);
    std::ifstream old(d + "/COOKIE.DAT", std::ios::binary);
    store(d, "http://h:1/", " b=2; path=/");
    ASSERT_EQ(stat((d + "/COOKIE.DAT").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name, the old was not cut
    std::string oldContent((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    EXPECT_EQ(oldContent, record("http://h:1/", " a=1; path=/"));

    std::string saved = readFile(d + "/COOKIE.DAT");
    ASSERT_EQ(mkdir((d + "/COOKIE.$U$").c_str(), 0700), 0);  // the temporary cannot be opened
    store(d, "http://h:1/", " c=3; path=/");
    EXPECT_EQ(readFile(d + "/COOKIE.DAT"), saved);
}

TEST(CorlinkCookie, NoFileMeansNoCookies) {
    testsupport::TempDir dir;
    EXPECT_EQ(lookup(dir.path(), "http://h:1/"), "");
    EXPECT_FALSE(std::ifstream(dir.sub("COOKIE.DAT")).good());
    // An empty file is no cookies either, and an update of it writes what one of no file does.
    writeFile(dir.sub("COOKIE.DAT"), "");
    EXPECT_EQ(lookup(dir.path(), "http://h:1/"), "");
    store(dir.path(), "http://h:1/", " a=1; path=/");
    EXPECT_EQ(readFile(dir.sub("COOKIE.DAT")), record("http://h:1/", " a=1; path=/"));
}

// Two processes that store at once where no file is yet: neither update is lost, whichever
// runs first.
TEST(CorlinkCookie, ProcessesCreatingTheFileTogetherKeepBothCookies) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        testsupport::TempDir dir;
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = fork();
            if (children[i] == 0) {
                ::close(go[1]);
                char c;
                (void)!::read(go[0], &c, 1);  // both start when the parent closes the pipe
                store(dir.path(), "http://h:1/", " c" + std::to_string(i) + "=1; path=/");
                _exit(0);
            }
        }
        ::close(go[0]);
        ::close(go[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const std::string cookie = lookup(dir.path(), "http://h:1/");
        EXPECT_TRUE(cookie == "c0=1, c1=1" || cookie == "c1=1, c0=1") << cookie;
        EXPECT_FALSE(std::ifstream(dir.sub("COOKIE.$U$")).good());
    }
}

TEST(CorlinkCookie, DatesInTheFormsServersWrite) {
    constexpr int64_t k2021 = 1623233894;  // Wed, 09 Jun 2021 10:18:14 GMT
    const struct {
        const char* text;
        int64_t seconds;  // -1: no date
    } cases[] = {
        {"Wed, 09 Jun 2021 10:18:14 GMT", k2021},
        {"Wednesday, 09-Jun-21 10:18:14 GMT", k2021},
        {"Wed Jun  9 10:18:14 2021", k2021},
        {"9 JUNE 2021 10:18:14", k2021},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", 784111777},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Mon, 29 Feb 2100 00:00:00 GMT", 4107542400},  // rolls over into March
        {"", -1},
        {"tomorrow", -1},
        {"Wed, 09 Jun 2021", -1},               // no time
        {"Wed, 09 Xyz 2021 10:18:14 GMT", -1},  // no month
        {"Wed, 32 Jun 2021 10:18:14 GMT", -1},
        {"Wed, 09 Jun 2021 24:00:00 GMT", -1},
        {"Wed, 09 Jun 1600 10:18:14 GMT", -1},
        {"Wed, 09 Jun 20211 10:18:14 GMT", -1},
        {"Wed, 09 Jun 2021 100:18:14 GMT", -1},
    };
    for (const auto& c : cases) {
        int64_t seconds = -1;
        EXPECT_EQ(ParseCookieDate(c.text, std::strlen(c.text), &seconds), c.seconds >= 0) << c.text;
        if (c.seconds >= 0) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

// A server deletes its cookie with a date in the past; other dates, and unreadable ones, store.
TEST(CorlinkCookie, PastExpiryDeletesTheStoredCookie) {
    testsupport::TempDir dir;
    const std::string d = dir.path(), h = "http://h:1/", k = "http://k:1/";
    const char* past = "; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/";
    store(d, h, " a=1; path=/");
    store(d, h, " b=2; path=/");
    store(d, k, " a=1; path=/");
    store(d, h, std::string(" A=gone") + past);   // another capitalisation, same name
    store(d, h, std::string(" c=never") + past);  // nothing stored under that name
    EXPECT_EQ(lookup(d, h), "b=2");
    EXPECT_EQ(lookup(d, k), "a=1");  // another host keeps its own
    EXPECT_EQ(readFile(d + "/COOKIE.DAT"), record(h, " b=2; path=/") + record(k, " a=1; path=/"));

    store(d, h, " d=4; expires=Fri, 31 Dec 9999 23:59:59 GMT; path=/");
    store(d, h, " e=5; expires=soon; path=/");
    EXPECT_EQ(lookup(d, h), "e=5, d=4, b=2");
}

// A value refused leaves the file as it was, byte for byte and not rewritten.
TEST(CorlinkCookie, ValuesThatMayNotGoBackAreRefused) {
    testsupport::TempDir dir;
    const std::string d = dir.path(), h = "http://h:1/";
    const std::string pad = std::string(4096 - std::strlen(" big=; path=/"), 'v');
    const struct {
        std::string value;
        bool stored;
    } cases[] = {
        {" a=x\x01y; path=/", false},
        {" a=x\x7Fy; path=/", false},
        {" a=x\xFFy; path=/", false},
        {" a=\xC3\xA9; path=/", false},
        {" a=x\ty; path=/", false},
        {" a\x1F=x; path=/", false},
        {" a=x\x1B[2J", false},
        {" big=" + pad + "x; path=/", false},  // 4,097 bytes
        {" big=" + pad + "; path=/", true},    // 4,096 bytes
        {" a=\"x y\",z\\; path=/", true},
        {" q=1; path=/\x01", true},  // attributes are never sent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        ::unlink((d + "/COOKIE.DAT").c_str());
        store(d, h, " a=ok; path=/");
        struct stat before, after;
        ASSERT_EQ(stat((d + "/COOKIE.DAT").c_str(), &before), 0);
        store(d, h, c.value);
        ASSERT_EQ(stat((d + "/COOKIE.DAT").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino != before.st_ino, c.stored);
        if (!c.stored) {
            EXPECT_EQ(lookup(d, h), "a=ok");
        }
    }
}

// A host keeps its bound of cookies: the one stored longest ago goes, the new one stays; a
// name set again replaces its cookie wherever the new one is placed.
TEST(CorlinkCookie, HostKeepsItsBoundOfCookies) {
    testsupport::TempDir dir;
    const std::string d = dir.path(), h = "http://h:1/", k = "http://k:1/";
    auto text = [](size_t i, const std::string& v) {
        return " c" + std::to_string(i) + "=" + v + "; path=/";
    };
    store(d, k, " other=1; path=/");
    for (size_t i = 0; i <= kMaxCookiesPerHost; ++i) store(d, h, text(i, std::to_string(i)));
    // Each is placed before the cookies whose path covers its own: newest first, c0 gone.
    std::string want = record(k, " other=1; path=/"), header;
    for (size_t i = kMaxCookiesPerHost; i >= 1; --i) {
        want += record(h, text(i, std::to_string(i)));
        header +=
            (i == kMaxCookiesPerHost ? "c" : ", c") + std::to_string(i) + "=" + std::to_string(i);
    }
    EXPECT_EQ(readFile(d + "/COOKIE.DAT"), want);
    EXPECT_EQ(lookup(d, k), "other=1");

    store(d, h, text(1, "new"));  // placed first; the old c1 is not kept behind it
    EXPECT_EQ(lookup(d, h), "c1=new, " + header.substr(0, header.size() - std::strlen(", c1=1")));
}

// A file written before the bounds: a request carries only what the store would keep, and the
// host's next update leaves only that in the file.
TEST(CorlinkCookie, OversizedFileIsReadWithinTheBounds) {
    testsupport::TempDir dir;
    const std::string d = dir.path(), h = "http://h:1/";
    std::string old =
        record(h, " big=" + std::string(5000, 'v') + "; path=/") + record(h, " bad=\xFF; path=/");
    std::string header;
    for (size_t i = 0; i < 2 * kMaxCookiesPerHost; ++i) {
        old += record(h, " c" + std::to_string(i) + "=1; path=/");
        if (i < kMaxCookiesPerHost) header += (i ? ", c" : "c") + std::to_string(i) + "=1";
    }
    writeFile(d + "/COOKIE.DAT", old);
    EXPECT_EQ(lookup(d, h), header);
    store(d, h, " c0=2; path=/");
    EXPECT_EQ(lookup(d, h), "c0=2" + header.substr(std::strlen("c0=1")));
    EXPECT_LT(readFile(d + "/COOKIE.DAT").size(), kMaxCookiesPerHost * 64);
}

// A cookie without a path attribute has the default path of the URL that set it.
TEST(CorlinkCookie, DefaultPathOfTheSettingUrl) {
    const struct {
        const char* url;
        const char* path;
    } cases[] = {
        {"http://h:1/a/b/page", "/a/b"},
        {"http://h:1/a/", "/a"},
        {"http://h:1/page", "/"},
        {"http://h:1/", "/"},
        {"http://h:1", "/"},
        {"https://h:1/a/b?x=/y/z", "/a"},
        {"http://h:1/?q=/a/b", "/"},
        {"ftp://h:1/a/b", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(DefaultCookiePath(c.url), c.path) << c.url;

    testsupport::TempDir dir;
    store(dir.path(), "http://h:1/shop/cart?item=1", " sid=1");
    EXPECT_EQ(lookup(dir.path(), "http://h:1/shop/pay"), "sid=1");
    EXPECT_EQ(lookup(dir.path(), "http://h:1/shop"), "sid=1");
    EXPECT_EQ(lookup(dir.path(), "http://h:1/"), "");
    EXPECT_EQ(lookup(dir.path(), "http://h:1/other"), "");
    // The record keeps the text as received: older builds read it as before.
    EXPECT_EQ(readFile(dir.sub("COOKIE.DAT")), record("http://h:1/shop/cart?item=1", " sid=1"));
}

// Max-Age as RFC 6265 reads it (its last readable one, over Expires, 0 or less a date in the
// past) becomes the first pair's "expires" date, the one field every build reads; a value
// without a readable Max-Age is stored as received.
TEST(CorlinkCookie, MaxAgeIsStoredAsTheExpiry) {
    constexpr int64_t kNow = 1623233894;  // Wed, 09 Jun 2021 10:18:14 GMT
    const struct {
        const char* value;
        const char* stored;
    } cases[] = {
        {" a=1; Max-Age=3600; path=/", " a=1; expires=Wed, 09 Jun 2021 11:18:14 GMT; path=/"},
        {" a=1; path=/; max-age=86400", " a=1; expires=Thu, 10 Jun 2021 10:18:14 GMT; path=/"},
        {" a=1; expires=Thu, 01 Jan 1970 00:00:00 GMT; MAX-AGE=60",
         " a=1; expires=Wed, 09 Jun 2021 10:19:14 GMT; expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {" a=1; Max-Age=0; path=/", " a=1; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/"},
        {" a=1; Max-Age=-5", " a=1; expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {" a=1; Max-Age=10; Max-Age=20", " a=1; expires=Wed, 09 Jun 2021 10:18:34 GMT"},
        {" a=1; Max-Age=20; Max-Age=x", " a=1; expires=Wed, 09 Jun 2021 10:18:34 GMT"},
        {" a=1; Max-Age=99999999999999999999", " a=1; expires=Fri, 31 Dec 9999 23:59:59 GMT"},
        {" n; Max-Age=1", " n; expires=Wed, 09 Jun 2021 10:18:15 GMT"},
        {" a=1; Max-Age=1 ", " a=1; expires=Wed, 09 Jun 2021 10:18:15 GMT"},
        // Unreadable: ignored, the value kept as received.
        {" a=1; Max-Age=+5; path=/", " a=1; Max-Age=+5; path=/"},
        {" a=1; Max-Age=5s", " a=1; Max-Age=5s"},
        {" a=1; Max-Age=", " a=1; Max-Age="},
        {" a=1; Max-Age", " a=1; Max-Age"},
        {" a=1; Max-Age=-", " a=1; Max-Age=-"},
        {" a=1; path=/", " a=1; path=/"},
    };
    for (const auto& c : cases) EXPECT_EQ(CookieTextToStore(c.value, kNow), c.stored) << c.value;

    // Max-Age is an attribute of the pair before it: the path after it is that pair's.
    CookieElement e[50];
    int n = 0;
    ParseCookie(" a=1; Max-Age=5; path=/p", e, 50, &n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(e[1].kind, CA_MAX_AGE);
    EXPECT_EQ(FindCookieAttribute(e, n, 1, CA_PATH), &e[2]);
}

// Max-Age decides whether a stored cookie is sent: 0 or less deletes it, a positive value
// overrides a date in the past.
TEST(CorlinkCookie, MaxAgeDecidesWhatIsSent) {
    testsupport::TempDir dir;
    const std::string d = dir.path(), h = "http://h:1/";
    store(d, h, " a=1; path=/");
    store(d, h, " b=1; path=/");
    store(d, h, " c=1; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=3600; path=/");
    store(d, h, " a=gone; expires=Fri, 31 Dec 9999 23:59:59 GMT; Max-Age=0; path=/");
    store(d, h, " b=gone; Max-Age=-1; path=/");
    EXPECT_EQ(lookup(d, h), "c=1");
}

}  // namespace
