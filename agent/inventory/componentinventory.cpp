/*
 * Builds the device's component inventory. It always starts with two fixed software rows; when
 * SNMP is usable and the local agent answers the probe, it adds the rows of the software and
 * firmware tables, walked with GETNEXT, and the device model. walkTable turns the column-ordered
 * cells of a table into one ComponentRecord per row and hands them to ComponentSet::insert, which
 * keeps software rows sorted and without duplicates ahead of all other rows. getComponentInventory
 * runs entirely under snmpInventoryLock, which also guards the flag that limits the unavailability
 * event to one log entry per outage.
 */
#include "agent/inventory/componentinventory.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "agent/inventory/communities.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/snmpaccess.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"

namespace {

// Sub-identifiers of a cell's object id: the column, then the row.
constexpr std::size_t kColumnAt = 12;
// A cell id is the 12-part table id followed by the column and then the row index. The cell of
// column 4 in row 7 therefore ends in 4, 7.
constexpr std::size_t kRowAt = 13;
constexpr std::size_t kCellOidLength = 14;
// The table's own sub-identifiers (7th to 12th) that every cell repeats.
constexpr std::size_t kTablePartFrom = 6;
// SNMPv1's answer to a GETNEXT past the end of the agent's view.
constexpr long kNoSuchName = 2;

// Guarded by snmpInventoryLock.
bool snmpFailureLogged = false;

// Rank of a software-side status in the order: 2, then 3, then the others.
int statusRank(std::uint32_t status) { return status == 2 ? 0 : status == 3 ? 1 : 2; }

// Statuses 5, 2, 1, 3 sort as 2, 3, 1, 5, and equal statuses sort by name. A record that matches a
// held one in both status and name counts as the same entry in ComponentSet::insert.
bool softwareBefore(const ComponentRecord& a, const ComponentRecord& b) {
    const int ra = statusRank(a.status), rb = statusRank(b.status);
    if (ra != rb) return ra < rb;
    if (a.status != b.status) return a.status < b.status;
    return a.name < b.name;
}

std::string lowered(std::string text) {
    // The cast to unsigned char keeps bytes above 127 a valid argument for tolower.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Sets one field of a software row from its column.
void setSoftwareColumn(ComponentRecord& r, unsigned long column, const SnmpAnswer& a) {
    switch (column) {
        case 2:
            r.status = static_cast<std::uint32_t>(a.integer);
            break;
        case 3:
            r.type = static_cast<std::uint32_t>(a.integer);
            break;
        case 4: {
            const std::string name = lowered(a.octets);
            // For "Net-SNMP.x86" the name becomes "net-snmp". Without a dot the whole lowered text
            // is kept, since find gives npos.
            r.name = uString(name.substr(0, name.find('.')));
            break;
        }
        case 5:
            r.description = uString(a.octets);
            break;
        case 8:
            r.version = uString(a.octets);
            break;
        default:
            break;
    }
}

// Sets one field of a firmware row from its column.
void setFirmwareColumn(ComponentRecord& r, unsigned long column, const SnmpAnswer& a) {
    switch (column) {
        case 2:
            r.status = static_cast<std::uint32_t>(a.integer);
            break;
        case 3:
            r.type = static_cast<std::uint32_t>(a.integer);
            break;
        case 4:
            r.description = uString(a.octets);
            break;
        case 5:
            r.version = uString(a.octets);
            break;
        case 6:
            r.location = uString(a.octets);
            break;
        case 8:
            r.name = uString(lowered(a.octets));
            break;
        case 9:
            r.detail = uString(a.octets);
            break;
        case 10:
            // The column's integer goes into tm_sec alone, and the other fields of date are left
            // as they were.
            r.date.tm_sec = static_cast<int>(a.integer);
            break;
        default:
            break;
    }
}

using ColumnSetter = void (*)(ComponentRecord&, unsigned long, const SnmpAnswer&);

bool walkTable(const char* peer, const char* community, const unsigned long (&tableOid)[12],
               std::int32_t kind, ColumnSetter setColumn, ComponentSet& records) {
    // If the session did not open, false is returned before anything is added.
    SnmpSession session(peer, community);
    if (!session.isOpen()) return false;
    const SnmpOid table(std::begin(tableOid), std::end(tableOid));
    // Rows gather here and reach records only after the walk ends, so a walk that throws adds
    // nothing.
    std::map<std::uint32_t, ComponentRecord> rows;
    SnmpOid asked = table;
    for (;;) {
        const SnmpAnswer answer = session.getNext(asked);
        if (answer.outcome == SnmpAnswer::kNoAnswer) break;
        if (answer.outcome == SnmpAnswer::kFailed) {
            // SNMPv1 noSuchName ends the walk as the end of the agent's view. Any other error
            // status is thrown as COsInterfaceException.
            if (answer.errorStatus == kNoSuchName) break;
            throw COsInterfaceException(answer.errorStatus);
        }
        if (answer.outcome == SnmpAnswer::kNoVariable) break;
        const SnmpOid& cell = answer.oid;
        // The walk also ends at the first cell that is too short or whose 7th to 12th
        // sub-identifiers differ from the table's, which is the first cell past the table. The
        // walk still returns true in that case.
        if (cell.size() < kCellOidLength ||
            !std::equal(table.begin() + kTablePartFrom, table.end(), cell.begin() + kTablePartFrom))
            break;
        // An agent that answers with an id not after the one asked would keep the walk going.
        if (!std::lexicographical_compare(asked.begin(), asked.end(), cell.begin(), cell.end()))
            break;
        const unsigned long column = cell[kColumnAt];
        const auto row = static_cast<std::uint32_t>(cell[kRowAt]);
        // GETNEXT order runs column by column, so column 1 visits every row first. Later columns
        // only fill rows opened there, and a row seen again in column 1 starts over empty.
        if (column == 1) {
            ComponentRecord fresh;
            fresh.kind = kind;
            fresh.rowIndex = row;
            rows[row] = fresh;
        } else {
            auto found = rows.find(row);
            if (found != rows.end()) setColumn(found->second, column, answer);
        }
        asked = cell;
    }
    // The map hands rows over in ascending row index.
    for (const auto& row : rows) records.insert(row.second);
    return true;
}

ComponentRecord fixedRecord(const uString& name, const uString& description,
                            const uString& version) {
    ComponentRecord r;
    r.kind = ComponentRecord::kSoftware;
    r.status = 2;
    r.name = name;
    r.description = description;
    r.version = version;
    return r;
}

ComponentRecord agentRecord() {
    return fixedRecord(
        InvConst::kAgentName,
        ktLog::GetMessageText(InvConst::kMsgAgentDescription, ktLog::NoArgs, uString()),
        OsUtil::getVersion());
}

bool nameHolds(const ComponentRecord& r, const char* part) {
    return r.name.str().find(part) != std::string::npos;
}

}  // namespace

// records_ keeps the software rows, sorted by softwareBefore, in its first softwareCount_ places,
// and every other row after them.
bool ComponentSet::insert(const ComponentRecord& record) {
    if (record.kind == ComponentRecord::kFresh) return false;
    if (record.kind != ComponentRecord::kSoftware) {
        // Each non-software row goes right after the software rows, ahead of those inserted
        // earlier, so firmware rows 1, 2, 3 from a walk end up as 3, 2, 1.
        records_.insert(records_.begin() + static_cast<long>(softwareCount_), record);
        return true;
    }
    const auto softwareEnd = records_.begin() + static_cast<long>(softwareCount_);
    const auto at = std::lower_bound(records_.begin(), softwareEnd, record, softwareBefore);
    // lower_bound gives the first row not before the new one. If the new one is not before that
    // row either, the two share status and name, and the new row is dropped with false.
    if (at != softwareEnd && !softwareBefore(record, *at)) return false;  // the same entry
    records_.insert(at, record);
    ++softwareCount_;
    return true;
}

bool walkSoftwareTable(const char* peer, const char* community, ComponentSet& records) {
    return walkTable(peer, community, InvConst::kSoftwareTableOid, ComponentRecord::kSoftware,
                     setSoftwareColumn, records);
}

bool walkFirmwareTable(const char* peer, const char* community, ComponentSet& records) {
    return walkTable(peer, community, InvConst::kFirmwareTableOid, ComponentRecord::kFirmware,
                     setFirmwareColumn, records);
}

bool getComponentInventory(ComponentSet& records, uString& model) {
    std::lock_guard<std::recursive_mutex> hold(snmpInventoryLock());
    const bool usable = isSnmpUsable();
    // The two fixed rows go in whether or not SNMP can be used.
    records.insert(
        fixedRecord(InvConst::kBavoName, InvConst::kBavoDescription, InvConst::kBavoVersion));
    records.insert(
        fixedRecord(InvConst::kLodName, InvConst::kLodDescription, InvConst::kLodVersion));
    if (!usable) {
        // The event is logged once per stretch of unavailability, because a usable call clears the
        // flag below.
        if (!snmpFailureLogged) {
            ktLog::Instance()->Write(KTALog::Event(InvConst::kMsgSnmpUnavailable));
            snmpFailureLogged = true;
        }
        records.insert(agentRecord());
        return true;
    }
    snmpFailureLogged = false;
    const uString community = chooseCommunity();
    const char* peer = InvConst::kSnmpPeer;
    bool result = probeSnmpAgent(peer, community.c_str());
    // For the model-only request, the software walk and its check are skipped and the model is
    // fetched into the cleared string. The firmware walk below still runs and fetches the model
    // again.
    if (result && model == InvConst::kOnlyModel) {
        model = uString();
        getSnmpValue(peer, community.c_str(), model);
    } else if (result) {
        // A walk that throws ends the call with its exception: the guard releases the lock, and
        // the agent row is not added.
        result = walkSoftwareTable(peer, community.c_str(), records);
        if (result) {
            // The set, fixed rows included, must hold a row naming the agent and a row naming an
            // SNMP daemon package ("ucdsnmp", "ucd-snmp" or "net-snmp"). If either is missing, the
            // result is false and the firmware walk is skipped.
            int agents = 0, snmpAgents = 0;
            for (const ComponentRecord& r : records) {
                if (nameHolds(r, InvConst::kAgentName))
                    ++agents;
                else if (nameHolds(r, "ucdsnmp") || nameHolds(r, "ucd-snmp") ||
                         nameHolds(r, "net-snmp"))
                    ++snmpAgents;
            }
            if (agents == 0 || snmpAgents == 0) result = false;
        }
    }
    if (result) {
        result = walkFirmwareTable(peer, community.c_str(), records);
        if (result) getSnmpValue(peer, community.c_str(), model);
    }
    // A set of size two, as when nothing was added to the two fixed rows of an empty set, gets the
    // agent's own row.
    if (records.size() == 2) records.insert(agentRecord());
    return result;
}

// Clears the once-per-outage flag, so the next unusable call logs the event again.
void resetSnmpFailureLoggedForTests() {
    std::lock_guard<std::recursive_mutex> hold(snmpInventoryLock());
    snmpFailureLogged = false;
}
