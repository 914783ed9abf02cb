// The real ktagent with requests whose stated body length (CONTENT_LENGTH) is true or lying,
// for the body-length tests and their memory-peak tests: the table of claims, and the roads that
// read a body, each checking the answers it gives. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace bodylength {

using testsupport::readFile;

// A claimed length, from the body's true size n; "absent" sends no CONTENT_LENGTH at all.
struct Claim {
    const char* what;
    std::function<std::string(std::size_t n)> value;
    // Whether the lite repository takes the body as its inventory (the one road that reads the
    // length): only when the length is there and no more than what arrived.
    bool liteTakesIt;
};

inline const std::vector<Claim>& claims() {
    static const std::vector<Claim> table = {
        {"true", [](std::size_t n) { return std::to_string(n); }, true},
        {"below", [](std::size_t n) { return std::to_string(n / 2); }, true},
        {"above", [](std::size_t n) { return std::to_string(n + 1000); }, false},
        {"zero", [](std::size_t) { return std::string("0"); }, false},
        {"absent", nullptr, false},
        {"a gigabyte", [](std::size_t) { return std::string("1000000000"); }, false},
        {"2^32 - 1", [](std::size_t) { return std::string("4294967295"); }, false},
        // Cut to 32 bits it would read as the true size.
        {"2^32 + n", [](std::size_t n) { return std::to_string((1ull << 32) + n); }, false},
        {"2^64 - 1", [](std::size_t) { return std::string("18446744073709551615"); }, false},
        {"-1", [](std::size_t) { return std::string("-1"); }, false},
        {"signed", [](std::size_t n) { return "+" + std::to_string(n); }, false},
        {"not a number", [](std::size_t) { return std::string("12abc"); }, false},
        {"empty", [](std::size_t) { return std::string(); }, false},
    };
    return table;
}

// The request variables of a POST whose CONTENT_LENGTH is the claim.
inline Vars withClaim(Vars vars, const Claim& claim, std::size_t n) {
    for (auto it = vars.begin(); it != vars.end(); ++it) {
        if (it->first != "CONTENT_LENGTH") continue;
        if (claim.value)
            it->second = claim.value(n);
        else
            vars.erase(it);
        break;
    }
    return vars;
}

inline constexpr char kInventoryCall[] =
    "<method name=\"SRExtendSoftwareInventory\" type=\"call\"><input><softwareInventory/>"
    "</input></method>";
inline constexpr char kVersionCall[] =
    "<?xml version=\"1.0\"?><method name=\"GetVersion\" type=\"call\"><caller taskid=\"T1\" "
    "name=\"mgr\"/></method>";

class BodyLengthTest : public DaemonTest {
protected:
    // With the lite repository on (a folder and no outside programs: an inventory that reaches
    // them ends in status 500 after its text was stored in appout.xml). Without the busy page's
    // stylesheet the catalog's runs never answer for the method.
    void startLite() {
        std::filesystem::remove(etc("sm/xsl/busyinv.xsl"));
        enableLiteRepository(root_, root_.under("/srv/repo"));
        start({{"PATH", root_.under("/nothing")}});
    }

    bool alive() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // Inline, or through the request file of the datagram protocol.
    cgifront::Reply send(const Vars& vars, const std::string& body, bool throughFile) {
        cgifront::FrontEnd frontEnd;
        cgifront::Request r{vars, {body}};
        cgifront::Reply reply;
        EXPECT_TRUE(frontEnd.exchange(r, reply, 20000, throughFile)) << frontEnd.error();
        return reply;
    }

    // Each claim on the lite repository's inventory method and on an XML method of the agent.
    void expectLiteAnswers(bool throughFile) {
        const std::string call = kInventoryCall, version = kVersionCall;
        const std::string appout = etc("sm/cache/appout.xml");
        for (const Claim& claim : claims()) {
            SCOPED_TRACE(claim.what);
            std::filesystem::remove(appout);
            const cgifront::Reply r =
                send(withClaim(postVars("/ktagent", "text/xml", call), claim, call.size()), call,
                     throughFile);
            EXPECT_EQ(r.status(), 500) << r.header << r.body;
            if (claim.liteTakesIt)
                EXPECT_EQ(readFile(appout), call);
            else
                EXPECT_FALSE(std::filesystem::exists(appout));
            const cgifront::Reply v =
                send(withClaim(postVars("/ktagent", "text/xml", version, kReadOnlyRights), claim,
                               version.size()),
                     version, throughFile);
            EXPECT_NE(v.body.find("<version>"), std::string::npos) << v.header << v.body;
        }
    }

    // Each claim on roads that read the body that arrived and no length: an XML method, a CIM
    // call and a form, each answered as with the true length.
    void expectBodiesThatArrivedRead() {
        const std::string version = kVersionCall, cim = kUnknownCimCall;
        int page = 0;
        for (const Claim& claim : claims()) {
            SCOPED_TRACE(claim.what);
            const cgifront::Reply xml =
                request(withClaim(postVars("/ktagent", "text/xml", version, kReadOnlyRights), claim,
                                  version.size()),
                        {version});
            EXPECT_EQ(xml.status(), 200) << xml.header;
            EXPECT_NE(xml.body.find("<version>"), std::string::npos) << xml.body;

            const cgifront::Reply c =
                request(withClaim(cimCallVars(cim), claim, cim.size()), {cim});
            EXPECT_EQ(c.status(), 405) << c.header;
            EXPECT_NE(c.body.find("CODE=\"17\""), std::string::npos) << c.body;

            // The log options form, each time with the other page size it offers.
            const std::string size = ++page % 2 ? "50" : "100";
            const std::string form = "method=logoptions&ktLogPageSize=" + size;
            Vars formVars = postVars("/ktagent/logopts", "application/x-www-form-urlencoded", form);
            formVars.push_back({"HTTP_USERLEVEL", "4"});
            const cgifront::Reply f = request(withClaim(formVars, claim, form.size()), {form});
            EXPECT_EQ(f.status(), 200) << f.header;
            EXPECT_EQ(SmCfg(nullptr).getValue(uString("ktLogPageSize")).str(), size) << f.body;
        }
    }

    // A request file one byte over the bound (sparse: nothing is written) is refused at once,
    // unread.
    void expectOversizedFileRefused() {
        cgifront::FrontEnd frontEnd;
        const std::string file =
            frontEnd.socketDir() + "/request" + std::to_string(frontEnd.number());
        {
            std::ofstream out(file, std::ios::binary);
            out << "<request>";
        }
        std::filesystem::resize_file(file, 64 * 1024 * 1024 + 1);
        ASSERT_TRUE(frontEnd.sendDatagram(
            cgifront::makeDatagram(file + '\0', 0, static_cast<std::uint32_t>(frontEnd.number()))));
        cgifront::Reply big;
        ASSERT_TRUE(frontEnd.receive(big, 20000)) << frontEnd.error();
        EXPECT_EQ(big.status(), 413) << big.header;
        EXPECT_FALSE(std::filesystem::exists(file));
    }

    // After a table of claims: the daemon serves on.
    void expectServing() {
        ASSERT_TRUE(alive()) << stderrText();
        const cgifront::Reply r = request(
            postVars("/ktagent", "text/xml", kVersionCall, kReadOnlyRights), {kVersionCall});
        EXPECT_EQ(r.status(), 200) << r.header;
    }
};

}  // namespace bodylength
}  // namespace e2e
