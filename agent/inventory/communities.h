// SNMP community discovery: the communities the local SNMP daemon accepts, read from its
// configuration file (the one on the running daemon's command line, else the usual place for
// the host's system, else /etc/snmp/snmpd.conf under the root), and the choice among them.
// The command lines come from the process list program under the root (/bin/ps on a host), so a
// test or a sandbox root shows only its own daemons. Reads afresh on every call, keeps no state;
// safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "foundation/ustring.h"

// One community with its access: 8 for an "rwcommunity" line, 4 for an "rocommunity" line.
class CommunityConfig {
public:
    // Access values 1, 2, 4, 8 and 16 are kept; any other becomes 1.
    CommunityConfig(const uString& name, std::uint32_t access);
    virtual ~CommunityConfig() = default;
    CommunityConfig(const CommunityConfig&) = default;
    CommunityConfig& operator=(const CommunityConfig&) = default;

    std::uint32_t access;
    uString name;
};

// Communities ordered by name (case-sensitive); of two with the same name the first read stays.
struct CommunityNameOrder {
    bool operator()(const CommunityConfig& a, const CommunityConfig& b) const {
        return a.name < b.name;
    }
};
using CommunitySet = std::set<CommunityConfig, CommunityNameOrder>;

// At most two communities of the daemon's configuration (a line naming both kinds may add a
// third); empty when nothing is found. A failure while reading is logged as event 709.
CommunitySet readSnmpCommunities();

// The name of the first community (in set order) with access 4, 8 or 16; else "public".
uString chooseCommunity();

// The configuration path on a daemon's command line in `psOutput` (the output of
// "ps -eo command"): among lines that name "snmpd.conf" and do not name "grep", the first word
// holding "snmpd.conf" right after a word "-c". "" when there is none.
std::string configPathFromPs(const std::string& psOutput);

// The snmpd.conf the usual place for a system key names, under the root ("" when the key has no
// row): the row's path when it can be opened and occupies blocks, else the next row's path.
std::string configPathForKey(const uString& osKey);

// Adds the communities of one configuration file: "rwcommunity" and "rocommunity" lines (not
// after "#"), read in pieces of 127 characters, until two were counted.
void readCommunitiesFrom(const std::string& path, CommunitySet& communities);
