// The roads of XML from a caller into the daemon, shared by the deep-XML tests and their cost
// tests: the request each road makes of a body, and the body it wraps around nested elements.
#pragma once

#include <sys/wait.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace deepxml {

// Prefixed elements: with namespaces on, the parser's prefix look-up grows with the depth.
inline std::string nested(std::size_t depth) {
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

inline Vars xmlPost(const std::string& path, const std::string& body, const std::string& rights) {
    return postVars(path, "text/xml", body, rights);
}

inline Vars cimPost(const std::string& body) {
    Vars vars = postVars("/cimom", "application/xml; charset=utf-8", body, kReadWriteRights);
    vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
    return vars;
}

inline std::string method(const char* name, const std::string& inner) {
    return std::string("<method xmlns:p=\"urn:p\" name=\"") + name + "\" type=\"call\">" +
           "<caller taskid=\"T1\" name=\"mgr\"/><input>" + inner + "</input></method>";
}

inline std::string cim(const char* kind, const char* name, const std::string& inner) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM xmlns:p=\"urn:p\" "
               "CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"77\" "
               "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><") +
           kind + " NAME=\"" + name + "\">" + inner + "</" + kind + "></SIMPLEREQ></MESSAGE></CIM>";
}

inline const std::vector<Road>& methodRoads() {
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

inline const std::vector<Road>& cimRoads() {
    static const std::vector<Road> roads = {
        {"CIM EnumerateInstances", cimPost,
         [](const std::string& in) { return cim("IMETHODCALL", "EnumerateInstances", in); }},
        {"CIM ModifyInstance", cimPost,
         [](const std::string& in) { return cim("METHODCALL", "ModifyInstance", in); }},
    };
    return roads;
}

// The lite repository's methods, which it reads before any access check.
inline std::vector<Road> liteRoads() {
    auto noRights = [](const std::string& b) { return xmlPost("/ktagent", b, ""); };
    return {
        {"SRGetVersion", noRights,
         [](const std::string& in) { return method("SRGetVersion", in); }},
        {"SRExtendSoftwareInventory", noRights,
         [](const std::string& in) { return method("SRExtendSoftwareInventory", in); }},
    };
}

// The daemon as a deep-XML test starts it; the lite repository's test turns it on first.
class DeepXmlTest : public DaemonTest {
protected:
    bool alive() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // A normal call answers as designed.
    void expectServing() {
        const std::string body = method("GetVersion", "");
        cgifront::Reply r = request(xmlPost("/ktagent", body, kReadOnlyRights), {body});
        EXPECT_EQ(r.status(), 200) << r.header;
        EXPECT_NE(r.body.find("<version>7.3.2-0</version>"), std::string::npos) << r.body;
    }

    // Turns the lite repository on, over a folder of the root.
    void enableLite() {
        const std::string folder = root_.under("/srv/repo");
        std::filesystem::create_directories(folder);
        testsupport::writeFile(etc("ktrm.conf"),
                               "<ktrmoptions version=\"2.0\"><settings active=\"1\">" + folder +
                                   "</settings></ktrmoptions>");
    }
};

}  // namespace deepxml
}  // namespace e2e
