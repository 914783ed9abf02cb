// XML nested too deep, on every road that reads XML from a caller, through the real daemon: each
// gets the reply its road gives a body that is not well-formed, and the daemon serves on, however
// the body is disguised; bodies whose cost would grow faster than their size are refused before
// any access check and leave no thread working. What they cost is measured in
// deepxml_cost_test.cpp.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/deepxmlroads.h"
#include "tests/support/growth.h"
#include "tests/support/outsidexmlfixtures.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

namespace fixtures = testsupport::outsidexml;

using deepxml::cimRoads;
using deepxml::method;
using deepxml::methodRoads;
using deepxml::nested;
using deepxml::Road;
using deepxml::xmlPost;

const std::size_t kDepths[] = {300, 2000, 200000};

class DeepXmlTest : public deepxml::DeepXmlTest {
protected:
    // CPU seconds the daemon has used so far, all its threads together.
    double cpuSeconds() const { return testsupport::processCpuSeconds(pid_); }

    // No thread goes on working with a request once it is answered: within moments (its entry
    // may still be written) the daemon is idle over half a second; a thread left spinning on
    // the body never lets it be.
    void expectIdle() {
        for (int tries = 0; tries < 40; ++tries) {
            const double before = cpuSeconds();
            ::usleep(500 * 1000);
            if (cpuSeconds() - before < 0.1) return;
        }
        ADD_FAILURE() << "the daemon is still working";
    }

    // Each road with each depth: the reply a body that is not well-formed gets on that road.
    void checkRoads(const std::vector<Road>& roads) {
        for (const Road& road : roads) {
            SCOPED_TRACE(road.name);
            const std::string broken = road.body("<p:e>");
            const cgifront::Reply expected = request(road.vars(broken), {broken});
            for (std::size_t depth : kDepths) {
                SCOPED_TRACE(depth);
                const std::string body = road.body(nested(depth));
                const cgifront::Reply r = request(road.vars(body), {body}, 120000);
                EXPECT_EQ(r.header, expected.header);
                EXPECT_EQ(r.body, expected.body);
                ASSERT_TRUE(alive());
            }
            expectServing();
        }
    }
};

TEST_F(DeepXmlTest, XmlMethodsRefuseDeepBodiesAndServeOn) {
    start();
    checkRoads(methodRoads());
}

TEST_F(DeepXmlTest, CimCallsRefuseDeepBodiesAndServeOn) {
    start();
    checkRoads(cimRoads());
}

// The same deep body written in every encoding and declaration form the parser accepts: the
// reader that decides the encoding is the one that counts, so none gets through. A shallow body in
// the same form is read and served, so the forms do reach the reader.
TEST_F(DeepXmlTest, DisguisedDeepBodiesAreUnreadable) {
    start();
    std::vector<Road> roads = {methodRoads().front(), cimRoads().front()};
    for (const Road& road : roads) {
        // The form is the disguise's: the body goes without a declaration of its own.
        auto bare = [&](const std::string& inner) {
            std::string body = road.body(inner);
            if (body.rfind("<?xml", 0) == 0) body.erase(0, body.find("?>") + 2);
            return body;
        };
        const std::string broken = road.body("<p:e>");
        const cgifront::Reply expected = request(road.vars(broken), {broken});
        for (const fixtures::Disguise& d : fixtures::disguises()) {
            SCOPED_TRACE(std::string(road.name) + ", " + d.name);
            const std::string deep = d.wrap(bare(nested(2000)));
            const cgifront::Reply r = request(road.vars(deep), {deep}, 60000);
            EXPECT_EQ(r.header, expected.header);
            EXPECT_EQ(r.body, expected.body);
            ASSERT_TRUE(alive());
            const std::string shallow = d.wrap(bare(nested(3)));
            const cgifront::Reply ok = request(road.vars(shallow), {shallow}, 60000);
            EXPECT_EQ(ok.body != expected.body, d.readable) << ok.header << ok.body;
        }
    }
    expectServing();
}

// Shapes whose cost would grow faster than their size, sent by a caller without rights: each is
// answered as unreadable, and no thread goes on with it.
TEST_F(DeepXmlTest, HostileBodiesWithoutRightsAreUnreadable) {
    start();
    auto noRights = [](const std::string& b) { return xmlPost("/ktagent", b, ""); };
    const std::string broken = method("GetVersion", "<p:e>");
    const cgifront::Reply expected = request(noRights(broken), {broken});
    std::vector<fixtures::Hostile> bodies = fixtures::hostileDocuments();
    // The attributes on the method element itself.
    const std::string attributes = fixtures::withAttributes(80000);
    bodies.push_back({"80,000 attributes on the method",
                      "<method name=\"GetVersion\" type=\"call\"" +
                          attributes.substr(2, attributes.size() - 4) + "/>"});
    for (const fixtures::Hostile& h : bodies) {
        SCOPED_TRACE(h.name);
        const cgifront::Reply r = request(noRights(h.bytes), {h.bytes}, 60000);
        EXPECT_EQ(r.header, expected.header);
        EXPECT_EQ(r.body, expected.body);
        ASSERT_TRUE(alive());
        expectIdle();
    }
    expectServing();
}

TEST_F(DeepXmlTest, ARequestDocumentNestedTooDeepIsUnreadable) {
    start();
    cgifront::Request call;
    const std::string body = method("GetVersion", "");
    call.vars = xmlPost("/ktagent", body, kReadOnlyRights);
    call.data = {body};
    const std::string document = cgifront::requestDocument(call);
    const std::size_t close = document.rfind("</request>");
    ASSERT_NE(close, std::string::npos);
    auto withInner = [&](const std::string& inner) {
        return document.substr(0, close) + inner + document.substr(close);
    };

    cgifront::FrontEnd frontEnd;
    cgifront::Reply expected;
    ASSERT_TRUE(frontEnd.exchange(withInner("<p:e>"), expected, 20000)) << frontEnd.error();
    for (std::size_t depth : kDepths) {
        SCOPED_TRACE(depth);
        cgifront::Reply r;
        ASSERT_TRUE(frontEnd.exchange(withInner(nested(depth)), r, 120000)) << frontEnd.error();
        EXPECT_EQ(r.header, expected.header);
        EXPECT_EQ(r.body, expected.body);
    }
    // The same call within the bound is read and served.
    cgifront::Reply ok;
    ASSERT_TRUE(frontEnd.exchange(withInner(nested(100)), ok, 20000));
    EXPECT_EQ(ok.status(), 200) << ok.header;
    // A disguised document is read by the same reader: deep, unreadable; shallow, served. The
    // form is the disguise's: the document goes without its own declaration.
    auto bare = [&](const std::string& inner) {
        const std::string text = withInner(inner);
        return text.rfind("<?xml", 0) == 0 ? text.substr(text.find("?>") + 2) : text;
    };
    for (const fixtures::Disguise& d : fixtures::disguises()) {
        SCOPED_TRACE(d.name);
        cgifront::Reply deep, shallow;
        ASSERT_TRUE(frontEnd.exchange(d.wrap(bare(nested(2000))), deep, 60000));
        EXPECT_EQ(deep.header, expected.header);
        EXPECT_EQ(deep.body, expected.body);
        ASSERT_TRUE(frontEnd.exchange(d.wrap(bare(nested(3))), shallow, 60000));
        // The transport ends a request document at its first NUL: wide forms arrive cut short.
        const bool whole = d.wrap(bare("")).find('\0') == std::string::npos;
        EXPECT_EQ(shallow.status() == 200, d.readable && whole) << shallow.header;
    }
}

// The lite repository reads its methods before any access check.
class DeepXmlLiteTest : public DeepXmlTest {
protected:
    void SetUp() override {
        enableLite();
        start();
    }
};

TEST_F(DeepXmlLiteTest, RepositoryMethodsRefuseDeepBodiesWithoutRights) {
    auto noRights = [](const std::string& b) { return xmlPost("/ktagent", b, ""); };
    checkRoads(deepxml::liteRoads());
    // Disguised and hostile bodies meet the same reader before any right is asked for.
    const std::string broken = method("SRGetVersion", "<p:e>");
    const cgifront::Reply expected = request(noRights(broken), {broken});
    std::vector<fixtures::Hostile> bodies = fixtures::hostileDocuments();
    for (const fixtures::Disguise& d : fixtures::disguises())
        bodies.push_back({d.name, d.wrap(method("SRGetVersion", nested(2000)))});
    for (const fixtures::Hostile& h : bodies) {
        SCOPED_TRACE(h.name);
        const cgifront::Reply r = request(noRights(h.bytes), {h.bytes}, 60000);
        EXPECT_EQ(r.header, expected.header);
        EXPECT_EQ(r.body, expected.body);
        ASSERT_TRUE(alive());
    }
    expectIdle();
    // The repository's own method still answers.
    const std::string version = "<method name=\"SRGetVersion\" type=\"call\"/>";
    EXPECT_NE(request(xmlPost("/ktagent", version, ""), {version}).body.find("SRGetVersion"),
              std::string::npos);
}

}  // namespace
}  // namespace e2e
