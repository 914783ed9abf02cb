// The route table: every registered page route reaches its handler class with its access
// level, whatever the letter case, and the look-up rules of path, name and "legacyuri" hold.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "agent/core/handlerregistry.h"
#include "agent/core/httprequest.h"
#include "agent/core/requesthandler.h"
#include "agent/core/unknownrequesthandler.h"
#include "agent/handlers/createcsphandler.h"
#include "agent/handlers/grpcfghandlers.h"
#include "agent/handlers/helphandler.h"
#include "agent/handlers/installwizard.h"
#include "agent/handlers/ktrmopthandler.h"
#include "agent/handlers/ktrproxyhandler.h"
#include "agent/handlers/literepository.h"
#include "agent/handlers/literoutes.h"
#include "agent/handlers/logclrhandler.h"
#include "agent/handlers/loghandler.h"
#include "agent/handlers/msghandler.h"
#include "agent/handlers/navhandler.h"
#include "agent/handlers/optionshandler.h"
#include "agent/handlers/xmlmethods.h"
#include "tests/agent/core/dispatchfixture.h"

namespace {

using dispatchtest::getVars;
using dispatchtest::postVars;
using dispatchtest::Vars;

// Each helper builds a request document, lets RequestHandler::Create choose the handler, and
// returns the dynamic type of what it made. The required access is reported through the optional
// pointer.
class RouteTableTest : public dispatchtest::DispatchTest {
protected:
    // The handler the dispatch makes for a request, as a type, with its required access.
    std::type_index handlerOf(const Vars& vars, const std::vector<std::string>& data,
                              std::int32_t* access = nullptr) {
        smartPtr<CgiObel::HttpRequest, 0> request =
            CgiObel::HttpRequest::Create(agenttest::document(vars, data));
        CEcb ecb(&request->controlBlock());
        smartPtr<RequestHandler, 0> handler = RequestHandler::Create(&ecb);
        if (access) *access = handler->GetRequiredAccess();
        // typeid applied to the dereferenced object yields its dynamic type. Applied to the smart
        // pointer it would name the pointer type.
        RequestHandler& h = *handler.get();
        return std::type_index(typeid(h));
    }
    std::type_index get(const std::string& path, const std::string& query = "",
                        std::int32_t* access = nullptr) {
        return handlerOf(getVars(path, query), {}, access);
    }
    // A method call is posted as text/xml with the name in the method element.
    std::type_index method(const std::string& path, const std::string& name,
                           std::int32_t* access = nullptr) {
        const std::string body =
            "<?xml version=\"1.0\"?><method name=\"" + name + "\" type=\"call\"><input/></method>";
        return handlerOf(postVars(path, "text/xml", body), {body}, access);
    }
    // A CIM call names its operation in IMETHODCALL. It is posted to /CIMOM with the
    // HTTP_CIMOPERATION header set.
    std::type_index cimCall(const std::string& name, std::int32_t* access = nullptr) {
        const std::string body =
            "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
            "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"" +
            name + "\"/></SIMPLEREQ></MESSAGE></CIM>";
        Vars vars = postVars("/CIMOM", "application/xml", body);
        vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
        return handlerOf(vars, {body}, access);
    }
};

// For method and CIM rows, path holds the method name instead of a path.
struct Row {
    const char* path;
    std::type_index type;
    std::int32_t access;
};

// Each route is requested both as written and in upper case. Both must reach the same handler type
// with the same required access.
TEST_F(RouteTableTest, PageRoutesReachTheirHandlers) {
    const Row rows[] = {
        {"/ktagent/msg", typeid(GETMsgHandler), READ_ONLY},
        {"/cgi-bin/ktagent/cgi", typeid(GETNavUIHandler), READ_ONLY},
        {"/ktagent", typeid(GETNavUIHandler), READ_ONLY},
        {"/ktagent/navheader", typeid(GETNavHeaderHandler), READ_ONLY},
        {"/ktagent/help", typeid(GETHelpHandler), READ_ONLY},
        {"/ktagent/log", typeid(GETLogHandler), READ_ONLY},
        {"/ktagent/logopts", typeid(POSTLogWizHandler), OPER_READ_WRITE},
        {"/ktagent/clrlogwiz", typeid(GETClrWizHandler), OPER_READ_WRITE},
        {"/ktagent/logclr", typeid(GETLogClrHandler), OPER_READ_WRITE},
        {"/ktagent/configui", typeid(GETOptionsHandler), OPER_READ_WRITE},
        {"/ktagent/install", typeid(POSTUIInstallHandler), OPER_READ_WRITE},
        {"/ktagent/install2", typeid(POSTUIInstall2Handler), OPER_READ_WRITE},
        {"/ktrepository/ktrmfolder", typeid(GETKtrmOptHandler), OPER_READ_WRITE},
        {"/ktrepository/createcsp", typeid(CreateCSPHandler), OPER_READ_WRITE},
    };
    for (const Row& row : rows) {
        std::string upper = row.path;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& path : {std::string(row.path), upper}) {
            // Starting at -1 makes a call that never sets access fail the comparison.
            std::int32_t access = -1;
            EXPECT_EQ(get(path, "", &access), row.type) << path;
            EXPECT_EQ(access, row.access) << path;
        }
    }
}

// Method names are tried as written and in lower case. Each is posted to /KTAgent, a path in mixed
// case.
TEST_F(RouteTableTest, XmlMethodRoutesReachTheirHandlers) {
    const Row rows[] = {
        {"GetVersion", typeid(POSTGetVersionHandler), READ_ONLY},
        {"GetTaskStatus", typeid(POSTGetTaskStatusHandler), READ_ONLY},
        {"GetInventory", typeid(POSTGetInventoryHandler), READ_ONLY},
        {"InstallPackages", typeid(POSTInstallPackagesHandler), OPER_READ_WRITE},
    };
    for (const Row& row : rows) {
        std::string lower = row.path;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string& name : {std::string(row.path), lower}) {
            std::int32_t access = -1;
            EXPECT_EQ(method("/KTAgent", name, &access), row.type) << name;
            EXPECT_EQ(access, row.access) << name;
        }
        // The same method posted to another path matches no entry.
        EXPECT_EQ(method("/ktagent/msg", row.path), typeid(UnknownRequestHandler)) << row.path;
    }
}

// Names are matched in any letter case. DeleteInstance is not in the table and falls to the
// unknown handler.
TEST_F(RouteTableTest, CimRoutesReachTheirHandlers) {
    const Row rows[] = {
        {"EnumerateInstances", typeid(POSTGrpCfgEnumHandler), OPER_READ_WRITE},
        {"ModifyInstance", typeid(POSTGrpCfgModifyHandler), OPER_READ_WRITE},
        {"ApplyToAll", typeid(POSTGrpCfgApplyHandler), OPER_READ_WRITE},
    };
    for (const Row& row : rows) {
        std::string lower = row.path;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string& name : {std::string(row.path), lower}) {
            std::int32_t access = -1;
            EXPECT_EQ(cimCall(name, &access), row.type) << name;
            EXPECT_EQ(access, row.access) << name;
        }
    }
    EXPECT_EQ(cimCall("DeleteInstance"), typeid(UnknownRequestHandler));
}

TEST_F(RouteTableTest, PathAndNameBothDecide) {
    // A page path with a method name, or an unregistered page, matches no entry.
    EXPECT_EQ(method("/ktagent/log", "GetVersion"), typeid(UnknownRequestHandler));
    EXPECT_EQ(method("/ktagent", "NoSuchMethod"), typeid(UnknownRequestHandler));
    EXPECT_EQ(get("/ktagent/nosuchpage"), typeid(UnknownRequestHandler));
    // A path below a page route does not reach that page.
    EXPECT_EQ(get("/ktagent/navheader/x"), typeid(UnknownRequestHandler));
    // The proxy serves every path below its own, at any depth, but not its own path.
    EXPECT_EQ(get("/ktagent/ktrproxy/a/b/c"), typeid(GETKTRProxyHandler));
    EXPECT_EQ(get("/KTAGENT/KTRPROXY/x"), typeid(GETKTRProxyHandler));
    EXPECT_EQ(get("/ktagent/ktrproxy"), typeid(UnknownRequestHandler));
    // "legacyuri" names the route, whatever path the request was sent to.
    EXPECT_EQ(get("/cgi-bin/ktagent/cgi", "legacyuri=/ktagent/help"), typeid(GETHelpHandler));
    EXPECT_EQ(get("/anything", "legacyuri=/KTAGENT/NAVHEADER"), typeid(GETNavHeaderHandler));
}

// Entries are counted by "path|name" in lower case, so entries that differ only in letter case
// count as duplicates. Page routes have an empty name, and the proxy's name is "*".
TEST_F(RouteTableTest, EveryPageRouteIsRegisteredOnce) {
    std::map<std::string, int> seen;
    for (const HandlerRegistry::Entry& e : HandlerRegistry::Instance()->Entries()) {
        std::string key = e.path + "|" + e.name;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ++seen[key];
    }
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
    for (const char* path :
         {"/ktagent/msg", "/cgi-bin/ktagent/cgi", "/ktagent", "/ktagent/navheader", "/ktagent/help",
          "/ktagent/log", "/ktagent/logopts", "/ktagent/clrlogwiz", "/ktagent/logclr",
          "/ktagent/configui", "/ktrepository/ktrmfolder", "/ktrepository/createcsp"})
        EXPECT_EQ(seen[path + std::string("|")], 1) << path;
    EXPECT_EQ(seen["/ktagent/ktrproxy|*"], 1);
    // The proxy's is the one entry for a whole subtree.
    int subtrees = 0;
    for (const HandlerRegistry::Entry& e : HandlerRegistry::Instance()->Entries())
        subtrees += e.name == "*";
    EXPECT_EQ(subtrees, 1);
}

// Each key is first matched on this thread. Eight threads then repeat every look-up 500 times and
// count any result that differs.
TEST_F(RouteTableTest, LookupsFromManyThreadsSeeTheWholeTable) {
    // What one thread finds for each key, every thread finds at the same time.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"/ktagent/msg", ""},         {"/ktagent", ""},
        {"/ktagent/log", ""},         {"/ktagent/logclr", ""},
        {"/ktagent/configui", ""},    {"/ktrepository/ktrmfolder", ""},
        {"/ktagent", "GetVersion"},   {"/ktagent", "InstallPackages"},
        {"/cimom", "ModifyInstance"}, {"/ktagent/ktrproxy/a/b", ""},
        {"/ktagent/nosuchpage", ""},  {"/KTAGENT/HELP", ""},
    };
    const HandlerRegistry* registry = HandlerRegistry::Instance();
    std::vector<const HandlerRegistry::Entry*> expected;
    for (const auto& [path, name] : keys) expected.push_back(registry->Match(path, name));
    // "/KTAGENT/HELP" finds the entry stored as "/ktagent/help", so Match ignores letter case.
    EXPECT_EQ(expected.back()->path, "/ktagent/help");
    // Index 10 is "/ktagent/nosuchpage", which matches no entry.
    EXPECT_EQ(expected[10], nullptr);

    // Each thread adds only to its own element, so no two threads write the same counter.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round)
                for (std::size_t i = 0; i < keys.size(); ++i)
                    mismatches[t] += registry->Match(keys[i].first, keys[i].second) != expected[i];
        });
    // All threads are joined before any count is read.
    for (std::thread& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

// The lite repository's front routes: asked before the classification, matched on the GET's
// legacy URI (its start, case counting) or on any XML post, and only while it runs.
TEST_F(RouteTableTest, LiteRepositoryFrontRoutesAnswerOnlyWhileItRuns) {
    // An XML method call, used as the body of the POST rows.
    const std::string call =
        "<?xml version=\"1.0\"?><method name=\"SRGetVersion\" type=\"call\"><input/></method>";
    struct Row {
        const char* what;
        Vars vars;
        // typeid(void) marks a row that no front route may answer.
        std::type_index type;  // typeid(void): no front route
        std::int32_t access;
    };
    const std::type_index none = typeid(void);
    // Cases where the GET legacy URI's start matches a repository route, in the same letter case,
    // reach that route's handler. A path alone without legacyuri does not, nor does a form post.
    // An XML post to any path with a mixed-case content type reaches the method handler.
    const Row rows[] = {
        {"download", getVars("/c", "legacyuri=/ktrepository/repository%3Ffile%3Da.rpm"),
         typeid(LiteFileHandler), ANY_CALLER},
        {"download below", getVars("/c", "legacyuri=/ktrepository/repository/a.rpm"),
         typeid(LiteFileHandler), ANY_CALLER},
        {"folder page below", getVars("/c", "legacyuri=/ktrepository/ktrmfolder/x"),
         typeid(GETKtrmOptHandler), OPER_READ_WRITE},
        {"automatic-update page", getVars("/c", "legacyuri=/ktrepository/autoupdate"),
         typeid(AutoUpdatePageHandler), ANY_CALLER},
        {"catalog", getVars("/c", "legacyuri=/ktrepository/catalog&format=html"),
         typeid(CatalogPageHandler), ANY_CALLER},
        {"method to any path", postVars("/x", "Application/XML; charset=utf-8", call),
         typeid(LiteMethodHandler), ANY_CALLER},
        {"other letter case", getVars("/c", "legacyuri=/KTrepository/catalog"), none, -1},
        {"path without legacy URI", getVars("/ktrepository/catalog"), none, -1},
        {"form post",
         postVars("/ktrepository/ktrmfolder", "application/x-www-form-urlencoded", call), none, -1},
        {"other page", getVars("/c", "legacyuri=/ktagent/log"), none, -1},
    };
    // Every row runs with a repository folder set and then with none. With none set, FindFront
    // must answer nothing.
    for (const bool on : {true, false}) {
        setLiteRepositoryFolder(on ? uString("/srv/repo") : uString());
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (on ? ", on" : ", off"));
            // Where a row's first variable is POST, the call is passed as request data. GET rows
            // send no data.
            const std::vector<std::string> data = row.vars.front().second == "POST"
                                                      ? std::vector<std::string>{call}
                                                      : std::vector<std::string>{};
            smartPtr<CgiObel::HttpRequest, 0> request =
                CgiObel::HttpRequest::Create(agenttest::document(row.vars, data));
            CEcb ecb(&request->controlBlock());
            smartPtr<RequestHandler, 0> handler = HandlerRegistry::Instance()->FindFront(&ecb);
            if (!on || row.type == none) {
                EXPECT_TRUE(handler.isNull());
                continue;
            }
            ASSERT_FALSE(handler.isNull());
            RequestHandler& h = *handler.get();
            EXPECT_EQ(std::type_index(typeid(h)), row.type);
            EXPECT_EQ(h.GetRequiredAccess(), row.access);
            // Every front handler reached by a GET must report a GET request kind.
            if (row.vars.front().second == "GET") {
                EXPECT_EQ(h.GetRequestKind(), RK_GET);
            }
        }
    }
    // The folder is cleared again so that later tests run with the repository off.
    setLiteRepositoryFolder(uString());
}

}  // namespace
