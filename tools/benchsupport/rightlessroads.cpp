#include "tools/benchsupport/rightlessroads.h"

namespace bench {
namespace {

std::vector<std::pair<std::string, std::string>> post(const std::string& path,
                                                      const std::string& type) {
    return {{"REQUEST_METHOD", "POST"}, {"SCRIPT_URL", path}, {"CONTENT_TYPE", type}};
}

}  // namespace

const std::vector<RightlessRoad>& rightlessRoads() {
    static const std::vector<RightlessRoad> roads = [] {
        auto cim = post("/cimom", "application/xml; charset=utf-8");
        cim.push_back({"HTTP_CIMOPERATION", "MethodCall"});
        return std::vector<RightlessRoad>{
            {"xml", false, post("/ktagent", "text/xml"),
             "<method name=\"GetVersion\" type=\"call\"><caller taskid=\"T1\" name=\"m\"/><input>",
             "</input></method>"},
            {"cim", false, cim,
             "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" "
             "DTDVERSION=\"2.0\"><MESSAGE ID=\"77\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ>"
             "<IMETHODCALL NAME=\"EnumerateInstances\">",
             "</IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>"},
            {"plain", false, post("/ktagent/nothing/here", "text/plain"), "<note>", "</note>"},
            {"lite", true, post("/ktagent", "text/xml"),
             "<method name=\"SRGetVersion\" type=\"call\"><input>", "</input></method>"},
        };
    }();
    return roads;
}

std::vector<std::pair<std::string, std::string>> rightlessVars(const RightlessRoad& road,
                                                               std::size_t bodyBytes) {
    auto vars = road.vars;
    vars.push_back({"CONTENT_LENGTH", std::to_string(bodyBytes)});
    return vars;
}

}  // namespace bench
