// SNMP access to the host agents: one SNMP version 1 session per query to "localhost" (the
// library's retries and port; its time-out scaled by the clock seam), the exception of an agent
// that answers with an error status, the lock that serialises every use of the SNMP library,
// and the single queries: the usability check, the two-reading probe and the model GET.
// Every function may be called from any thread; sessions take snmpInventoryLock themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ustring.h"

// A failed SNMP query: the library's text for the agent's error status (or, for status 0, the
// text of message 706). Thrown by value and caught by the inventory code.
class COsInterfaceException {
public:
    explicit COsInterfaceException(long errorStatus);
    virtual ~COsInterfaceException() = default;
    const char* what() const { return message.c_str(); }

    uString message;
};

// Declared beside it for registry failures; nothing raises it.
class RegException : public COsInterfaceException {
public:
    RegException(long errorStatus, const uString& detail)
        : COsInterfaceException(errorStatus), detail(detail) {}
    uString detail;
};

// The recursive lock under which every call into the SNMP library runs. A component pass holds
// it for its whole SNMP phase; every session also takes it for its own life.
std::recursive_mutex& snmpInventoryLock();

// An object id as its sub-identifiers.
using SnmpOid = std::vector<unsigned long>;

// One answer to one request.
struct SnmpAnswer {
    enum Outcome {
        kNoAnswer,    // time-out
        kFailed,      // a send status other than success, or a non-zero error status
        kNoVariable,  // success without a variable
        kVariable,    // success with a variable
    };
    Outcome outcome = kNoAnswer;
    long errorStatus = 0;  // the answer's error status (kFailed)
    SnmpOid oid;           // the variable's object id
    long integer = 0;      // the variable's value bytes read as an integer, whatever its type
    std::string octets;    // the variable's value bytes up to the first NUL
};

// One SNMP version 1 session to `peer` with `community`, holding snmpInventoryLock while it
// lives; closed when destroyed. Not shared between threads.
class SnmpSession {
public:
    SnmpSession(const char* peer, const char* community);
    ~SnmpSession();
    SnmpSession(const SnmpSession&) = delete;
    SnmpSession& operator=(const SnmpSession&) = delete;

    // False when the library gave no session handle.
    bool isOpen() const;
    SnmpAnswer get(const SnmpOid& oid);
    SnmpAnswer getNext(const SnmpOid& oid);

private:
    SnmpAnswer request(int command, const SnmpOid& oid);

    std::unique_lock<std::recursive_mutex> hold_;
    void* handle_ = nullptr;  // the library's session
};

// True when the software table answers a GETNEXT from its own object id.
bool isSnmpUsable();
// Two GETs of the probe object one second apart (scaled) that both answer with equal values.
bool probeSnmpAgent(const char* peer, const char* community);
// The server model by GET into `value` (unchanged when there is no answer or no variable).
// False only when no session opens; throws COsInterfaceException on an error answer.
bool getSnmpValue(const char* peer, const char* community, uString& value);

// Offered beside the SNMP access; nothing in the agent calls them. The setup log's path,
// "/var/spool/daltrix/ktagent/log/dtxsetup.log" under the root, formed once and kept for the
// process.
const char* getSetupLogPath();
// `DebugBits` of section "KTA" of "ktagent.ini" in the install directory ("/opt/qv/ktagent/"
// under the root), read at each call; 0 when the file or the entry is missing.
int getDebugBits();
