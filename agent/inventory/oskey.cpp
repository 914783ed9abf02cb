/*
 * Maps the host's distribution and version word to the operating-system key through a fixed table,
 * and keeps the result in a process-wide cache guarded by one mutex. getOsKey takes the cache if
 * it is filled, else the environment override, else the release facts, using the second and third
 * entries as distribution and version. Rows are tried in table order and the first match wins.
 * resetOsKeyForTests puts the not-computed marker back so the next call derives the key again.
 */
#include "agent/inventory/oskey.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "agent/inventory/invconst.h"
#include "foundation/hostinfo.h"

namespace {

// One row of the key table: the version word equals `equals` or `alsoEquals`, or contains
// `contains` (case-sensitive); an empty test never matches.
struct KeyRow {
    const char* distribution;
    const char* equals;
    const char* alsoEquals;
    const char* contains;
    const char* key;
    bool versionSix;
};

// Order matters, as the first matching row wins. For example, "REDHAT" with "5.3" fails every
// equals test, fails the "4." contains test and matches the "5." contains test of the row for "5".
// "8.0.94" takes its own row because "8.0" is tested for equality, not containment.
const KeyRow kKeyTable[] = {
    {"REDHAT", "7.3", "", "", "86", false},
    {"REDHAT", "8.0", "", "", "87", false},
    {"REDHAT", "8.0.94", "", "", "100", false},
    {"REDHAT", "9.0", "", "", "100", false},
    {"REDHAT", "2.1AS", "2.1", "", "88", false},
    {"REDHAT", "3", "", "", "101", false},
    {"REDHAT", "4", "", "4.", "1116", false},
    {"REDHAT", "5", "", "5.", "1145", false},
    {"REDHAT", "6", "", "6.", "red.hat.enterprise.linux.x86;6;0;", true},
    {"SLES", "7.2", "", "", "72", false},
    {"SLES", "9", "", "", "1110", false},
    {"SLES", "10", "", "", "1137", false},
    {"SLES", "11", "", "", "2950", false},
    {"UnitedLinux", "1.0", "", "", "98", false},
    {"REDHAT64", "3", "", "", "1112", false},
    {"REDHAT64", "4", "", "4.", "1117", false},
    {"REDHAT64", "5", "", "5.", "1147", false},
    {"REDHAT64", "6", "", "6.", "red.hat.enterprise.linux.x86.64;6;0;", true},
    {"SLES64", "9", "", "", "1113", false},
    {"SLES64", "10", "", "", "1141", false},
    {"SLES64", "11", "", "", "2951", false},
    {"UnitedLinux64", "1.0", "", "", "1114", false},
};

// Equality is tested on the whole word. The leading checks make an empty field fail instead of
// comparing against "".
bool matches(const KeyRow& row, const uString& version) {
    if (*row.equals && version == row.equals) return true;
    if (*row.alsoEquals && version == row.alsoEquals) return true;
    return *row.contains && version.str().find(row.contains) != std::string::npos;
}

// The process-wide cache: "NONE" until computed.
struct OsKeyCache {
    std::mutex mutex;
    uString key{InvConst::kOsKeyNotComputed};
};

OsKeyCache& cache() {
    // Allocated and never freed, so it is still there during static destruction while request
    // threads may call.
    static auto* c = new OsKeyCache();  // read by request threads until exit
    return *c;
}

}  // namespace

// An unknown distribution or an unmatched version gives "". With versionSixRows false, only the
// rows flagged versionSix are skipped.
uString osKeyFor(const uString& distribution, const uString& version, bool versionSixRows) {
    for (const KeyRow& row : kKeyTable) {
        if (!(distribution == row.distribution)) continue;
        if (row.versionSix && !versionSixRows) continue;
        if (matches(row, version)) return uString(row.key);
    }
    return uString();
}

uString getOsKey() {
    OsKeyCache& c = cache();
    std::lock_guard<std::mutex> hold(c.mutex);
    if (c.key.str() != InvConst::kOsKeyNotComputed) return c.key;
    // The marker is cleared before deriving, so a host that yields "" caches "" and is never
    // derived again.
    c.key = uString();
    // Any value of the variable, empty included, is taken as the key without consulting the table.
    if (const char* value = std::getenv(InvConst::kOsKeyEnvVar)) {
        c.key = uString(value);
        return c.key;
    }
    const std::vector<uString> facts = OsUtil::detectOsRelease();
    // With fewer than three facts the cached key stays "".
    if (facts.size() >= 3) c.key = osKeyFor(facts[1], facts[2]);
    return c.key;
}

void resetOsKeyForTests() {
    std::lock_guard<std::mutex> hold(cache().mutex);
    // The next getOsKey derives the key again and reads the environment again.
    cache().key = uString(InvConst::kOsKeyNotComputed);
}
