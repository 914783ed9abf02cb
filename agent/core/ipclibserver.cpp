#include "agent/core/ipclibserver.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/httprequest.h"
#include "agent/core/ipcprotocol.h"
#include "agent/core/replyfileread.h"
#include "agent/core/requestbudget.h"
#include "agent/core/workerlimit.h"
#include "agent/core/workerpool.h"
#include "foundation/clock.h"
#include "foundation/faultrun.h"
#include "foundation/hostinfo.h"
#include "foundation/memoryreserve.h"
#include "foundation/osexception.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"

namespace Ipc {

std::string socketDir() { return OsUtil::getEtcDir().str() + kSocketDirInEtc; }

std::string socketPath(unsigned long n) {
    return socketDir() + "/" + kSocketPrefix + std::to_string(n);
}

std::string replyFilePath(unsigned long n) {
    return socketDir() + "/" + kReplyFilePrefix + std::to_string(n);
}

}  // namespace Ipc

namespace {

// The bound server socket; closed when the loop and every worker holding it have let go, so
// its descriptor number is never reused while a worker sends from it.
class ServerSocket {
public:
    explicit ServerSocket(int fd) : fd_(fd) {}
    ~ServerSocket() { ::close(fd_); }
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};

std::atomic<int> g_serverFd{-1};  // the loop runs while it is not -1
std::mutex g_socketMutex;
std::shared_ptr<ServerSocket> g_socket;  // guarded by g_socketMutex
// Bound by openRequestServer and not yet received on; guarded by g_socketMutex.
std::shared_ptr<ServerSocket> g_opened;

WorkerLimit& workerLimit() {
    static WorkerLimit* limit =  // workers may outlive main
        new WorkerLimit(Ipc::kMaxWorkers, Ipc::kWorkersKeptForRights);
    return *limit;
}

RequestBudget& requestBudget() {
    static RequestBudget* budget =  // workers may outlive main
        new RequestBudget(Ipc::kRightlessBudget, Ipc::kUnbudgetedDocument, Ipc::kShareWithoutRights,
                          Ipc::kWaitersWithoutRights);
    return *budget;
}

std::atomic<int> g_budgetWaitMillis{Ipc::kBudgetWaitMillis};
// Requests are being refused for want of room in the budget, or of workers for requests without
// rights: one syslog line for a run of them.
std::atomic<bool> g_refusingForBudget{false};
std::atomic<bool> g_refusingWithoutRights{false};
std::once_flag g_exitHandlerOnce;
// The socket directory of the last start, kept in plain storage: the exit handler may run after
// other static objects are gone, and a refusal where memory ran out builds its address in it.
char g_cgiDir[PATH_MAX];
std::mutex g_cgiDirMutex;

// Faults of the host, each said once a run (faultrun.h): request files that cannot be opened for
// want of descriptors, replies that cannot go through their reply files (a full disk, no
// descriptor), requests refused for want of a worker thread (a process or memory limit).
OsUtil::FaultRun g_noDescriptors;
OsUtil::FaultRun g_replyFilesFailing;
OsUtil::FaultRun g_noWorkerThreads;

// A descriptor kept open so that a line about running out of descriptors can still be written:
// it is let go for the line and taken again after it.
std::mutex g_spareMutex;
int g_spareFd = -1;  // guarded by g_spareMutex

constexpr char kSparePath[] = "/dev/null";

// Takes the spare descriptor unless it is held; false with `reason` when it cannot be had.
bool takeSpareDescriptor(std::string& reason) {
    std::lock_guard<std::mutex> g(g_spareMutex);
    if (g_spareFd < 0) g_spareFd = ::open(kSparePath, O_RDONLY | O_CLOEXEC);
    if (g_spareFd >= 0) return true;
    reason = std::string("no descriptor can be kept spare for the syslog: ") + kSparePath + ": " +
             OsUtil::getErrorText(errno).str();
    return false;
}

// A syslog line that may need a descriptor where none is left.
void writeSysLogWithSpare(const std::string& line) {
    std::lock_guard<std::mutex> g(g_spareMutex);
    if (g_spareFd >= 0) ::close(g_spareFd);
    OsUtil::writeSysLog(line);
    g_spareFd = ::open(kSparePath, O_RDONLY | O_CLOEXEC);
}

// Parsers and transformers kept idle for the workers: no more than the workers left can use.
void trimKeptForWorkers(int workersLeft) {
    Xml::trimIdleXmlObjects(static_cast<std::size_t>(std::max(workersLeft, 1)));
}

WorkerPool& workerPool() {
    static WorkerPool* pool = [] {
        auto* p = new WorkerPool(  // its threads may outlive main
            Ipc::kWorkerStackSize, std::chrono::milliseconds(Ipc::kWorkerIdleMillis));
        p->setEndHook(&trimKeptForWorkers);
        return p;
    }();
    return *pool;
}

}  // namespace

// What one worker owns: its datagram, the socket it answers from and its slot.
struct RequestJob {
    std::string datagram;
    std::shared_ptr<ServerSocket> socket;
    WorkerSlot slot;
};

namespace {

// Removes a path and whatever comes to stand in its place meanwhile; allocates nothing, so that
// a request that failed for want of memory still leaves no file.
void unlinkAll(const char* path) {
    while (::unlink(path) == 0) {
    }
}
void unlinkAll(const std::string& path) { unlinkAll(path.c_str()); }

std::uint32_t headerField(std::string_view dgram, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, dgram.data() + offset, sizeof v);
    return v;
}

Ipc::MessageHeader makeHeader(std::uint32_t bodyLength, std::uint32_t flags, std::uint32_t reserved,
                              std::uint32_t ownNumber) {
    Ipc::MessageHeader h;
    h.seq = 1;
    h.last = 1;
    h.MessageBodyLength = bodyLength;
    h.reserved = reserved;
    h.flags = flags;
    h.sockname = ownNumber;
    return h;
}

sockaddr_un peerAddress(std::uint32_t number) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Ipc::socketPath(number).c_str());
    return addr;
}

// How a request document was obtained.
enum class Obtained { kDocument, kNone, kTooLarge, kBusy, kNoDescriptor };

// Room in the budget of work before the rights for a document of `bytes`, waiting a while; false
// (with one syslog line for a run of refusals) when none came.
bool roomFor(std::uint64_t bytes, Rights rights, RequestCharge& charge) {
    // The wait goes through the clock seam, so that a test can shorten it.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        OsUtil::scaled(std::chrono::milliseconds(g_budgetWaitMillis.load())));
    charge = requestBudget().acquire(static_cast<std::size_t>(bytes), rights, wait);
    if (charge) {
        // The run of refusals ends once room comes without anyone waiting for it.
        if (bytes > Ipc::kUnbudgetedDocument && requestBudget().waiting() == 0)
            g_refusingForBudget.store(false);
        return true;
    }
    if (!g_refusingForBudget.exchange(true))
        OsUtil::writeSysLog("requests refused: " + std::to_string(requestBudget().held()) +
                            " bytes of requests are in work before their rights already");
    return false;
}

// Lets a request of `bytes` whose document begins with `head` go on to be read: its room in the
// budget, by the rights its head shows. The head is read for rights only where they decide
// something: a document that needs room in the budget (a slot taken after its head showed rights
// is known to have them). False (with one syslog line for a run of refusals) when it is to be
// answered busy.
bool admitted(std::string_view head, std::uint64_t bytes, WorkerSlot& slot, RequestCharge& charge) {
    Rights rights = slot.withoutRights() ? Rights::kNotShown : Rights::kShown;
    if (rights == Rights::kNotShown && bytes > Ipc::kUnbudgetedDocument &&
        CgiObel::headShowsRights(head)) {
        rights = Rights::kShown;
        slot.showsRights();
    }
    return roomFor(bytes, rights, charge);
}

// Reads fd into text from offset `from` on until text is full or the file ends (or fails); text
// keeps what came.
void readInto(int fd, std::string& text, std::size_t from) {
    std::size_t got = from;
    while (got < text.size()) {
        ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
}

// A request file is honoured only when it is a regular file directly inside the socket
// directory, opened without following a link: its descriptor and size, or -1 (errno EINVAL for
// a path that names no such file).
int openRequestFile(const std::string& path, std::uint64_t& size) {
    const std::string dir = Ipc::socketDir() + "/";
    const std::string name = path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : "";
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }

    int fd = -1;
    {
        // Never while the spare descriptor is let go for a syslog line: it is the line's.
        std::lock_guard<std::mutex> g(g_spareMutex);
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The request file is read whole (its size at opening, when within the bound) once its head
// admitted it (admitted above), whose charge the request takes; then removed. One that cannot be
// opened for want of descriptors is to be answered busy (the worker removes it unread).
Obtained readRequestFile(const std::string& path, WorkerSlot& slot, std::string& text,
                         RequestCharge& charge) {
    std::uint64_t size = 0;
    const int fd = openRequestFile(path, size);
    if (fd < 0) {
        const int error = errno;
        if (!outOfDescriptors(error)) return Obtained::kNone;
        if (g_noDescriptors.came())
            writeSysLogWithSpare("requests refused: their request files cannot be opened (" +
                                 OsUtil::getErrorText(error).str() + ")");
        return Obtained::kNoDescriptor;
    }
    // Closed however the reading ends (memory may run out on the way).
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    if (size > Ipc::kMaxRequestFile) {
        unlinkAll(path);
        OsUtil::writeSysLog("request refused: its request file holds " + std::to_string(size) +
                            " bytes, more than " + std::to_string(Ipc::kMaxRequestFile));
        return Obtained::kTooLarge;
    }
    // The head first: whether the caller has rights decides what room the request may have.
    text.assign(static_cast<std::size_t>(std::min<std::uint64_t>(size, Ipc::kRightsHead)), '\0');
    readInto(fd, text, 0);
    if (!admitted(text, size, slot, charge)) {
        unlinkAll(path);
        std::string().swap(text);
        return Obtained::kBusy;
    }
    // Read in place: the document is the one copy of the request this worker holds.
    const std::size_t head = text.size();
    if (head == std::min<std::uint64_t>(size, Ipc::kRightsHead)) {
        text.resize(static_cast<std::size_t>(size));
        readInto(fd, text, head);
    }
    text.resize(std::min(text.size(), text.find('\0')));
    unlinkAll(path);
    return Obtained::kDocument;
}

// The datagram's body: an inline document, or the path of a request file.
std::string datagramBody(const std::string& dgram, bool& inlineDocument) {
    const std::uint32_t bodyLength =
        headerField(dgram, offsetof(Ipc::MessageHeader, MessageBodyLength));
    const std::uint32_t flags = headerField(dgram, offsetof(Ipc::MessageHeader, flags));
    inlineDocument = (flags & Ipc::kRequestInline) != 0;
    std::string body = dgram.substr(Ipc::kHeaderSize, bodyLength);
    body.resize(std::min(body.size(), body.find('\0')));
    return body;
}

// The request document carried by a datagram, and its charge on the budget.
Obtained requestDocument(const std::string& dgram, WorkerSlot& slot, std::string& text,
                         RequestCharge& charge) {
    bool inlineDocument = false;
    std::string body = datagramBody(dgram, inlineDocument);
    if (inlineDocument) {
        if (!admitted(body, body.size(), slot, charge)) return Obtained::kBusy;
        text = std::move(body);
        return Obtained::kDocument;
    }
    return readRequestFile(body, slot, text, charge);
}

// Whether the head of the datagram's request document shows rights, read as a worker reads it
// (requestDocument): asked on the receive loop only when requests without rights hold all the
// workers they may.
bool datagramShowsRights(const std::string& dgram) {
    bool inlineDocument = false;
    const std::string body = datagramBody(dgram, inlineDocument);
    if (inlineDocument) return CgiObel::headShowsRights(body);
    std::uint64_t size = 0;
    const int fd = openRequestFile(body, size);
    if (fd < 0) return false;
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, Ipc::kRightsHead)),
                     '\0');
    readInto(fd, head, 0);
    ::close(fd);
    return CgiObel::headShowsRights(head);
}

// The reply text: the prefix, the header text and the body.
std::string replyText(const std::string& header, const std::string& body, std::uint32_t flags) {
    Ipc::ResponsePrefix prefix;
    prefix.flags = flags;
    prefix.headerOffset = Ipc::kPrefixSize;
    prefix.headerLength = static_cast<std::uint32_t>(header.size());
    prefix.bodyOffset = static_cast<std::uint32_t>(Ipc::kPrefixSize + header.size());
    prefix.bodyLength = static_cast<std::uint32_t>(body.size());
    std::string reply(reinterpret_cast<const char*>(&prefix), sizeof prefix);
    reply += header;
    reply += body;
    return reply;
}

std::string statusOnly(const char* status) { return std::string("Status: ") + status + "\r\n\r\n"; }

// Answers 503 to front end `dest` without blocking the receive loop, allocating nothing (it
// answers where memory ran out too).
void sendBusy(std::uint32_t dest, int fd) {
    static constexpr char kStatus[] = "Status: 503 Service Unavailable\r\n\r\n";
    constexpr std::size_t kStatusLength = sizeof kStatus - 1;
    char out[Ipc::kHeaderSize + Ipc::kPrefixSize + kStatusLength];
    const Ipc::MessageHeader h =
        makeHeader(static_cast<std::uint32_t>(sizeof out - Ipc::kHeaderSize), Ipc::kReplyInline, 0,
                   Ipc::kServerNumber);
    Ipc::ResponsePrefix prefix{};
    prefix.headerOffset = Ipc::kPrefixSize;
    prefix.headerLength = static_cast<std::uint32_t>(kStatusLength);
    prefix.bodyOffset = static_cast<std::uint32_t>(Ipc::kPrefixSize + kStatusLength);
    std::memcpy(out, &h, sizeof h);
    std::memcpy(out + Ipc::kHeaderSize, &prefix, sizeof prefix);
    std::memcpy(out + Ipc::kHeaderSize + Ipc::kPrefixSize, kStatus, kStatusLength);
    char path[PATH_MAX + 32];
    {
        std::lock_guard<std::mutex> g(g_cgiDirMutex);
        std::snprintf(path, sizeof path, "%s/%s%lu", g_cgiDir, Ipc::kSocketPrefix,
                      static_cast<unsigned long>(dest));
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t pathLength = std::strlen(path);
    if (pathLength >= sizeof addr.sun_path) return;  // no such front end could have bound it
    std::memcpy(addr.sun_path, path, pathLength + 1);
    ::sendto(fd, out, sizeof out, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// Removes the request file a datagram names when it is still there (a regular file directly
// inside the socket folder), allocating nothing: no request leaves its file behind, whether it
// was served, refused, or failed for want of memory or descriptors.
void removeRequestFile(const char* dgram, std::size_t length) {
    if (length < Ipc::kHeaderSize) return;
    std::uint32_t flags, bodyLength;
    std::memcpy(&flags, dgram + offsetof(Ipc::MessageHeader, flags), sizeof flags);
    std::memcpy(&bodyLength, dgram + offsetof(Ipc::MessageHeader, MessageBodyLength),
                sizeof bodyLength);
    if (flags & Ipc::kRequestInline) return;
    const char* body = dgram + Ipc::kHeaderSize;
    const std::size_t pathLength =
        ::strnlen(body, std::min<std::size_t>(bodyLength, length - Ipc::kHeaderSize));
    char path[PATH_MAX];
    if (pathLength >= sizeof path) return;
    std::memcpy(path, body, pathLength);
    path[pathLength] = '\0';
    std::size_t dirLength;
    {
        std::lock_guard<std::mutex> g(g_cgiDirMutex);
        dirLength = std::strlen(g_cgiDir);
        if (dirLength == 0 || std::strncmp(path, g_cgiDir, dirLength) != 0 ||
            path[dirLength] != '/')
            return;
    }
    // A name directly inside the folder.
    const char* name = path + dirLength + 1;
    if (!*name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return;
    struct stat st;
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    unlinkAll(path);
}

// Answers a request that found no worker with 503, without blocking the receive loop; the
// request file of one that came through a file goes unread. The file goes before the answer: a
// front end may write its next request under the same name as soon as it has the answer.
void refuseRequest(const std::string& dgram, int fd) {
    removeRequestFile(dgram.data(), dgram.size());
    sendBusy(headerField(dgram, offsetof(Ipc::MessageHeader, sockname)), fd);
}

bool startWorker(std::unique_ptr<RequestJob>& job) {
    if (!workerPool().run(&ProcessRequestThread, job.get())) return false;
    job.release();  // the worker owns it now
    return true;
}

}  // namespace

int serverDescriptor() { return g_serverFd.load(); }

int activeWorkers() { return workerLimit().active(); }

void setWorkerCapForTests(int cap, int keptForRights) {
    if (cap > 0)
        workerLimit().setCap(cap, keptForRights);
    else
        workerLimit().setCap(Ipc::kMaxWorkers, Ipc::kWorkersKeptForRights);
}

std::size_t rightlessBytes() { return requestBudget().held(); }

void setRightlessBudgetForTests(std::size_t bytes, std::size_t shareWithoutRights,
                                std::chrono::milliseconds wait) {
    if (bytes > 0)
        requestBudget().setCapacity(bytes, shareWithoutRights);
    else
        requestBudget().setCapacity(Ipc::kRightlessBudget, Ipc::kShareWithoutRights);
    g_budgetWaitMillis.store(wait.count() >= 0 ? static_cast<int>(wait.count())
                                               : Ipc::kBudgetWaitMillis);
}

int idleWorkers() { return workerPool().idle(); }

void setWorkerIdleTimeForTests(std::chrono::milliseconds idleTime) {
    workerPool().setIdleTime(
        idleTime.count() >= 0 ? idleTime : std::chrono::milliseconds(Ipc::kWorkerIdleMillis));
}

void setWorkerThreadCreateForTests(WorkerThreadCreate create) {
    workerPool().setThreadCreate(create);
}

void removeCgiDir() {
    std::lock_guard<std::mutex> g(g_cgiDirMutex);
    if (!g_cgiDir[0]) return;
    std::error_code ec;
    std::filesystem::remove_all(g_cgiDir, ec);
}

int closeServerSocket() {
    unlinkAll(Ipc::socketPath(Ipc::kServerNumber));
    std::shared_ptr<ServerSocket> socket;
    {
        std::lock_guard<std::mutex> g(g_socketMutex);
        socket.swap(g_socket);
    }
    if (g_serverFd.exchange(-1) < 0 || !socket) return -1;
    // Wakes the receive waiting on it; the descriptor stays open for whoever still holds it.
    return ::shutdown(socket->fd(), SHUT_RDWR);
}

int SetupSocket(int& fd, sockaddr_un& addr, const std::string& socketPath, std::string* reason) {
    const auto fail = [&](const std::string& why) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (reason) *reason = socketPath + ": " + why;
        return Ipc::kErrBind;
    };
    fd = -1;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path)
        return fail("its path has " + std::to_string(socketPath.size()) +
                    " bytes, more than a socket address holds (" +
                    std::to_string(sizeof addr.sun_path - 1) + ")");
    mkdirRecursive(Ipc::socketDir());  // mode 0700; a failure shows at the bind
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(OsUtil::getErrorText(errno).str());
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    unlinkAll(socketPath);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(OsUtil::getErrorText(errno).str());
    ::chmod(socketPath.c_str(), 0700);
    return Ipc::kOk;
}

int ReceiveFromPeer(int fd, char* buffer, std::size_t size, int flags, sockaddr_un* source,
                    socklen_t* sourceLength) {
    // MSG_TRUNC reports the real length, so an oversized datagram cannot pass as a full one.
    ssize_t n = ::recvfrom(fd, buffer, size, flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(source),
                           sourceLength);
    if (n < 0) return Ipc::kRecvError;
    if (static_cast<std::size_t>(n) > size || static_cast<std::size_t>(n) < Ipc::kHeaderSize)
        return Ipc::kRecvMalformed;
    std::uint32_t bodyLength;
    std::memcpy(&bodyLength, buffer + offsetof(Ipc::MessageHeader, MessageBodyLength),
                sizeof bodyLength);
    if (static_cast<std::uint64_t>(bodyLength) + Ipc::kHeaderSize != static_cast<std::uint64_t>(n))
        return Ipc::kRecvMalformed;
    return static_cast<int>(n);
}

bool openRequestServer(std::string& reason) {
    {
        std::lock_guard<std::mutex> g(g_cgiDirMutex);
        std::snprintf(g_cgiDir, sizeof g_cgiDir, "%s", Ipc::socketDir().c_str());
    }
    std::call_once(g_exitHandlerOnce, [] { std::atexit(&removeCgiDir); });
    removeCgiDir();
    // Before the socket exists: a front end may send as soon as it does, and a line about running
    // out of descriptors must be writable from the first request on.
    if (!takeSpareDescriptor(reason)) return false;

    int fd = -1;
    sockaddr_un addr;
    if (SetupSocket(fd, addr, Ipc::socketPath(Ipc::kServerNumber), &reason) != Ipc::kOk)
        return false;
    const auto socket = std::make_shared<ServerSocket>(fd);
    {
        std::lock_guard<std::mutex> g(g_socketMutex);
        g_socket = socket;
        g_opened = socket;
    }
    g_serverFd.store(fd);
    return true;
}

namespace {

// Takes one request datagram off the receive loop: to a worker, or refused with 503.
// `refusing`: the cap was reached and no request has been served since.
void takeRequest(const char* data, std::size_t length, const std::shared_ptr<ServerSocket>& socket,
                 bool& refusing) {
    const int fd = socket->fd();
    const std::string dgram(data, length);
    // A reply to number 0 would come back to this loop as a new request, for ever.
    if (headerField(dgram, offsetof(Ipc::MessageHeader, sockname)) == Ipc::kServerNumber) {
        OsUtil::writeSysLog("request dropped: its reply would go to the agent's own socket");
        return;
    }
    auto job = std::make_unique<RequestJob>();
    // A request counts among those without rights until its head showed rights: only when
    // those hold all they may is its head read here, so that one with rights gets a worker
    // kept for it and one without is refused before it holds any.
    job->slot = workerLimit().tryAcquire();
    bool withoutRightsRefused = false;
    if (!job->slot && workerLimit().active() < workerLimit().cap()) {
        if (datagramShowsRights(dgram))
            job->slot = workerLimit().tryAcquireWithRights();
        else
            withoutRightsRefused = true;
    }
    if (withoutRightsRefused) {
        if (!g_refusingWithoutRights.exchange(true))
            OsUtil::writeSysLog(
                "requests refused: " + std::to_string(workerLimit().capWithoutRights()) +
                " requests without rights are being served already");
        refuseRequest(dgram, fd);
        return;
    }
    if (!job->slot) {
        if (!refusing)
            OsUtil::writeSysLog("requests refused: " + std::to_string(workerLimit().cap()) +
                                " requests are being served already");
        refusing = true;
        refuseRequest(dgram, fd);
        return;
    }
    refusing = false;
    // The run of refusals ends once such requests hold no more than half their workers.
    if (workerLimit().activeWithoutRights() <= workerLimit().capWithoutRights() / 2)
        g_refusingWithoutRights.store(false);
    job->datagram = dgram;
    job->socket = socket;
    // A worker that cannot be started costs that one request only; the loop goes on.
    if (!startWorker(job)) {
        if (g_noWorkerThreads.came())
            OsUtil::writeSysLog("request refused: no worker thread could be started");
        refuseRequest(dgram, fd);
    }
}

}  // namespace

int StartReceivingRequests() {
    std::shared_ptr<ServerSocket> socket;
    {
        std::lock_guard<std::mutex> g(g_socketMutex);
        socket.swap(g_opened);
    }
    if (!socket) {
        std::string reason;
        if (!openRequestServer(reason)) return 0;
        std::lock_guard<std::mutex> g(g_socketMutex);
        socket.swap(g_opened);
    }
    const int fd = socket->fd();

    std::vector<char> buffer(Ipc::kMaxDatagram);
    bool refusing = false;
    while (g_serverFd.load() != -1) {
        sockaddr_un source;
        socklen_t sourceLength = sizeof source;
        int n = ReceiveFromPeer(fd, buffer.data(), buffer.size(), 0, &source, &sourceLength);
        if (n < 0) continue;
        try {
            takeRequest(buffer.data(), static_cast<std::size_t>(n), socket, refusing);
        } catch (...) {
            // Memory ran out before a worker took the request: it is answered busy, and the loop
            // goes on.
            const char* what = "an unknown error";
            const bool memory = OsUtil::handlingOutOfMemory(&what);
            const std::uint32_t dest =
                headerField(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                            offsetof(Ipc::MessageHeader, sockname));
            removeRequestFile(buffer.data(), static_cast<std::size_t>(n));
            if (dest != Ipc::kServerNumber) sendBusy(dest, fd);
            if (memory) {
                OsUtil::takeAllocationFailure();
                OsUtil::reportOutOfMemory("a request was answered 503 before a worker took it",
                                          what);
            } else {
                try {
                    OsUtil::writeSysLog("request refused: it failed before a worker took it");
                } catch (...) {
                }
            }
        }
        // An allocation that failed on the way and was caught there is said as well.
        if (const char* failed = OsUtil::takeAllocationFailure())
            OsUtil::reportOutOfMemory("a request was taken in short of it", failed);
        OsUtil::restoreMemoryReserve();
    }
    std::lock_guard<std::mutex> g(g_socketMutex);
    if (g_socket == socket) g_socket.reset();
    return 0;
}

int runRequestServer() {
    StartReceivingRequests();
    return 0;
}

int SendOneMessage(std::uint32_t length, const char* datagram, std::uint32_t destNumber, int fd) {
    sockaddr_un addr = peerAddress(destNumber);
    for (int attempt = 0; attempt < Ipc::kSendAttempts; ++attempt) {
        if (::sendto(fd, datagram, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr) >= 0)
            return Ipc::kOk;
        // A full socket gets a moment to drain; a send never waits for a front end for ever.
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) &&
            attempt + 1 < Ipc::kSendAttempts)
            OsUtil::sleepFor(std::chrono::milliseconds(Ipc::kSendRetryMillis));
    }
    return Ipc::kErrSend;
}

int SendToPeer(std::uint32_t bodyLength, const char* body, std::uint32_t flags,
               std::uint32_t reserved, std::uint32_t ownNumber, std::uint32_t destNumber, int fd) {
    Ipc::MessageHeader h = makeHeader(bodyLength, flags, reserved, ownNumber);
    std::string dgram(reinterpret_cast<const char*>(&h), sizeof h);
    dgram.append(body, bodyLength);
    return SendOneMessage(static_cast<std::uint32_t>(dgram.size()), dgram.data(), destNumber, fd);
}

int SendResult(std::uint32_t length, const char* reply, std::uint32_t reserved,
               std::uint32_t ownNumber, std::uint32_t destNumber, int fd) {
    if (length <= Ipc::kMaxBody)
        return SendToPeer(length, reply, Ipc::kReplyInline, reserved, ownNumber, destNumber, fd);

    const std::string path = Ipc::replyFilePath(destNumber);
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return Ipc::kErrReplyFileCreate;
    std::size_t done = 0;
    int error = 0;
    while (done < length) {
        ssize_t n = ::write(out, reply + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done < length) {
        // A reply cut short is nobody's: it goes with its error.
        ::close(out);
        unlinkAll(path);
        errno = error;
        return Ipc::kErrReplyFileWrite;
    }
    ReplyFileRead frontEndRead(out, path);
    ::close(out);
    frontEndRead.arm();

    const int rc = SendToPeer(static_cast<std::uint32_t>(path.size() + 1), path.c_str(),
                              Ipc::kReplyFile, reserved, ownNumber, destNumber, fd);
    // A front end that was not told of the file never reads it.
    if (rc == Ipc::kOk) {
        const auto deadline =
            OsUtil::deadlineAfter(std::chrono::milliseconds(Ipc::kReplyWaitMillis));
        while (!frontEndRead.read() && std::chrono::steady_clock::now() < deadline)
            OsUtil::sleepFor(std::chrono::milliseconds(Ipc::kReplyPollMillis));
        OsUtil::sleepFor(std::chrono::milliseconds(Ipc::kReplyKeptMillis));
    }
    unlinkAll(path);
    return rc;
}

namespace {

// The reply to a request datagram, or "" when it gets none.
std::string answerTo(const std::string& dgram, WorkerSlot& slot) {
    std::string text;
    RequestCharge charge;
    switch (requestDocument(dgram, slot, text, charge)) {
        case Obtained::kNone:
            return std::string();
        case Obtained::kTooLarge:
            return replyText(statusOnly(Ipc::kTooLargeStatus), "", 0);
        case Obtained::kBusy:
        case Obtained::kNoDescriptor:
            return replyText(statusOnly(Ipc::kBusyStatus), "", 0);
        case Obtained::kDocument:
            break;
    }
    std::string header, body;
    std::uint32_t flags = 0;
    CgiRequestProcessor processor;
    processor.processCgiRequest(std::move(text), header, body, flags, std::move(charge));
    return replyText(header, body, flags);
}

// A reply that cannot go through its reply file (a full disk, no descriptor left) is lost, but
// a short error reply still fits a datagram: the front end is told that much.
std::string replyFileFailure(int error) {
    const std::string body =
        "The agent could not write its reply: " + OsUtil::getErrorText(error).str() + "\n";
    const std::string header =
        std::string("Status: ") + Ipc::kBusyStatus +
        "\r\nContent-type: text/plain\r\nContent-length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    return replyText(header, body, 0);
}

void sendReply(const std::string& reply, std::uint32_t dest, int fd) {
    const int rc = SendResult(static_cast<std::uint32_t>(reply.size()), reply.data(), 0,
                              Ipc::kServerNumber, dest, fd);
    const int error = errno;
    if (rc != Ipc::kErrReplyFileCreate && rc != Ipc::kErrReplyFileWrite) {
        if (rc != Ipc::kOk)
            OsUtil::writeSysLog("reply lost: front end " + std::to_string(dest) +
                                " did not take it");
        return;
    }
    const std::string failure = replyFileFailure(error);
    const bool told = SendResult(static_cast<std::uint32_t>(failure.size()), failure.data(), 0,
                                 Ipc::kServerNumber, dest, fd) == Ipc::kOk;
    if (g_replyFilesFailing.came())
        writeSysLogWithSpare(
            "replies cannot go through their reply files: " + Ipc::replyFilePath(dest) + ": " +
            OsUtil::getErrorText(error).str() + " (a reply of " + std::to_string(reply.size()) +
            " bytes); " +
            (told ? "their front ends are answered 503"
                  : "front end " + std::to_string(dest) + " did not take the 503 either"));
}

// "a request was answered 500": room for the longest status a reply names.
constexpr std::size_t kOutcomeSize = 64;

// The status a reply's header names: three digits of its "Status:" line, "200" without one.
std::string replyStatus(const std::string& reply) {
    Ipc::ResponsePrefix prefix{};
    if (reply.size() < sizeof prefix) return "200";
    std::memcpy(&prefix, reply.data(), sizeof prefix);
    if (prefix.headerOffset > reply.size()) return "200";
    const std::string_view header = std::string_view(reply).substr(
        prefix.headerOffset,
        std::min<std::size_t>(prefix.headerLength, reply.size() - prefix.headerOffset));
    static constexpr std::string_view kStatus = "Status: ";
    for (std::size_t at = 0; at < header.size();) {
        if (header.compare(at, kStatus.size(), kStatus) == 0) {
            const std::string_view digits = header.substr(at + kStatus.size(), 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; }))
                return std::string(digits);
            break;
        }
        const std::size_t end = header.find("\r\n", at);
        if (end == std::string_view::npos) break;
        at = end + 2;
    }
    return "200";
}

// Called in a catch block: what becomes of a request whose work threw. One that ran out of
// memory is refused as busy; any other ends without a reply, as an unreadable request does.
// Others go on either way.
void requestFailed(std::uint32_t dest, int fd) {
    const char* what = "an unknown error";
    if (OsUtil::handlingOutOfMemory(&what)) {
        sendBusy(dest, fd);
        OsUtil::takeAllocationFailure();
        OsUtil::reportOutOfMemory("a request was answered 503", what);
        return;
    }
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            OsUtil::writeSysLog(std::string("request ended without a reply: ") + e.what());
        } catch (...) {
            OsUtil::writeSysLog("request ended without a reply: unknown error");
        }
    } catch (...) {
        // No memory left to say it.
    }
}

}  // namespace

void* ProcessRequestThread(void* arg) {
    std::unique_ptr<RequestJob> job(static_cast<RequestJob*>(arg));
    const std::uint32_t dest = headerField(job->datagram, offsetof(Ipc::MessageHeader, sockname));
    const int fd = job->socket ? job->socket->fd() : -1;
    OsUtil::takeAllocationFailure();  // a failure of the thread's previous work is not this one's
    // The request file goes before the reply: a front end may write its next request under the
    // same name as soon as it has the reply.
    char outcome[kOutcomeSize] = "a request ended without a reply";
    try {
        const std::string reply = answerTo(job->datagram, job->slot);
        removeRequestFile(job->datagram.data(), job->datagram.size());
        if (!reply.empty()) {
            std::snprintf(outcome, sizeof outcome, "a request was answered %s",
                          replyStatus(reply).c_str());
            sendReply(reply, dest, fd);
        }
    } catch (...) {
        removeRequestFile(job->datagram.data(), job->datagram.size());
        requestFailed(dest, fd);
    }
    // Memory that ran out where the work caught it and answered with its own error is said too.
    if (const char* failed = OsUtil::takeAllocationFailure())
        OsUtil::reportOutOfMemory(outcome, failed);
    OsUtil::restoreMemoryReserve();
    job.reset();
    return nullptr;
}
