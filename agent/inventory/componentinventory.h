// The component inventory: one ComponentRecord per row of the host agents' software and
// firmware version tables (read over SNMP), three fixed records for the agent's own tools, and
// the server's model text. Passes may run on several request threads at once: their SNMP phase
// is serialised by snmpInventoryLock (snmpaccess.h). Records live in the caller's set.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "foundation/ustring.h"

// One installed component. A fresh record has kind -1, every number 0 and every text empty.
struct ComponentRecord {
    static constexpr std::int32_t kFresh = -1;
    static constexpr std::int32_t kSoftware = 0;  // software table rows and the fixed records
    static constexpr std::int32_t kFirmware = 1;

    std::int32_t kind = kFresh;
    std::uint32_t rowIndex = 0;  // the table row it came from; 0 for fixed records
    std::uint32_t status = 0;    // column 2: software status, firmware category
    std::uint32_t type = 0;      // column 3: software type, firmware device type
    uString name;                // the item key of the inventory document
    uString description;
    uString version;
    uString detail;    // firmware: column 9
    std::tm date{};    // never filled, except firmware column 10 in tm_sec
    uString location;  // firmware: column 6
};

// The records of one pass in their fixed order: software-side records first, those of status 2,
// then of status 3, then of other statuses (by status), each group by name; then the firmware
// records, the latest inserted first. A software-side record with the status and name of one
// present is not added; firmware records are never merged. A plain value, not shared between
// threads.
class ComponentSet {
public:
    using const_iterator = std::vector<ComponentRecord>::const_iterator;

    // False when the record was not added (a duplicate, or a fresh record).
    bool insert(const ComponentRecord& record);
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const_iterator begin() const { return records_.begin(); }
    const_iterator end() const { return records_.end(); }

private:
    std::vector<ComponentRecord> records_;  // in iteration order
    std::size_t softwareCount_ = 0;         // the software-side records lead
};

// One pass: the fixed records, the software table (skipped when `model` is "onlymodel", any
// case), the firmware table and the model (into `model`, when it could be read). True when the
// host agents are not usable (logged as event 102 once per outage) or everything answered;
// false when a probe, a walk or the check of the software table failed. An agent's error answer
// throws COsInterfaceException with the records gathered so far left in `records`.
bool getComponentInventory(ComponentSet& records, uString& model);

// One table walk by GETNEXT into `records`. False when no session opens; throws
// COsInterfaceException on an error answer (noSuchName ends the walk as the end of the view).
bool walkSoftwareTable(const char* peer, const char* community, ComponentSet& records);
bool walkFirmwareTable(const char* peer, const char* community, ComponentSet& records);

// Forgets that event 102 was logged (tests only).
void resetSnmpFailureLoggedForTests();
