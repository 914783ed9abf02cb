// XML nested too deep, on every road that reads XML from a caller, through the real daemon: each
// gets the reply its road gives a body that is not well-formed, at once, and the daemon serves on,
// however the body is disguised; bodies whose cost would grow faster than their size end quickly,
// before any access check, and leave no thread working.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/outsidexmlfixtures.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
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

class DeepXmlTest : public DaemonTest {
protected:
    bool alive() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // CPU seconds the daemon has used so far, all its threads together.
    double cpuSeconds() const {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
        if (!f) return -1;
        char text[2048] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        const std::string stat(text, n);
        // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
        std::size_t at = stat.rfind(')');
        unsigned long long ticks[2] = {};
        for (int field = 1; at != std::string::npos && field <= 13; ++field) {
            at = stat.find(' ', at + 1);
            if (field >= 12) ticks[field - 12] = std::strtoull(stat.c_str() + at + 1, nullptr, 10);
        }
        return static_cast<double>(ticks[0] + ticks[1]) / ::sysconf(_SC_CLK_TCK);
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

    // Each road with each depth: the reply a body that is not well-formed gets on that road.
    void checkRoads(const std::vector<Road>& roads) {
        for (const Road& road : roads) {
            const std::string broken = road.body("<p:e>");
            const cgifront::Reply expected = request(road.vars(broken), {broken});
            for (std::size_t depth : kDepths) {
                SCOPED_TRACE(std::string(road.name) + " at depth " + std::to_string(depth));
                const std::string body = road.body(nested(depth));
                const auto started = Clock::now();
                const cgifront::Reply r = request(road.vars(body), {body}, 120000);
                const double seconds =
                    std::chrono::duration<double>(Clock::now() - started).count();
                std::printf("[ figures  ] %-24s depth %6zu: %.3f s\n", road.name, depth, seconds);
                EXPECT_EQ(r.header, expected.header);
                EXPECT_EQ(r.body, expected.body);
                // Well under a second for the smaller depths on a quiet machine; the largest body
                // (1.2 MB) costs a few seconds more for the entry that records it, as any
                // unreadable body of that size does. Room for a loaded machine.
                EXPECT_LT(seconds, 60.0);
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
// answered as unreadable within moments, and no thread goes on with it.
TEST_F(DeepXmlTest, HostileBodiesWithoutRightsEndQuickly) {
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
        const auto started = Clock::now();
        const cgifront::Reply r = request(noRights(h.bytes), {h.bytes}, 60000);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("[ figures  ] %-32s %8zu bytes: %.3f s\n", h.name, h.bytes.size(), seconds);
        EXPECT_EQ(r.header, expected.header);
        EXPECT_EQ(r.body, expected.body);
        // Well under a second here; room for a loaded machine and a sanitizer.
        EXPECT_LT(seconds, 30.0);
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
        const auto started = Clock::now();
        ASSERT_TRUE(frontEnd.exchange(withInner(nested(depth)), r, 120000)) << frontEnd.error();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("[ figures  ] %-24s depth %6zu: %.3f s\n", "request document", depth, seconds);
        EXPECT_EQ(r.header, expected.header);
        EXPECT_EQ(r.body, expected.body);
        EXPECT_LT(seconds, 60.0);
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
