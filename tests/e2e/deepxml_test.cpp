// XML nested too deep, on every road that reads XML from a caller, through the real daemon: each
// gets the reply its road gives a body that is not well-formed, at once, and the daemon serves on,
// however the body is disguised; bodies whose cost would grow faster than their size cost what a
// plain body of their size costs, before any access check, and leave no thread working.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/growth.h"
#include "tests/support/outsidexmlfixtures.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

namespace fixtures = testsupport::outsidexml;

// Prefixed elements: with namespaces on, the parser's prefix look-up grows with the depth.
std::string nested(std::size_t depth) {
    std::string text;
    text.reserve(depth * 12);
    for (std::size_t i = 0; i < depth; ++i) text += "<p:e>";
    for (std::size_t i = 0; i < depth; ++i) text += "</p:e>";
    return text;
}

// One road of XML into the agent: the request for a body, and the body around nested elements.
struct Road {
    const char* name;
    std::function<Vars(const std::string& body)> vars;
    std::function<std::string(const std::string& inner)> body;
};

Vars xmlPost(const std::string& path, const std::string& body, const std::string& rights) {
    return postVars(path, "text/xml", body, rights);
}

Vars cimPost(const std::string& body) {
    Vars vars = postVars("/cimom", "application/xml; charset=utf-8", body, kReadWriteRights);
    vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
    return vars;
}

std::string method(const char* name, const std::string& inner) {
    return std::string("<method xmlns:p=\"urn:p\" name=\"") + name + "\" type=\"call\">" +
           "<caller taskid=\"T1\" name=\"mgr\"/><input>" + inner + "</input></method>";
}

std::string cim(const char* kind, const char* name, const std::string& inner) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM xmlns:p=\"urn:p\" "
               "CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"77\" "
               "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><") +
           kind + " NAME=\"" + name + "\">" + inner + "</" + kind + "></SIMPLEREQ></MESSAGE></CIM>";
}

const std::vector<Road>& methodRoads() {
    static const std::vector<Road> roads = {
        {"GetVersion", [](const std::string& b) { return xmlPost("/ktagent", b, kReadOnlyRights); },
         [](const std::string& in) { return method("GetVersion", in); }},
        {"GetTaskStatus",
         [](const std::string& b) { return xmlPost("/ktagent", b, kReadOnlyRights); },
         [](const std::string& in) { return method("GetTaskStatus", "<taskid>T1</taskid>" + in); }},
        {"GetInventory",
         [](const std::string& b) { return xmlPost("/ktagent", b, kReadOnlyRights); },
         [](const std::string& in) { return method("GetInventory", in); }},
        {"InstallPackages",
         [](const std::string& b) { return xmlPost("/ktagent", b, kReadWriteRights); },
         [](const std::string& in) { return method("InstallPackages", in); }},
    };
    return roads;
}

const std::vector<Road>& cimRoads() {
    static const std::vector<Road> roads = {
        {"CIM EnumerateInstances", cimPost,
         [](const std::string& in) { return cim("IMETHODCALL", "EnumerateInstances", in); }},
        {"CIM ModifyInstance", cimPost,
         [](const std::string& in) { return cim("METHODCALL", "ModifyInstance", in); }},
    };
    return roads;
}

const std::size_t kDepths[] = {300, 2000, 200000};
// Depths a quarter apart for the growth of the cost: far past the bound, and small enough that
// the cost of carrying the body weighs little beside that of reading it.
constexpr std::size_t kGrowthDepths[] = {12500, 50000};

class DeepXmlTest : public DaemonTest {
protected:
    bool alive() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // CPU seconds the daemon has used so far, all its threads together.
    double cpuSeconds() const { return testsupport::processCpuSeconds(pid_); }

    // The daemon's growth of cost from one exchange to another, entries included; below a tenth
    // of a second, a request's own cost counts as that.
    testsupport::Growth growthOf(const std::function<void()>& small,
                                 const std::function<void()>& large) {
        return testsupport::growthOf([&] { return testsupport::settledCpuSecondsOf(pid_, small); },
                                     [&] { return testsupport::settledCpuSecondsOf(pid_, large); },
                                     3, 0.1);
    }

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

    // A normal call answers as designed.
    void expectServing() {
        const std::string body = method("GetVersion", "");
        cgifront::Reply r = request(xmlPost("/ktagent", body, kReadOnlyRights), {body});
        EXPECT_EQ(r.status(), 200) << r.header;
        EXPECT_NE(r.body.find("<version>7.3.2-0</version>"), std::string::npos) << r.body;
    }

    // Each road with each depth: the reply a body that is not well-formed gets on that road, and
    // the daemon's CPU time in proportion to the body: four times the depth costs about four times
    // as much, not the sixteen times of work growing with the square of the depth.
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
            const std::string small = road.body(nested(kGrowthDepths[0]));
            const std::string large = road.body(nested(kGrowthDepths[1]));
            const testsupport::Growth g =
                growthOf([&] { request(road.vars(small), {small}, 120000); },
                         [&] { request(road.vars(large), {large}, 120000); });
            std::cout << "[ figures  ] " << road.name << ": " << g << "\n";
            EXPECT_LT(g.ratio, 8.0) << g;
            ASSERT_TRUE(alive());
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
// answered as unreadable, costs the daemon about what a plain unreadable body of its size costs
// (a body of text read to its end), and no thread goes on with it.
TEST_F(DeepXmlTest, HostileBodiesWithoutRightsCostWhatTheirSizeCosts) {
    start();
    auto noRights = [](const std::string& b) { return xmlPost("/ktagent", b, ""); };
    const std::string broken = method("GetVersion", "<p:e>");
    const cgifront::Reply expected = request(noRights(broken), {broken});
    auto plain = [](std::size_t size) {
        std::string body = "<method name=\"GetVersion\" type=\"call\"><input>";
        body.resize(std::max(size, body.size()), 'x');
        return body;
    };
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
        const std::string same = plain(h.bytes.size());
        const testsupport::Growth g =
            growthOf([&] { request(noRights(same), {same}, 60000); },
                     [&] { request(noRights(h.bytes), {h.bytes}, 60000); });
        std::cout << "[ figures  ] " << h.name << ", " << h.bytes.size()
                  << " bytes, after plain text: " << g << "\n";
        EXPECT_LT(g.ratio, 8.0) << g;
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
    const std::string small = withInner(nested(kGrowthDepths[0]));
    const std::string large = withInner(nested(kGrowthDepths[1]));
    cgifront::Reply r;
    const testsupport::Growth g = growthOf([&] { frontEnd.exchange(small, r, 120000); },
                                           [&] { frontEnd.exchange(large, r, 120000); });
    std::cout << "[ figures  ] request document: " << g << "\n";
    EXPECT_LT(g.ratio, 8.0) << g;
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
        const std::string folder = root_.under("/srv/repo");
        std::filesystem::create_directories(folder);
        testsupport::writeFile(etc("ktrm.conf"),
                               "<ktrmoptions version=\"2.0\"><settings active=\"1\">" + folder +
                                   "</settings></ktrmoptions>");
        start();
    }
};

TEST_F(DeepXmlLiteTest, RepositoryMethodsRefuseDeepBodiesWithoutRights) {
    auto noRights = [](const std::string& b) { return xmlPost("/ktagent", b, ""); };
    const std::vector<Road> roads = {
        {"SRGetVersion", noRights,
         [](const std::string& in) { return method("SRGetVersion", in); }},
        {"SRExtendSoftwareInventory", noRights,
         [](const std::string& in) { return method("SRExtendSoftwareInventory", in); }},
    };
    checkRoads(roads);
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
