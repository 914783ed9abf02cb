// Wire format and fixed names of the datagram exchange between the CGI front end and the agent:
// the 20-byte message header, the 20-byte reply prefix, size limits and the socket directory.
// Plain constants and stateless path helpers; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ipc {

// Every datagram: header, then at most kMaxBody bytes of body. Fields in host byte order.
struct MessageHeader {
    std::int16_t seq;
    std::int16_t last;
    std::uint32_t MessageBodyLength;
    std::uint32_t reserved;
    std::uint32_t flags;
    std::uint32_t sockname;
};
static_assert(sizeof(MessageHeader) == 20, "MessageHeader is 20 bytes on the wire");

// Opens every reply (inline body or reply file): then header text, then body.
struct ResponsePrefix {
    std::uint32_t flags;
    std::uint32_t headerOffset;
    std::uint32_t headerLength;
    std::uint32_t bodyOffset;
    std::uint32_t bodyLength;
};
static_assert(sizeof(ResponsePrefix) == 20, "ResponsePrefix is 20 bytes on the wire");

constexpr std::size_t kHeaderSize = sizeof(MessageHeader);
constexpr std::size_t kPrefixSize = sizeof(ResponsePrefix);
constexpr std::size_t kMaxBody = 32768;
constexpr std::size_t kMaxDatagram = kHeaderSize + kMaxBody;
// A request file may hold a document up to this size (a body of 16 MiB, base64-coded, with its
// variables fits well); a larger one is refused unread with kTooLargeStatus.
constexpr std::size_t kMaxRequestFile = 64 * 1024 * 1024;
constexpr char kTooLargeStatus[] = "413 Request Entity Too Large";

// MessageHeader::flags of a request.
constexpr std::uint32_t kRequestInline = 1;  // clear: the body names a request file
// MessageHeader::flags of a reply.
constexpr std::uint32_t kReplyInline = 1;
constexpr std::uint32_t kReplyFile = 2;
// ResponsePrefix::flags: the body is a file path the front end sends in place of a body.
constexpr std::uint32_t kPrefixFileHandOver = 1;

// Result codes of the server's set-up and send functions.
constexpr int kOk = 0;
constexpr int kErrSend = 5;
constexpr int kErrBind = 6;
constexpr int kErrReplyFileCreate = 7;
constexpr int kErrReplyFileWrite = 8;
// Results of ReceiveFromPeer besides a length.
constexpr int kRecvError = -1;
constexpr int kRecvMalformed = -4;

constexpr int kSendAttempts = 10;
// A front end whose socket is full gets this long between attempts; after the last one its
// reply is lost, so a front end that does not read never holds a worker.
constexpr int kSendRetryMillis = 200;
// A front end has this long to read its reply file (replyfileread.h); the worker looks every
// kReplyPollMillis whether it has, and removes the file kReplyKeptMillis after it did, or after
// the wait. A worker is free again within about 150 ms of the front end's read.
constexpr int kReplyWaitMillis = 10000;
constexpr int kReplyPollMillis = 50;
constexpr int kReplyKeptMillis = 100;
constexpr std::size_t kWorkerStackSize = 196608;
// How long a worker that finished its request waits for the next before its thread ends.
constexpr int kWorkerIdleMillis = 10000;
// Requests served at once; beyond it a request is answered 503 at once. Requests whose documents
// show no rights (below) hold at most kMaxWorkers - kWorkersKeptForRights of them; past that
// they too are answered 503 at once, so that a flood of them leaves workers to callers with
// rights.
constexpr int kMaxWorkers = 512;
constexpr int kWorkersKeptForRights = 64;
constexpr char kBusyStatus[] = "503 Service Unavailable";
// Bytes of request documents in work before their rights are accepted, all requests together
// (requestbudget.h): a request past it waits up to kBudgetWaitMillis for room, then is answered
// with kBusyStatus. A document of at most kUnbudgetedDocument bytes (every inline one) needs no
// room: the cap on workers bounds those.
constexpr std::size_t kRightlessBudget = 64 * 1024 * 1024;
constexpr int kBudgetWaitMillis = 10000;
constexpr std::size_t kUnbudgetedDocument = 64 * 1024;
// Whether a caller has rights is read from the first kRightsHead bytes of its request document
// (the rights variable among the variables that end there) before any room is taken. Requests
// whose head shows no rights hold at most kShareWithoutRights of the budget together (a larger
// document is refused at once: the largest designed body without rights is far smaller), and at
// most kWaitersWithoutRights of them wait for room, later ones refused at once; they take no room
// while a request that showed rights waits for it.
constexpr std::size_t kRightsHead = 64 * 1024;
constexpr std::size_t kShareWithoutRights = 16 * 1024 * 1024;
constexpr std::size_t kWaitersWithoutRights = 16;

constexpr const char kSocketDirInEtc[] = "sm/cache/cgi";  // below the configuration directory
constexpr const char kSocketPrefix[] = "socket";
constexpr const char kReplyFilePrefix[] = "toclient";
constexpr unsigned long kServerNumber = 0;

// The socket directory (configuration directory + "sm/cache/cgi"), without a trailing "/".
std::string socketDir();
// socketDir() + "/socket" + n; the server's socket is number 0 ("socket0").
std::string socketPath(unsigned long n);
// socketDir() + "/toclient" + n.
std::string replyFilePath(unsigned long n);

}  // namespace Ipc
