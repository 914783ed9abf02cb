// The inventory module's shared state: the cache directory with the paths of the cached
// inventory documents, the element-name table, the flags the local build leaves for later
// readers, the identity stylesheet path, the stamps of the cached extended inventory, what a
// request that cannot wait for the repository shows of that cache, and the document the
// inventory page renders. The paths and names are fixed once by initInventory on
// the main thread before any request; the rest may change later and is read and written from
// any thread (each accessor is atomic; callers that need a consistent sequence hold the
// InventoryLock of inventorylock.h around it).
#pragma once

#include <cstdint>
#include <string>

#include "agent/inventory/invconst.h"
#include "foundation/ustring.h"

// Which extended inventory "srextinv.xml" holds: the repository whose answer it is and that
// answer's catalog time stamp. Both empty until an answer is cached.
struct InventoryCacheStamps {
    uString repositoryName;
    uString catalogStamp;
};

namespace inv_handler {

// The catalog "srextinv.xml" holds, for a request that cannot wait for the repository's next
// answer: whose answer it is, when the repository last gave or confirmed it (UTC, the `created`
// stamp's form, and in the order of the process's catalog reads), its status value, whether its
// bundle is described and whether it holds an element "busy". Empty until an answer is cached in
// this process; unlike the stamps, kept when the caches are cleared (it still describes the file).
struct CachedCatalog {
    uString repository;
    uString readAt;
    std::uint64_t read = 0;  // catalogReadNumber() when it was read
    std::string status;
    bool bundleDescribed = false;
    bool busy = false;
};

// The status of the answer that a status query's own call read last: kept in memory for the next
// status query that cannot wait, never cached as a file. Empty until one was read.
struct RememberedStatus {
    uString repository;
    std::uint64_t read = 0;  // catalogReadNumber() when it was read
    std::string status;
};

}  // namespace inv_handler

namespace inv_handler {

// The element and attribute names (and fixed values) of the inventory documents in the
// parser's 16-bit form, converted once and kept for the life of the process.
struct ElementNames {
    // Local document.
    std::u16string softwareInventory = u"softwareInventory";
    std::u16string installedSoftware = u"installedSoftware";
    std::u16string swItemList = u"swItemList";
    std::u16string swItem = u"swItem";
    std::u16string key = u"key";
    std::u16string installedVer = u"installedVer";
    std::u16string name = u"name";
    std::u16string name_xlate = u"name_xlate";
    std::u16string lang = u"lang";
    std::u16string en = u"en";
    std::u16string version = u"version";
    std::u16string version20 = u"2.0";
    std::u16string snmp_failed = u"snmp_failed";
    std::u16string yes = u"yes";
    std::u16string no = u"no";
    std::u16string BIOS = u"BIOS";
    std::u16string ROM = u"ROM";
    std::u16string ignoreitemlist = u"ignoreitemlist";
    std::u16string product_info = u"product_info";
    std::u16string system_id = u"system_id";
    // Repository request and merge.
    std::u16string method = u"method";
    std::u16string SRExtendSoftwareInventory = u"SRExtendSoftwareInventory";
    std::u16string type = u"type";
    std::u16string call = u"call";
    std::u16string input = u"input";
    std::u16string environment = u"environment";
    std::u16string division = u"division";
    std::u16string value = u"value";
    std::u16string six = u"6";
    std::u16string operating_system = u"operating_system";
    std::u16string Model_Number = u"Model_Number";
    std::u16string supported_operating_system = u"supported_operating_system";
    std::u16string platform = u"platform";
    std::u16string major = u"major";
    std::u16string minor = u"minor";
    std::u16string sr = u"sr";
    std::u16string edition = u"edition";
    std::u16string exact_match = u"exact_match";
    std::u16string mandatory_support_pack = u"mandatory_support_pack";
    std::u16string osname = u"osname";
    std::u16string ktanme = u"ktanme";
    std::u16string output = u"output";
    std::u16string not_equal_status = u"not_equal_status";
    std::u16string two = u"2";
    std::u16string bundle = u"bundle";
    std::u16string fileName = u"fileName";
    std::u16string utf8 = u"UTF-8";
    // Caches and the inventory page.
    std::u16string created = u"created";
    std::u16string utcDateTime = u"utcDateTime";
    std::u16string repoName = u"repoName";
    std::u16string busy = u"busy";
    // Read from the extended document.
    std::u16string status = u"status";
    std::u16string ktrm_catalog_timestamp = u"ktrm_catalog_timestamp";
};

// Fixes the cache directory and cache paths, registers the inventory lock name and converts
// the element-name table. 1 when done, 0 when the cache directory came out empty.
int initInventory();
// Drops the lock name's registration.
void terminateInventory();
// The cache directory (ending in "/"); valid for the life of the process.
const char* getCacheDir();
// Cache directory + "loclinv.xml" / "srextinv.xml".
const uString& getLocalCachePath();
const uString& getExtendedCachePath();
// The converted names; valid for the life of the process.
const ElementNames& names();

// Whether the last local build wrote snmp_failed "yes".
bool getSnmpFailed();
void setSnmpFailed(bool failed);
// Whether a local build met a programmable-logic component; once set it stays set.
bool getCpldPresent();
void setCpldPresent();
// The identity stylesheet; the first non-empty path set stays for the life of the process.
uString getIdentityStylesheetPath();
void setIdentityStylesheetPath(const uString& path);
InventoryCacheStamps getInventoryCacheStamps();
void setInventoryCacheStamps(const InventoryCacheStamps& stamps);
CachedCatalog getCachedCatalog();
void setCachedCatalog(const CachedCatalog& cached);
RememberedStatus getRememberedStatus();
void setRememberedStatus(const RememberedStatus& remembered);
// A new number for a catalog read now: later reads get greater numbers.
std::uint64_t catalogReadNumber();
// The inventory document file the inventory page renders; empty until one was cached.
uString getCurrentInventoryPath();
void setCurrentInventoryPath(const uString& path);
// Returns the changeable state to its start values (tests only).
void resetStateForTests();

}  // namespace inv_handler
