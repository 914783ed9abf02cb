// A CIM client written elsewhere (wbemcli, Debian package sblim-wbemcli) against the real daemon
// through the HTTP gateway: it reads the settings with EnumerateInstances, and the intrinsic
// methods the agent does not offer reach it as errors.
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/e2e/gatewayserver.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using testsupport::readFile;

const char kWbemcli[] = "/usr/bin/wbemcli";
const char kClassPath[] = "/root/cimv2:KTA_AgentSettings";

struct ClientRun {
    int exitCode = -1;
    std::string out, err;
};

class CimClientTest : public DaemonTest {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kWbemcli, X_OK), 0) << "wbemcli is missing: make deps installs it";
        // The inventory refresh of EnumerateInstances meets no host agent: its waits scaled down.
        ASSERT_NO_FATAL_FAILURE(start({{"QVKTATIMESCALE", "0.02"}}));
        work_ = std::make_unique<testsupport::TempDir>("kta-e2e-wbemcli");
    }
    void TearDown() override { gateway_.reset(); }

    // The gateway in front of the agent, its user holding `rights`.
    std::string gateway(const std::string& rights = kReadWriteRights) {
        httpgw::Config config;
        config.pageRoots = {etc("sm")};
        for (auto& [name, value] : config.hostVars)
            if (name == "HTTP_ktagent_Prop") value = rights;
        gateway_ = std::make_unique<testsupport::GatewayServer>(config);
        return gateway_->base();
    }

    // wbemcli with the arguments, from a folder of its own (it reads ./wbemcli.ind).
    ClientRun wbemcli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/timeout", "60", kWbemcli};
        argv.insert(argv.end(), args.begin(), args.end());
        OsUtil::ProcessOptions options;
        options.workingDir = work_->path();
        options.stderrFile = work_->sub("stderr");
        ClientRun run;
        const int status = OsUtil::runProcessOutput(argv, run.out, options);
        run.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = readFile(work_->sub("stderr"));
        return run;
    }

    void setSetting(const char* key, const char* text) {
        SmCfg settings(nullptr);
        settings.setValue(key, text);
        ASSERT_TRUE(settings.save());
    }

    // The DES hex form of a text under this installation's key.
    static std::string desHex(const std::string& text) {
        SmCfg crypt(nullptr);
        crypt.getSettings().set("x", text);
        crypt.encryptValue("x");
        return crypt.getValue("x").str();
    }

    std::unique_ptr<testsupport::TempDir> work_;
    std::unique_ptr<testsupport::GatewayServer> gateway_;
};

TEST_F(CimClientTest, EnumerateInstancesListsEverySetting) {
    setSetting("referenceBundlekit", "kit \"q\" & <b> \xC3\xA9,x=y");
    setSetting("srLoginAccountName", " acct ");
    setSetting("ktLogPageSize", "");
    const std::string settingsBefore = readFile(etc("ktagent.conf"));
    const std::string base = gateway();

    // -nl: the instance's path, then one line -NAME="VALUE" per property, values as read.
    const ClientRun run = wbemcli({"-nl", "ei", base + kClassPath});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::istringstream lines(run.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, base.substr(std::string("http://").size()) + kClassPath + ".Name=\"ktagent\"");
    std::map<std::string, std::string> shown;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const std::size_t eq = line.find("=\"");
        ASSERT_TRUE(line[0] == '-' && eq != std::string::npos && line.back() == '"') << line;
        shown[line.substr(1, eq - 1)] = line.substr(eq + 2, line.size() - eq - 3);
    }
    const std::map<std::string, std::string> expected = {
        {"ktLogAgingDays", "90"},
        {"ktLogPageSize", "25"},
        {"mandatorySP", ""},
        {"referenceBundlekit", "kit \"q\" & <b> \xC3\xA9,x=y"},
        {"softwareRepository", ""},
        {"srLoginAccountName", " acct "},
        {"srLoginPassword", desHex("")},
        {"usernamepassword", ""},
        {"versionsMatchSP", ""},
    };
    EXPECT_EQ(shown, expected) << run.out;
    EXPECT_EQ(readFile(etc("ktagent.conf")), settingsBefore);
}

TEST_F(CimClientTest, WhatTheAgentDoesNotServeReachesTheClientAsAnError) {
    const std::string settingsBefore = readFile(etc("ktagent.conf"));
    const std::string instance = std::string(kClassPath) + ".Name=\"ktagent\"";
    struct Case {
        const char* what;
        std::string rights;
        std::vector<std::string> args;  // the object path follows the gateway's address
        const char* method;             // the method the agent logs as not served; "" for none
    };
    const Case cases[] = {
        {"GetInstance", kReadWriteRights, {"gi", instance}, "GetInstance"},
        {"EnumerateInstanceNames", kReadWriteRights, {"ein", kClassPath}, "EnumerateInstanceNames"},
        // The client's ModifyInstance asks for the instance first.
        {"ModifyInstance",
         kReadWriteRights,
         {"mi", instance, "ktLogPageSize=\"30\""},
         "GetInstance"},
        {"read-only user", kReadOnlyRights, {"ei", kClassPath}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = gateway(c.rights);
        std::vector<std::string> args = c.args;
        args[1] = base + args[1];
        const std::size_t logBefore = logText().size();
        const ClientRun run = wbemcli(args);
        EXPECT_EQ(run.exitCode, 16) << run.out << run.err;
        EXPECT_NE(run.err.find("HTTP response code said error"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        const std::string logged = logText().substr(logBefore);
        if (*c.method) {
            // Logged as a request not served, with the request the client sent.
            EXPECT_NE(logged.find("<msgid>701</msgid>"), std::string::npos) << logged;
            EXPECT_NE(logged.find(std::string("NAME=\"") + c.method + "\""), std::string::npos)
                << logged;
        } else {
            EXPECT_NE(logged.find("<msgid>702</msgid>"), std::string::npos) << logged;
        }
        EXPECT_EQ(readFile(etc("ktagent.conf")), settingsBefore);
    }
}

}  // namespace
}  // namespace e2e
