// The only file that includes the SNMP library's headers: its configuration header defines
// macros (TRUE, PACKAGE_NAME, ...) that must not reach the rest of the agent.
#include "agent/inventory/snmpaccess.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "agent/inventory/communities.h"
#include "agent/inventory/invconst.h"
#include "foundation/clock.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/profile.h"
#include "foundation/root.h"

namespace {

// The process's wrapper over the library: one forwarding member per library function used.
// Its global initialisation from configuration files (init_snmp) is offered but never called.
class SnmpAccess {
public:
    // Heap-allocated and never destroyed, so it outlives static destruction.
    static SnmpAccess* instance() {
        static auto* access = new SnmpAccess();  // used until the process ends
        return access;
    }

    void initSnmp(const char* type) { init_snmp(type); }
    void sessInit(netsnmp_session* session) { snmp_sess_init(session); }
    netsnmp_session* open(netsnmp_session* session) { return snmp_open(session); }
    int close(netsnmp_session* session) { return snmp_close(session); }
    netsnmp_pdu* pduCreate(int command) { return snmp_pdu_create(command); }
    netsnmp_variable_list* addNullVar(netsnmp_pdu* pdu, const oid* name, size_t length) {
        return snmp_add_null_var(pdu, name, length);
    }
    int synchResponse(netsnmp_session* session, netsnmp_pdu* pdu, netsnmp_pdu** response) {
        return snmp_synch_response(session, pdu, response);
    }
    void freePdu(netsnmp_pdu* pdu) { snmp_free_pdu(pdu); }
    const char* errString(int status) { return snmp_errstring(status); }

private:
    SnmpAccess() = default;
};

// Built during static initialisation, before any request thread can ask for it.
SnmpAccess* const kAccessAtStart = SnmpAccess::instance();

// The port of the test seam, read once; 0 for the library's default.
int seamPort() {
    // Parsed once, on the first call. A missing, non-numeric or out-of-range value gives 0, so the
    // peer name carries no port.
    static const int port = [] {
        const char* text = std::getenv(InvConst::kSnmpPortEnvVar);
        const int value = text ? std::atoi(text) : 0;
        return value > 0 && value < 65536 ? value : 0;
    }();
    return port;
}

std::string peerName(const char* peer) {
    std::string name = peer ? peer : "";
    // With peer "localhost" and port 1161 the name becomes "localhost:1161". A null peer gives ""
    // before any port is added.
    if (const int port = seamPort()) name += ":" + std::to_string(port);
    return name;
}

// The library's one-try wait (1 s) under the clock seam; its default when nothing is scaled.
long sessionTimeoutMicros() {
    // Only an exact scale of 1.0 keeps the library default.
    if (OsUtil::timeScale() == 1.0) return SNMP_DEFAULT_TIMEOUT;
    const auto scaled = std::chrono::duration_cast<std::chrono::microseconds>(
        OsUtil::scaled(std::chrono::seconds(1)));
    // The scaled second is floored at 1000 µs, so a scale that makes it 500 µs still waits 1000
    // µs.
    return scaled.count() > 1000 ? static_cast<long>(scaled.count()) : 1000;
}

// The value bytes read as an integer, without looking at the type (as far as there are bytes).
long integerOf(const netsnmp_variable_list* v) {
    long value = 0;
    if (v->val.integer && v->val_len > 0)
        std::memcpy(&value, v->val.integer, v->val_len < sizeof value ? v->val_len : sizeof value);
    return value;
}

std::string octetsOf(const netsnmp_variable_list* v) {
    if (!v->val.string || v->val_len == 0) return std::string();
    const char* bytes = reinterpret_cast<const char*>(v->val.string);
    const void* nul = std::memchr(bytes, 0, v->val_len);
    // The text stops at the first NUL within the value, so the 6 bytes "abc\0de" give "abc".
    return std::string(bytes, nul ? static_cast<const char*>(nul) - bytes : v->val_len);
}

}  // namespace

COsInterfaceException::COsInterfaceException(long errorStatus) {
    // A zero status carries no SNMP error code, so the agent's own internal-error message text is
    // used instead.
    if (errorStatus != 0)
        message = uString(SnmpAccess::instance()->errString(static_cast<int>(errorStatus)));
    else
        message = ktLog::GetMessageText(InvConst::kMsgInternalError, ktLog::NoArgs, uString());
}

std::recursive_mutex& snmpInventoryLock() {
    // Recursive, so a thread that already holds it can still construct sessions, each of which
    // takes it again. It is never freed.
    static auto* lock = new std::recursive_mutex();  // held by request threads until exit
    return *lock;
}

// hold_ keeps the inventory lock for the session's whole life, so sessions on different threads
// run one after another.
SnmpSession::SnmpSession(const char* peer, const char* community) : hold_(snmpInventoryLock()) {
    SnmpAccess* access = SnmpAccess::instance();
    netsnmp_session settings;
    access->sessInit(&settings);
    std::string name = peerName(peer);
    settings.peername = &name[0];  // the library copies it
    settings.version = SNMP_VERSION_1;
    std::string word = community ? community : "";
    // `name` and `word` are locals that end with the constructor, so the session relies on the
    // library's own copies.
    settings.community = reinterpret_cast<u_char*>(&word[0]);
    settings.community_len = word.size();
    settings.timeout = sessionTimeoutMicros();
    // A failed open leaves handle_ null. isOpen then reports false, and every request returns a
    // default SnmpAnswer.
    handle_ = access->open(&settings);
}

SnmpSession::~SnmpSession() {
    if (handle_) SnmpAccess::instance()->close(static_cast<netsnmp_session*>(handle_));
}

bool SnmpSession::isOpen() const { return handle_ != nullptr; }

SnmpAnswer SnmpSession::get(const SnmpOid& name) { return request(SNMP_MSG_GET, name); }

SnmpAnswer SnmpSession::getNext(const SnmpOid& name) { return request(SNMP_MSG_GETNEXT, name); }

SnmpAnswer SnmpSession::request(int command, const SnmpOid& name) {
    SnmpAnswer answer;
    if (!handle_) return answer;
    SnmpAccess* access = SnmpAccess::instance();
    netsnmp_pdu* pdu = access->pduCreate(command);
    if (!pdu) return answer;
    // Each request carries exactly one variable, with the name converted to the library's oid
    // type.
    std::vector<oid> ids(name.begin(), name.end());
    access->addNullVar(pdu, ids.data(), ids.size());
    netsnmp_pdu* response = nullptr;
    const int status =
        access->synchResponse(static_cast<netsnmp_session*>(handle_), pdu, &response);
    // A timeout gives kNoAnswer. Any other failure without a response gives kFailed with
    // errorStatus unset. A failure with a response, or an error status, gives kFailed with the
    // response's errstat. Otherwise only the first variable is read.
    if (status == STAT_TIMEOUT || (status != STAT_SUCCESS && !response)) {
        answer.outcome = status == STAT_TIMEOUT ? SnmpAnswer::kNoAnswer : SnmpAnswer::kFailed;
    } else if (status != STAT_SUCCESS || response->errstat != SNMP_ERR_NOERROR) {
        answer.outcome = SnmpAnswer::kFailed;
        answer.errorStatus = response ? response->errstat : 0;
    } else if (!response->variables) {
        answer.outcome = SnmpAnswer::kNoVariable;
    } else {
        const netsnmp_variable_list* v = response->variables;
        answer.outcome = SnmpAnswer::kVariable;
        answer.oid.assign(v->name, v->name + v->name_length);
        answer.integer = integerOf(v);
        answer.octets = octetsOf(v);
    }
    if (response) access->freePdu(response);
    return answer;
}

bool isSnmpUsable() {
    const uString community = chooseCommunity();
    SnmpSession session(InvConst::kSnmpPeer, community.c_str());
    if (!session.isOpen()) return false;
    const SnmpOid table(std::begin(InvConst::kSoftwareTableOid),
                        std::end(InvConst::kSoftwareTableOid));
    const SnmpAnswer answer = session.getNext(table);
    if (answer.outcome != SnmpAnswer::kVariable || answer.oid.size() < InvConst::kTableOidLength)
        return false;
    // The first six ids are left out of the comparison. The answer lies in the software table when
    // the rest of the table's ids start it.
    return std::equal(table.begin() + 6, table.end(), answer.oid.begin() + 6);
}

bool probeSnmpAgent(const char* peer, const char* community) {
    SnmpSession session(peer, community);
    if (!session.isOpen()) return false;
    const SnmpOid probe(std::begin(InvConst::kProbeOid), std::end(InvConst::kProbeOid));
    const SnmpAnswer first = session.get(probe);
    if (first.outcome != SnmpAnswer::kVariable) return false;
    // The session, and with it the inventory lock, is held across this pause. Both gets must
    // return a variable with the same integer.
    OsUtil::sleepFor(std::chrono::seconds(1));
    const SnmpAnswer second = session.get(probe);
    return second.outcome == SnmpAnswer::kVariable && first.integer == second.integer;
}

bool getSnmpValue(const char* peer, const char* community, uString& value) {
    SnmpSession session(peer, community);
    if (!session.isOpen()) return false;
    const SnmpAnswer answer =
        session.get(SnmpOid(std::begin(InvConst::kModelOid), std::end(InvConst::kModelOid)));
    // Only kFailed throws. No answer or no variable still returns true with `value` untouched, and
    // false means only that no session could be opened.
    if (answer.outcome == SnmpAnswer::kFailed) throw COsInterfaceException(answer.errorStatus);
    if (answer.outcome == SnmpAnswer::kVariable) value = uString(answer.octets);
    return true;
}

const char* getSetupLogPath() {
    // Resolved under the root once, on the first call, and kept for the process.
    static const std::string path = OsUtil::underRoot(InvConst::kSetupLogPath);
    return path.c_str();
}

int getDebugBits() {
    // Read on every call. The ini name is appended directly to the install directory, and a
    // missing key gives 0.
    const std::string ini = OsUtil::getInstallDir().str() + InvConst::kInstallIniName;
    return GetPrivateProfileInt(InvConst::kDebugSection, InvConst::kDebugBitsKey, 0, ini.c_str());
}
