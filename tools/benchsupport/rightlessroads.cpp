/*
 * Builds the fixed tables of request roads and text shapes that the benchmark sends without
 * rights. Each table is a function-local static that is built on the first call and then shared by
 * reference. rightlessVars and rightlessData turn a road and a shape's text into request variables
 * and body blocks, chosen by the road's carrier. The post and get helpers give each road its base
 * CGI variables. repeated and inside size the generated text. CONTENT_LENGTH is never stored in a
 * road and is added only by rightlessVars.
 */
#include "tools/benchsupport/rightlessroads.h"

namespace bench {
namespace {

std::vector<std::pair<std::string, std::string>> post(const std::string& path,
                                                      const std::string& type) {
    // CONTENT_LENGTH is left out because its value depends on the body sent with each request.
    return {{"REQUEST_METHOD", "POST"}, {"SCRIPT_URL", path}, {"CONTENT_TYPE", type}};
}

std::vector<std::pair<std::string, std::string>> get(const std::string& path) {
    // A GET carries no body, so there is no CONTENT_TYPE; the text roads built on it carry their
    // text in a query string or a header variable instead.
    return {{"REQUEST_METHOD", "GET"}, {"SCRIPT_URL", path}};
}

// This is the CGI variable for an X-Filler request header, which the header road fills with the
// text.
constexpr char kHeaderVariable[] = "HTTP_X_FILLER";
// The path road puts its text below this prefix in SCRIPT_URL.
constexpr char kPathPrefix[] = "/ktagent/";

// unit repeated to about `bytes` bytes (at least once).
std::string repeated(const std::string& unit, std::size_t bytes) {
    // The result is the largest whole number of units that fits in bytes, or a single unit when
    // none fits. For example, unit "a&" with bytes 7 gives 6 bytes, and with bytes 1 it gives "a&"
    // (2 bytes).
    std::string out;
    // The extra unit.size() covers the single-unit case, where the output exceeds bytes.
    out.reserve(bytes + unit.size());
    do {
        out += unit;
    } while (out.size() + unit.size() <= bytes);
    return out;
}

// unit repeated inside before...after, the whole about `bytes` bytes.
std::string inside(const std::string& before, const std::string& unit, const std::string& after,
                   std::size_t bytes) {
    const std::size_t fixed = before.size() + after.size();
    // When before and after alone reach bytes, the middle still gets one unit, so the result can
    // exceed bytes. For example, before and after of 3 bytes each with bytes 10 give 4 middle
    // bytes and 10 in all.
    return before + repeated(unit, bytes > fixed ? bytes - fixed : unit.size()) + after;
}

}  // namespace

const std::vector<RightlessRoad>& rightlessRoads() {
    // The table is built in a lambda because the cim road's variables need a push_back before the
    // table can be written.
    static const std::vector<RightlessRoad> roads = [] {
        auto cim = post("/cimom", "application/xml; charset=utf-8");
        // The cim road alone carries this header variable beyond the three that post() gives.
        cim.push_back({"HTTP_CIMOPERATION", "MethodCall"});
        // Fields are name, lite, vars, openRoot and closeRoot. The carrier is left at kXmlBody, so
        // the shape goes into the body between the two roots.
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

const std::vector<RightlessRoad>& rightlessTextRoads() {
    // These roads have empty roots and name their carrier. The path road has no SCRIPT_URL of its
    // own because rightlessVars adds one built from the text.
    static const std::vector<RightlessRoad> roads = {
        {"form", false, post("/ktagent/options", "application/x-www-form-urlencoded"), "", "",
         Carrier::kBody},
        {"query", false, get("/ktagent/help"), "", "", Carrier::kQuery},
        {"path", false, {{"REQUEST_METHOD", "GET"}}, "", "", Carrier::kPath},
        {"header", false, get("/ktagent/help"), "", "", Carrier::kHeader},
    };
    return roads;
}

std::vector<std::pair<std::string, std::string>> rightlessVars(const RightlessRoad& road,
                                                               std::size_t bodyBytes) {
    // The road's vars are copied, so the shared static table is never changed.
    auto vars = road.vars;
    // The length is added whatever the road's carrier is; this overload is for callers that build
    // the body themselves.
    vars.push_back({"CONTENT_LENGTH", std::to_string(bodyBytes)});
    return vars;
}

std::vector<std::pair<std::string, std::string>> rightlessVars(const RightlessRoad& road,
                                                               const std::string& text) {
    auto vars = road.vars;
    // Each carrier adds exactly one variable. The body carriers give only the length, because the
    // text itself travels as the data block returned by rightlessData.
    switch (road.carrier) {
        case Carrier::kXmlBody:
        case Carrier::kBody:
            vars.push_back({"CONTENT_LENGTH", std::to_string(text.size())});
            break;
        case Carrier::kQuery:
            vars.push_back({"QUERY_STRING", text});
            break;
        case Carrier::kPath:
            // For example, the text "a/a/" gives SCRIPT_URL "/ktagent/a/a/".
            vars.push_back({"SCRIPT_URL", kPathPrefix + text});
            break;
        case Carrier::kHeader:
            vars.push_back({kHeaderVariable, text});
            break;
    }
    return vars;
}

std::vector<std::string> rightlessData(const RightlessRoad& road, const std::string& text) {
    // These are the same cases that get CONTENT_LENGTH in rightlessVars, so the stated length
    // equals the size of the single block returned.
    if (road.carrier == Carrier::kXmlBody || road.carrier == Carrier::kBody) return {text};
    return {};
}

const std::vector<XmlShapes::Shape>& rightlessXmlShapes() {
    static const std::vector<XmlShapes::Shape> shapes = {
        {"one start tag of many attributes",
         [](std::size_t bytes) {
             // Attributes are added while out.size() + 16 < bytes, which leaves room for the next
             // attribute and the closing "/>". For example, bytes 30 gives " a0=''" and " a1=''",
             // stops at 14 bytes, and ends at 16 bytes. Bytes 0 gives "<e/>".
             std::string out = "<e";
             for (std::size_t i = 0; out.size() + 16 < bytes; ++i)
                 out += " a" + std::to_string(i) + "=''";
             return out + "/>";
         }},
        {"quotes in apostrophes beside a password",
         [](std::size_t bytes) { return inside("<e password='x' a='", "\"", "'/>", bytes); }},
        {"quotes in an element named secret",
         [](std::size_t bytes) {
             // The value is all '"' characters inside apostrophes, in an element whose NAME
             // attribute is srLoginPassword.
             return inside("<PROPERTY NAME=\"srLoginPassword\" VALUE='", "\"", "'/>", bytes);
         }},
        {"quotes inside a secret element",
         [](std::size_t bytes) {
             return inside("<password><v a='", "\"", "'/></password>", bytes);
         }},
    };
    return shapes;
}

const std::vector<TextShape>& rightlessTextShapes() {
    auto unit = [](const std::string& u) {
        // The unit is captured by value, because the maker is called long after this lambda's
        // argument is gone.
        return [u](std::size_t bytes) { return repeated(u, bytes); };
    };
    // Each entry lists, by name, the entries of rightlessTextRoads that the shape goes with.
    static const std::vector<TextShape> shapes = {
        {"pairs a&", unit("a&"), {"form", "query"}},
        {"pairs a=b&", unit("a=b&"), {"form", "query"}},
        {"escaped pairs %61=%62&", unit("%61=%62&"), {"form", "query"}},
        {"password pairs", unit("srLoginPassword=x&"), {"form", "query"}},
        {"one long value",
         [](std::size_t bytes) { return inside("v=", "x", "", bytes); },
         {"form", "query"}},
        {"letters", unit("a"), {"path", "header"}},
        {"segments a/", unit("a/"), {"path"}},
        {"escapes %41", unit("%41"), {"path", "form", "query"}},
        {"two-byte characters", unit("\xC3\xA9"), {"path", "form", "query", "header"}},
        {"three-byte characters", unit("\xE2\x82\xAC"), {"path"}},
        {"quotes and angles", unit("\"<&>"), {"path", "form", "query", "header"}},
    };
    return shapes;
}

}  // namespace bench
