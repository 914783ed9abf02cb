/*
 * Finds the communities of the local SNMP daemon by locating its snmpd.conf and scanning it for
 * community lines. readSnmpCommunities tries three sources for the path in turn: the "-c" argument
 * on a running daemon's command line (configPathFromPs), the table row for the host's system key
 * (configPathForKey), then the default file under the root. The first non-empty path is read by
 * readCommunitiesFrom into a name-ordered set. chooseCommunity reads afresh through
 * readSnmpCommunities on each call, and nothing is kept between calls.
 */
#include "agent/inventory/communities.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "agent/inventory/invconst.h"
#include "agent/inventory/oskey.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/root.h"

namespace {

// {system key, snmpd.conf path}; an "ALTFL" row only gives the alternate of the row before.
// The alternate of any row is the path of the row right after it. Ends with an empty row.
struct PathRow {
    const char* key;
    const char* path;
};

constexpr char kAlternate[] = "ALTFL";

// Rows are scanned until the terminating row with an empty path. A key with no ALTFL row after it
// takes the next key's path as its alternate: "1137" falls back to the "2950" row's
// "/etc/snmp/snmpd.conf".
const PathRow kSnmpConfigPathTable[] = {
    {"72", "/usr/share/snmp/snmpd.conf"},
    {kAlternate, "/etc/snmpd.conf"},
    {"1110", "/usr/share/snmp/snmpd.conf"},
    {kAlternate, "/etc/snmpd.conf"},
    {"1137", "/etc/snmp/snmpd.conf"},
    {"2950", "/etc/snmp/snmpd.conf"},
    {kAlternate, "/usr/share/snmp/snmpd.conf"},
    {"98", "/usr/share/snmp/snmpd.conf"},
    {kAlternate, "/etc/snmpd.conf"},
    {"1114", "/usr/share/snmp/snmpd.conf"},
    {kAlternate, "/etc/snmpd.conf"},
    {"1113", "/usr/share/snmp/snmpd.conf"},
    {kAlternate, "/etc/snmpd.conf"},
    {"1141", "/etc/snmp/snmpd.conf"},
    {"2951", "/etc/snmp/snmpd.conf"},
    {kAlternate, "/usr/share/snmp/snmpd.conf"},
    {"86", "/etc/snmp/snmpd.conf"},
    {"87", "/etc/snmp/snmpd.conf"},
    {"88", "/etc/snmp/snmpd.conf"},
    {"101", "/etc/snmp/snmpd.conf"},
    {"1112", "/etc/snmp/snmpd.conf"},
    {"1116", "/etc/snmp/snmpd.conf"},
    {"1117", "/etc/snmp/snmpd.conf"},
    {"1145", "/etc/snmp/snmpd.conf"},
    {"1147", "/etc/snmp/snmpd.conf"},
    {kAlternate, "/etc/snmp/snmpd.conf"},
    {"", ""},
};

constexpr char kReadWriteKeyword[] = "rwcommunity";
constexpr char kReadOnlyKeyword[] = "rocommunity";
// These are the only access values readCommunitiesFrom stores, and both pass CommunityConfig's
// check and chooseCommunity's filter.
constexpr std::uint32_t kReadWriteAccess = 8;
constexpr std::uint32_t kReadOnlyAccess = 4;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The system key for the path table: the key table without the override, the cache and the
// version-6 rows, and only on a system whose name is "LINUX" (any case).
uString freshOsKey() {
    const std::vector<uString> facts = OsUtil::detectOsRelease();
    if (facts.size() < 3 || !(facts[0] == "LINUX")) return uString();
    return osKeyFor(facts[1], facts[2], false);
}

bool canOpen(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The community word after `keyword` in line, when the line holds the keyword.
bool communityAfter(const std::string& line, const char* keyword, std::string& word) {
    // The keyword may sit anywhere in the line, not only as its first word. The word ends at the
    // next space or tab or at the line's end, and true is returned with an empty word when nothing
    // follows the keyword.
    const std::size_t at = line.find(keyword);
    if (at == std::string::npos) return false;
    std::size_t p = at + std::strlen(keyword);
    while (p < line.size() && isBlank(line[p])) ++p;
    std::size_t end = p;
    while (end < line.size() && !isBlank(line[end])) ++end;
    word = line.substr(p, end - p);
    return true;
}

}  // namespace

CommunityConfig::CommunityConfig(const uString& name, std::uint32_t access)
    : access(access == 1 || access == 2 || access == 4 || access == 8 || access == 16 ? access : 1),
      name(name) {}

std::string configPathFromPs(const std::string& psOutput) {
    std::istringstream lines(psOutput);
    // previous lives outside both loops, so before a line's first word it still holds the last
    // word of the previous matching line.
    std::string line, previous;
    while (std::getline(lines, line)) {
        if (line.find(InvConst::kSnmpdConfName) == std::string::npos) continue;
        if (line.find("grep") != std::string::npos) continue;
        std::istringstream words(line);
        std::string word;
        // For "/usr/sbin/snmpd -c /etc/snmp/snmpd.conf" the word after "-c" is returned. A joined
        // "-c/etc/snmp/snmpd.conf" never matches, because the word before it is not "-c".
        while (words >> word) {
            if (word.find(InvConst::kSnmpdConfName) != std::string::npos && previous == "-c")
                return word;
            previous = word;
        }
    }
    return std::string();
}

std::string configPathForKey(const uString& osKey) {
    if (osKey.isEmpty()) return std::string();
    // A matched row always has a row after it, so i + 1 stays inside the table, at worst landing
    // on the terminating row.
    for (std::size_t i = 0; *kSnmpConfigPathTable[i].path; ++i) {
        if (osKey.str() != kSnmpConfigPathTable[i].key) continue;
        const std::string candidate = OsUtil::underRoot(kSnmpConfigPathTable[i].path);
        const std::string alternate = OsUtil::underRoot(kSnmpConfigPathTable[i + 1].path);
        // A candidate that cannot be opened yields the alternate without checking it.
        if (!canOpen(candidate)) return alternate;
        std::string listing;
        // When ls cannot be run, the openable candidate is taken with no size check.
        if (OsUtil::runProcessOutput({InvConst::kLsProgram, "-s", candidate}, listing) < 0)
            return candidate;
        std::istringstream words(listing);
        std::string blocks;
        // The first word of "ls -s" output is the block count. "0 /etc/snmpd.conf" gives 0 and so
        // the alternate, as does output with no word or a non-number, since atol then gives 0.
        if (!(words >> blocks) || std::atol(blocks.c_str()) == 0) return alternate;
        return candidate;
    }
    return std::string();
}

void readCommunitiesFrom(const std::string& path, CommunitySet& communities) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    // A line longer than the buffer arrives in several pieces, each handled as a line of its own.
    // Only the piece ending the line carries its newline.
    char piece[InvConst::kSnmpdConfLinePiece + 1];
    int count = 0;
    while (std::fgets(piece, sizeof piece, f)) {
        std::string line(piece);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::size_t start = 0;
        while (start < line.size() && isBlank(line[start])) ++start;
        line.erase(0, start);
        // A line is skipped as a comment only when '#' is its first non-blank character.
        if (!line.empty() && line[0] == '#') continue;
        std::string word;
        if (communityAfter(line, kReadWriteKeyword, word)) {
            communities.insert(CommunityConfig(uString(word), kReadWriteAccess));
            ++count;
        }
        if (communityAfter(line, kReadOnlyKeyword, word)) {
            communities.insert(CommunityConfig(uString(word), kReadOnlyAccess));
            ++count;
        }
        // count counts keyword matches, including names the set already held, and reading stops
        // once it equals two.
        if (count == 2) break;
    }
    std::fclose(f);
}

CommunitySet readSnmpCommunities() {
    CommunitySet communities;
    // Any exception while locating or reading the file ends the attempt, and communities inserted
    // before it are still returned.
    try {
        const uString key = freshOsKey();
        std::string path;
        std::string psOutput;
        if (OsUtil::runProcessOutput({OsUtil::underRoot(InvConst::kPsProgram), "-eo", "command"},
                                     psOutput) >= 0)
            path = configPathFromPs(psOutput);
        if (path.empty()) path = configPathForKey(key);
        if (path.empty()) path = OsUtil::underRoot(InvConst::kDefaultSnmpdConf);
        readCommunitiesFrom(path, communities);
    } catch (...) {
        try {
            ktLog::Instance()->Write(KTALog::Event(InvConst::kMsgSnmpError));
        } catch (...) {
            // The log itself failed: nowhere left to report to.
        }
    }
    return communities;
}

uString chooseCommunity() {
    // The set is ordered by name, so the alphabetically first qualifying community wins. Every
    // community read from a file has access 4 or 8, so only an empty set reaches the default.
    for (const CommunityConfig& c : readSnmpCommunities()) {
        if (c.access == 4 || c.access == 8 || c.access == 16) return c.name;
    }
    return uString(InvConst::kDefaultCommunity);
}
