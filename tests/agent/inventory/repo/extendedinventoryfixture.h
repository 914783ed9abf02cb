// The extended inventory against the management-host stand-in over TLS, whose switches the
// tests change while it runs, for the extended inventory's tests and its cost tests. Used from
// the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/inventory/oskey.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace extendedinventorytest {

inline constexpr char kLocal[] =
    "<softwareInventory version=\"2.0\"><installedSoftware><swItemList snmp_failed=\"no\">"
    "<swItem><key>qvkta</key><installedVer>7.3.2-0</installedVer><name>"
    "<name_xlate lang=\"en\">Agent</name_xlate></name></swItem>"
    "</swItemList><BIOS><ROM/></BIOS></installedSoftware><product_info/></softwareInventory>";

class ExtendedInventory : public invtest::InventoryTest {
protected:
    // Further switches of the stand-in.
    virtual std::vector<std::string> hostArgs() const { return {}; }
    void SetUp() override {
        InventoryTest::SetUp();
        // The model pass meets no SNMP agent: it asks a port nothing answers, held for the
        // program's life (the port is read once a process).
        OsUtil::setTimeScaleForTests(0.05);
        static const testsupport::SilentUdpPort* const silentSnmp = new testsupport::SilentUdpPort;
        setenv("QVKTASNMPPORT", std::to_string(silentSnmp->port()).c_str(), 1);
        setenv("QVKTAUNITYOSKEY", "1116", 1);
        resetOsKeyForTests();
        work_ = std::make_unique<testsupport::TempDir>("invrepo-host");
        offerPath_ = work_->sub("offer.json");
        testsupport::writeFile(offerPath_, "{}");
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;
        options.extraArgs = {"--catalog-offer", offerPath_};
        const std::vector<std::string> extra = hostArgs();
        options.extraArgs.insert(options.extraArgs.end(), extra.begin(), extra.end());
        host_ = std::make_unique<testsupport::MgmtHost>(work_->path(), options);
        local_.parse(kLocal);
    }
    void TearDown() override {
        host_.reset();
        unsetenv("QVKTAUNITYOSKEY");
        resetOsKeyForTests();
        OsUtil::setTimeScaleForTests(1.0);
        InventoryTest::TearDown();
    }
    // Changes switches of the running stand-in.
    void configure(const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput(
            {"/usr/bin/curl", "-s", "--cacert", testsupport::MgmtHost::certsDir() + "/clientca.pem",
             host_->httpsUrl("/_config?" + query)},
            out);
    }
    void settings(std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> values = {
            {"softwareRepository", host_->address()},
            {"srLoginAccountName", "admin"},
            {"srLoginPassword", "secret"},
            {"usernamepassword", "yes"}};
        values.insert(values.end(), extra.begin(), extra.end());
        invtest::writeSettings(values);
    }

    std::unique_ptr<testsupport::TempDir> work_;
    std::string offerPath_;
    std::unique_ptr<testsupport::MgmtHost> host_;
    testsupport::XmlDoc local_;
};

}  // namespace extendedinventorytest
