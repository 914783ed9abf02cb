// The peers of the inventory benchmarks: a snmpd serving 300 components (240 software rows, 60
// firmware rows) and the repository stand-in over TLS offering a version of every one of them,
// with a reference bundle of all their packages.
#pragma once

#include <memory>
#include <string>

#include "tests/support/mgmthost.h"
#include "tests/support/snmpagent.h"
#include "tests/support/tempdir.h"

namespace invbench {

constexpr int kSoftwareRows = 240;
constexpr int kFirmwareRows = 60;
constexpr char kBundle[] = "bench-bundle.xml";

inline std::string softwareName(int row) { return "package" + std::to_string(row); }
inline std::string softwareVersion(int row) { return "1." + std::to_string(row); }

inline testsupport::SnmpRows rows() {
    testsupport::SnmpRows rows;
    rows.software.push_back({1, 2, 1, "QVKTA.noarch", "The agent", "7.3.2-0"});
    rows.software.push_back({2, 2, 1, "net-snmp", "SNMP agent", "5.9.3"});
    for (int r = 3; r <= kSoftwareRows; ++r)
        rows.software.push_back({static_cast<unsigned>(r), 2, 1, softwareName(r),
                                 "Package number " + std::to_string(r), softwareVersion(r)});
    rows.firmware.push_back({1, 1, 5, "System ROM", "2024.01", "Slot 0", "ROM.A", "boot", 1});
    for (int r = 2; r <= kFirmwareRows; ++r)
        rows.firmware.push_back({static_cast<unsigned>(r), 1, 6, "Firmware " + std::to_string(r),
                                 "2." + std::to_string(r), "Slot " + std::to_string(r),
                                 "FW" + std::to_string(r), "detail", 1700000000});
    return rows;
}

// The offer file: one bundle version per component, the same as installed, and a bundle of
// all their packages.
inline std::string offer(bool busy = false) {
    std::string versions, packages;
    auto add = [&](const std::string& key, const std::string& version) {
        const std::string package = key + "-" + version + ".rpm";
        versions += std::string(versions.empty() ? "" : ", ") + "\"" + key +
                    "\": [{\"category\": \"bundle\", \"value\": \"" + version +
                    "\", \"package\": \"" + package + "\", \"status\": \"0\"}]";
        packages += std::string(packages.empty() ? "" : ", ") + "\"" + package + "\"";
    };
    for (int r = 3; r <= kSoftwareRows; ++r) add(softwareName(r), softwareVersion(r));
    for (int r = 2; r <= kFirmwareRows; ++r)
        add("FW" + std::to_string(r), "2." + std::to_string(r));
    return "{\"versions\": {" + versions +
           "}, \"status\": \"0\", \"bundle\": {\"name\": " + "\"Reference\", \"packages\": [" +
           packages + "]}" + (busy ? ", \"busy\": true" : "") + "}";
}

// snmpd (on the process's test port, exported to children) and the stand-in at a random
// 127.x.y.z with the repository's port 7443.
class Peers {
public:
    Peers() : work_("invbench-peers") {
        testsupport::SnmpAgent::port();
        snmp_ = std::make_unique<testsupport::SnmpAgent>(rows());
        testsupport::writeFile(work_.sub("offer.json"), offer());
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;
        options.extraArgs = {"--catalog-offer", work_.sub("offer.json")};
        host_ = std::make_unique<testsupport::MgmtHost>(work_.path(), options);
    }
    bool ready() const { return snmp_->started(); }
    const std::string& repository() const { return host_->address(); }
    std::size_t requests() const { return host_->requests().size(); }

private:
    testsupport::TempDir work_;
    std::unique_ptr<testsupport::SnmpAgent> snmp_;
    std::unique_ptr<testsupport::MgmtHost> host_;
};

}  // namespace invbench
