// The per-request object over the emulated control block, and url-encoded pairs.
#include "agent/core/ecb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "agent/core/httprequest.h"
#include "tests/agent/core/agentfixture.h"

namespace {

using agenttest::document;
using Vars = std::vector<std::pair<std::string, std::string>>;

class EcbTest : public agenttest::RootTest {
protected:
    // Keeps the request in request_ so that the control block behind the returned reference stays
    // alive while the test builds a CEcb on it.
    CgiObel::HttpRequest& make(const Vars& vars, const std::vector<std::string>& data = {}) {
        request_ = CgiObel::HttpRequest::Create(document(vars, data));
        return *request_.get();
    }
    smartPtr<CgiObel::HttpRequest, 0> request_;
};

TEST_F(EcbTest, LegacyUriIsTakenFromTheQueryOrTheForm) {
    // Both %2F and %2f decode to "/", and %2E decodes to ".". The legacyuri pair is taken out of
    // queryData, which leaves "a=1&b=2".
    CEcb q(&make({{"QUERY_STRING", "a=1&legacyuri=%2FKtAgent%2fPage%2Ehtml&b=2"}}).controlBlock());
    EXPECT_EQ(q.legacyUri, "/KtAgent/Page.html");
    EXPECT_EQ(q.queryData.ToString(), "a=1&b=2");

    const Vars form = {{"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", "Application/X-WWW-Form-Urlencoded"},
                       {"QUERY_STRING", "legacyuri=/from/query&q=1"}};
    // The content type matches in any letter case. The form's legacyuri wins over the query's, and
    // each set loses its own legacyuri pair.
    CEcb f(&make(form, {"x=1&legacyuri=/from/form"}).controlBlock());
    EXPECT_EQ(f.legacyUri, "/from/form");
    EXPECT_EQ(f.formData.ToString(), "x=1");
    EXPECT_EQ(f.queryData.ToString(), "q=1");

    // A content type with parameters is not a form.
    Vars withCharset = form;
    withCharset[1].second = "application/x-www-form-urlencoded; charset=UTF-8";
    CEcb c(&make(withCharset, {"x=1"}).controlBlock());
    EXPECT_EQ(c.formData.ToString(), "");
    // With no form read, the legacyuri falls back to the one in the query string.
    EXPECT_EQ(c.legacyUri, "/from/query");

    // A GET body is not a form either.
    CEcb g(&make({{"REQUEST_METHOD", "GET"}, {"CONTENT_TYPE", form[1].second}}, {"x=1"})
                .controlBlock());
    EXPECT_EQ(g.formData.ToString(), "");
}

TEST_F(EcbTest, HeadersBaseUrlLanguageAndProtocol) {
    struct Case {
        Vars vars;
        std::string baseUrl, shortLang, fullLang;
        bool https;
    };
    // In these cases baseUrl is always https on port 7443: the host's own port (8080) is replaced
    // and a bare host gets ":7443". Without HTTP_HOST it stays empty. isHttps holds only for a
    // SERVER_PROTOCOL of "https", not "HTTP/1.1". Without Accept-Language the languages are "en"
    // and "en-us"; with it, the short form is the first tag and the full form is the whole header.
    const Case cases[] = {
        {{{"HTTP_HOST", "mgmt.example:7443"}}, "https://mgmt.example:7443", "en", "en-us", false},
        {{{"HTTP_HOST", "mgmt.example:8080"}, {"SERVER_PROTOCOL", "https"}},
         "https://mgmt.example:7443",
         "en",
         "en-us",
         true},
        {{{"HTTP_HOST", "mgmt.example"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
         "https://mgmt.example:7443",
         "en",
         "en-us",
         false},
        {{{"HTTP_ACCEPT_LANGUAGE", "ja,en-us;q=0.5"}}, "", "ja", "ja,en-us;q=0.5", false},
    };
    for (const Case& c : cases) {
        CEcb ecb(&make(c.vars).controlBlock());
        EXPECT_EQ(ecb.baseUrl, c.baseUrl);
        EXPECT_EQ(ecb.GetLanguage(false), c.shortLang);
        EXPECT_EQ(ecb.GetLanguage(true), c.fullLang);
        EXPECT_EQ(ecb.isHttps, c.https);
    }
    CEcb ecb(&make({{"HTTP_X_SPACED", "   padded value "}}).controlBlock());
    // Leading spaces are trimmed and trailing ones kept.
    EXPECT_EQ(ecb.requestHeaders.Get("HTTP_X_SPACED"), "padded value ");
    EXPECT_EQ(ecb.requestHeaders.Get("http_x_spaced"), "");  // names keep their case
}

TEST_F(EcbTest, NoParametersWithoutAControlBlock) {
    // Value-initialised, so cbSize is 0. CEcb then reads no parameters even though lpszQueryString
    // is set.
    _EXTENSION_CONTROL_BLOCK empty{};
    empty.lpszQueryString = "a=1";
    CEcb ecb(&empty);
    EXPECT_EQ(ecb.queryData.ToString(), "");
    EXPECT_EQ(ecb.baseUrl, "");
}

TEST_F(EcbTest, SendResponseSendsTheHeaderOnce) {
    CgiObel::HttpRequest& r = make({});
    CEcb ecb(&r.controlBlock());
    // Content-length 4 is the size of "<a/>".
    ASSERT_TRUE(ecb.SendResponse("text/xml", "<a/>", 0, true));
    EXPECT_EQ(r.GetResponseHeaderText(),
              "Status: 200 OK\r\nContent-length: 4\r\nContent-type: text/xml\r\n"
              "Expires: Tue, 01 Aug 2000 12:00:00 GMT\r\n\r\n");
    EXPECT_EQ(ecb.dwHttpStatusCode, 200u);
    ecb.dwHttpStatusCode = 500;
    // The header has already gone out, so the later 500 never reaches the status line. The length
    // 6 cuts "second body" down to "second".
    ASSERT_TRUE(ecb.SendResponse("text/html", "second body", 6, true));
    EXPECT_EQ(r.GetResponseHeaderText().substr(0, 16), "Status: 200 OK\r\n");
    EXPECT_EQ(r.GetResponseBody(), "second");
    // A second header is refused once one has been sent.
    EXPECT_FALSE(ecb.SendHeader(nullptr));

    CgiObel::HttpRequest& r2 = make({});
    CEcb notFound(&r2.controlBlock());
    notFound.dwHttpStatusCode = 404;
    std::uint32_t n = 3;
    ASSERT_TRUE(notFound.WriteClient("abc", &n, 0));  // the header goes first
    EXPECT_EQ(r2.GetResponseHeaderText(), "Status: 404 Not Found\r\n\r\n");
}

// A control block that records what the per-request object asks of it.
struct Recorder {
    // Each ServerSupportFunction code, in the order the calls arrive.
    std::vector<std::uint32_t> codes;
    std::string status, headers, path, written;
    // Static because the callbacks are plain function pointers with no context. block() points it
    // at the current Recorder, so only one records at a time.
    static Recorder* self;

    static bool ssf(HCONN, std::uint32_t code, void* buffer, std::uint32_t* size, void* data) {
        self->codes.push_back(code);
        if (code == SSF_SEND_RESPONSE_HEADER) {
            self->status = static_cast<const char*>(buffer);
            self->headers = data ? static_cast<const char*>(data) : "";
        } else {
            // Every code other than the header call is read as a path of *size bytes in data.
            self->path.assign(static_cast<const char*>(data), *size);
        }
        return true;
    }
    static bool write(HCONN, const void* buffer, std::uint32_t* size, std::uint32_t) {
        // assign replaces the text, so only the latest write is kept.
        self->written.assign(static_cast<const char*>(buffer), *size);
        return true;
    }
    _EXTENSION_CONTROL_BLOCK block() {
        self = this;
        _EXTENSION_CONTROL_BLOCK b{};
        // Unlike the zero-filled block in the earlier test, cbSize is set, so CEcb treats this
        // block as one it can use.
        b.cbSize = kEcbSize;
        b.ServerSupportFunction = &Recorder::ssf;
        b.WriteClient = &Recorder::write;
        return b;
    }
};
Recorder* Recorder::self = nullptr;

TEST_F(EcbTest, SendFileByKind) {
    struct Case {
        const char* path;
        bool cacheable;
        bool result;
        std::vector<std::uint32_t> codes;
    };
    // Lowercase .gif and .js get a 200 header with Expires and then a plain send, whatever the
    // cacheable flag says. The extension is taken from the file name, so the dot in "/a.b/" does
    // not count. Other files get no header, and only .html-like sends honour the flag. A path with
    // no extension sends nothing and returns false.
    const Case cases[] = {
        {"/img/logo.gif", false, true, {SSF_SEND_RESPONSE_HEADER, SSF_SEND_FILE}},
        {"/a.b/script.js", true, true, {SSF_SEND_RESPONSE_HEADER, SSF_SEND_FILE}},
        {"/img/LOGO.GIF", false, true, {SSF_SEND_FILE}},  // capitals: not a static kind
        {"/page.html", true, true, {SSF_SEND_FILE_CACHEABLE}},
        {"/page.html", false, true, {SSF_SEND_FILE}},
        {"/no/extension", true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Recorder rec;
        _EXTENSION_CONTROL_BLOCK b = rec.block();
        CEcb ecb(&b);
        EXPECT_EQ(ecb.SendFile(c.path, c.cacheable), c.result);
        EXPECT_EQ(rec.codes, c.codes);
        if (c.result) {
            EXPECT_EQ(rec.path, c.path);
        }
        // Two codes mean a header went out before the file.
        if (c.codes.size() == 2) {
            EXPECT_EQ(rec.status, "200 OK");
            EXPECT_EQ(rec.headers.compare(0, 9, "Expires: "), 0);
        }
    }
}

TEST(EcbExpiry, OneMonthLaterAsCalendarArithmeticDoesIt) {
    struct Case {
        std::time_t now;
        const char* line;
    };
    const Case cases[] = {
        {1675159200, "Expires: Fri, 3 Mar 2023 10:00:00 GMT\r\n"},   // 2023-01-31 10:00:00
        {1706695200, "Expires: Sat, 2 Mar 2024 10:00:00 GMT\r\n"},   // 2024-01-31, leap year
        {1702648805, "Expires: Mon, 15 Jan 2024 14:00:05 GMT\r\n"},  // 2023-12-15 14:00:05
    };
    // The month is advanced and the day kept. The 31st of a month followed by a 28-day month
    // therefore rolls three days into the one after it, or two days in a leap year. The day is
    // printed without a leading zero.
    for (const Case& c : cases) EXPECT_EQ(CEcb::ExpiryLine(c.now), c.line);
}

TEST_F(EcbTest, StreamOutputIsAppendedWhole) {
    Recorder rec;
    _EXTENSION_CONTROL_BLOCK b = rec.block();
    CEcb ecb(&b);
    const std::string long600(600, 'x');
    ecb.GetStream() << long600;
    // The 600 bytes arrive in one write, not in fixed-size pieces, and a single NUL follows them.
    EXPECT_EQ(rec.written, long600 + '\0');
    ecb << "tail" << 42 << std::flush;
    // Because Recorder keeps only the last write, this shows that the flush sent everything
    // streamed so far, plus one NUL.
    EXPECT_EQ(rec.written, long600 + "tail42" + '\0');
    EXPECT_TRUE(rec.codes.empty());  // the stream sends no header

    // Through the emulation, the body is what was written, followed by one NUL.
    CgiObel::HttpRequest& r = make({});
    {
        CEcb e(&r.controlBlock());
        // The CEcb destructor sends whatever is left in the stream buffer.
        e << "error text " << 7;  // left in the buffer, sent when the object goes
    }
    EXPECT_EQ(r.GetResponseBody(), std::string("error text 7") + '\0');
}

TEST(URLEncodedData, ParsingTable) {
    struct Case {
        const char* text;
        const char* pairs;  // ToString of the result
    };
    // A piece without "=" is used as both name and value, and only the first "=" splits a piece.
    // Pieces are decoded before the split, so an encoded "=" splits too. Both "+" and %20 become
    // spaces, and empty pieces are dropped. Output is sorted by name, with equal names kept in
    // text order. Incomplete escapes stay as they are.
    const Case cases[] = {
        {"a=1&b=2", "a=1&b=2"},
        {"lonely", "lonely=lonely"},
        {"a=b=c", "a=b=c"},
        {"x=%2f%2F&y=%41%61", "x=//&y=Aa"},
        {"n%3Dm=v", "n=m=v"},  // an encoded "=" splits the piece
        {"sp=a+b%20c", "sp=a b c"},
        {"&&a=1&&", "a=1"},
        {"b=2&a=1&b=1", "a=1&b=2&b=1"},
        {"t=50%", "t=50%"},        // "%" at the end stays as it is
        {"t=50%4", "t=50%4"},      // one character after "%" stays too
        {"t=%4&u=1", "t=%4&u=1"},  // the escape does not reach into the next piece
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CURLEncodedData d;
        EXPECT_TRUE(d.Parse(c.text));
        EXPECT_EQ(d.ToString(), c.pairs);
    }
    CURLEncodedData d;
    EXPECT_FALSE(d.Parse(nullptr));
    EXPECT_FALSE(d.Parse(""));
    // A length cuts the text; the piece's last byte is a lone "%" read no further.
    const char buf[] = {'a', '=', '%', '4', '1'};
    // The length 3 limits parsing to "a=%".
    EXPECT_TRUE(d.Parse(buf, 3));
    EXPECT_EQ(d.Get("a"), "%");
}

TEST(URLEncodedData, AccessAndIteration) {
    CURLEncodedData d;
    EXPECT_EQ(d.First().name, "");
    d.Parse("b=2&a=1&b=3");
    // A second Parse adds to the pairs already held instead of replacing them.
    d.Parse("c=4");  // parsing adds
    // With two pairs named b, Get returns the first one.
    EXPECT_EQ(d.Get("b"), "2");
    EXPECT_EQ(d.Get("z"), "");
    std::vector<std::string> seen;
    for (NameValuePair p = d.First(); !p.name.empty(); p = d.Next())
        seen.push_back(p.name + p.value);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2", "b3", "c4"}));
    EXPECT_EQ(d.Next().name, "");  // stays at the end

    CURLEncodedData copy(d);
    // Set replaces both b pairs with a single one, and the copy made before it is unaffected.
    d.Set("b", "9");
    EXPECT_EQ(d.ToString(), "a=1&b=9&c=4");
    EXPECT_EQ(copy.ToString(), "a=1&b=2&b=3&c=4");
    EXPECT_EQ(copy.First().name, "a");
    d.Reset();
    // Reset puts the cursor on the first pair, so the next step lands on the second one.
    EXPECT_EQ(d.Next().name, "b");
}

// The pairs as an ordered multimap of decoded names holds them: the reading kept before pairs
// were read where they stand in their text.
class MultimapPairs {
public:
    void Parse(const std::string& all) {
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('&', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) {
                // The whole piece is decoded before the "=" is looked for, which is what lets an
                // encoded "=" split the piece.
                const std::string piece = CURLEncodedData::Decode(all.substr(start, end - start));
                const std::size_t eq = piece.find('=');
                if (eq == std::string::npos)
                    pairs_.emplace(piece, piece);
                else
                    pairs_.emplace(piece.substr(0, eq), piece.substr(eq + 1));
            }
            start = end + 1;
        }
        // Each parse sends iteration back to the start.
        cursor_ = pairs_.begin();
    }
    std::string Get(const std::string& name) const {
        // lower_bound gives the first pair of that name. A multimap inserts equal keys after the
        // existing ones, so this is the pair parsed first.
        auto it = pairs_.lower_bound(name);
        return it == pairs_.end() || it->first != name ? "" : it->second;
    }
    bool Has(const std::string& name) const { return pairs_.count(name) != 0; }
    void Set(const std::string& name, const std::string& value) {
        Remove(name);
        pairs_.emplace(name, value);
    }
    void Remove(const std::string& name) {
        pairs_.erase(name);
        // erase can invalidate the cursor, so it is reset to the start.
        cursor_ = pairs_.begin();
    }
    std::size_t Size() const { return pairs_.size(); }
    std::string ToString() const {
        std::string out;
        for (const auto& [name, value] : pairs_)
            out += (out.empty() ? "" : "&") + name + "=" + value;
        return out;
    }
    std::string First() {
        cursor_ = pairs_.begin();
        // "|" stands for the end, which is what show gives for an empty NameValuePair.
        return cursor_ == pairs_.end() ? "|" : cursor_->first + "|" + cursor_->second;
    }
    std::string Next() {
        // Once at the end, Next stays there instead of moving past it.
        if (cursor_ == pairs_.end() || ++cursor_ == pairs_.end()) return "|";
        return cursor_->first + "|" + cursor_->second;
    }
    void Reset() { cursor_ = pairs_.begin(); }

private:
    std::multimap<std::string, std::string> pairs_;
    std::multimap<std::string, std::string>::iterator cursor_ = pairs_.begin();
};

// Random texts and calls, the look-ups past those answered by scanning among them: every answer
// as the multimap gives it.
TEST(URLEncodedData, SameAnswersAsAnOrderedMultimap) {
    // A fixed seed, so a failure repeats on every run.
    std::mt19937 random(20261216);
    // Repeated "&", the characters of "%3D", a lone "%" and "+" yield empty pieces, encoded "=",
    // spaces and broken escapes.
    const std::string alphabet = "ab=&&%+3D2";
    // The names include an empty one and names with spaces or "=", which no parsed text can
    // produce literally.
    const std::vector<std::string> names = {"", "a", "b", "ab", "a b", "a=", "=", "ba", "%", "3"};
    auto text = [&](std::size_t most) {
        std::string t;
        for (std::size_t n = random() % most; n > 0; --n) t += alphabet[random() % alphabet.size()];
        return t;
    };
    auto show = [](const NameValuePair& p) { return p.name + "|" + p.value; };
    for (int round = 0; round < 300; ++round) {
        CURLEncodedData pairs;
        MultimapPairs expected;
        for (int step = 0; step < 40; ++step) {
            const std::string name = names[random() % names.size()];
            switch (random() % 9) {
                case 0: {
                    const std::string t = text(24);
                    // The model parses only when Parse accepts the text, so a rejected empty text
                    // leaves both sides unchanged.
                    if (pairs.Parse(t.c_str(), t.size())) expected.Parse(t);
                    break;
                }
                case 1: {
                    const std::string value = text(4);
                    pairs.Set(name, value);
                    expected.Set(name, value);
                    break;
                }
                case 2:
                    pairs.Remove(name);
                    expected.Remove(name);
                    break;
                case 3:
                    ASSERT_EQ(show(pairs.First()), expected.First());
                    break;
                case 4:
                    ASSERT_EQ(show(pairs.Next()), expected.Next());
                    break;
                case 5:
                    pairs.Reset();
                    expected.Reset();
                    break;
                case 6: {
                    const CURLEncodedData copy(pairs);
                    pairs = copy;
                    // A copy-assigned object must start iterating from the first pair, which the
                    // model's Reset mirrors.
                    expected.Reset();
                    break;
                }
                default:
                    ASSERT_EQ(pairs.Get(name), expected.Get(name)) << name;
                    ASSERT_EQ(pairs.Has(name), expected.Has(name)) << name;
            }
            // The sizes must agree after every step, not just at the end of a round.
            ASSERT_EQ(pairs.Size(), expected.Size());
        }
        EXPECT_EQ(pairs.ToString(), expected.ToString());
    }
}

}  // namespace
