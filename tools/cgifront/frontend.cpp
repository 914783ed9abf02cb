/*
 * Talks to the agent over Unix datagram sockets in the way a CGI front end does. A request's
 * variables and data blocks are written as an XML document with base64 values. The document is
 * sent inline in a datagram or, when it is large or when asked, through a request file named after
 * the front end's socket number. Each reply datagram is checked and split into header and body.
 * FrontEnd binds its own socket on construction and unlinks it on destruction. exchange is send
 * followed by receive, and error_ keeps the reason for the last failure.
 */
#include "tools/cgifront/frontend.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/core/ipcprotocol.h"
#include "foundation/paths.h"

namespace cgifront {
namespace {

// The front end's own request file: "request" + its socket number, in the socket directory.
constexpr char kRequestFilePrefix[] = "request";

// The counter is shared by every FrontEnd in the process and is atomic, so constructions on
// different threads try different numbers.
std::atomic<unsigned> g_counter{0};

// The wire structure at the start of bytes that hold at least its size.
template <typename T>
T readStruct(const std::string& bytes) {
    T value;
    // memcpy avoids relying on the string's alignment for T. Each caller here checks the length
    // against the protocol's size before reading.
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, hence the >= comparison.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

}  // namespace

std::string defaultSocketDir() { return OsUtil::getEtcDir().str() + Ipc::kSocketDirInEtc; }

std::string base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // This reserves the exact encoded size: 4 characters for each started group of 3 bytes.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                          (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                          static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        // One leftover byte gives two characters and "==", and two leftover bytes give three
        // characters and "=". For example, "ab" gives "YWI=".
        out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string requestDocument(const Request& request) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><request>";
    for (const auto& [name, value] : request.vars)
        doc += "<var name=\"" + base64(name) + "\">" + base64(value) + "</var>";
    for (const auto& block : request.data) doc += "<data>" + base64(block) + "</data>";
    doc += "</request>";
    return doc;
}

std::string makeDatagram(const std::string& body, std::uint32_t flags, std::uint32_t sockname) {
    const Ipc::MessageHeader header{1, 1,     static_cast<std::uint32_t>(body.size()),
                                    0, flags, sockname};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

int Reply::status() const {
    // Only a header that begins with "Status: " counts. Any other header gives 0, and so does a
    // value that is not numeric.
    if (header.compare(0, 8, "Status: ") != 0) return 0;
    return std::atoi(header.c_str() + 8);
}

std::string Reply::headerValue(const std::string& name) const {
    std::istringstream in(header);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        // A line matches only when its colon falls right after name's length, so "Content-Type"
        // does not match "Content-Type-X:". The name comparison ignores case. A missing header and
        // an empty value both give "".
        if (colon == std::string::npos || colon != name.size()) continue;
        if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
    }
    return "";
}

FrontEnd::FrontEnd(const std::string& socketDir)
    : dir_(socketDir.empty() ? defaultSocketDir() : socketDir) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    // Each process starts 4096 numbers apart from the next, by pid. The number is masked to 32
    // bits, and 0 is skipped. For example, pid 1000 first tries socket4096000.
    const unsigned long base = static_cast<unsigned long>(::getpid()) * 4096ul;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        unsigned long n = (base + g_counter.fetch_add(1)) & 0xFFFFFFFFul;
        if (n == 0) continue;
        std::string path = dir_ + "/socket" + std::to_string(n);
        sockaddr_un addr = addressOf(path);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            number_ = n;
            path_ = path;
            return;
        }
        // Only a name already in use leads to the next number. Any other error ends the search and
        // is reported.
        if (errno != EADDRINUSE) break;
    }
    // errno is read before close, which could change it.
    const std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("cannot bind a front-end socket in " + dir_ + ": " + why);
}

FrontEnd::~FrontEnd() {
    if (fd_ >= 0) ::close(fd_);
    // Unlinking the bound path keeps the directory from gathering stale socket files.
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool FrontEnd::sendDatagram(const std::string& datagram) {
    sockaddr_un addr =
        addressOf(dir_ + "/" + Ipc::kSocketPrefix + std::to_string(Ipc::kServerNumber));
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr) < 0) {
        error_ = "sendto: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

bool FrontEnd::send(const std::string& document, bool viaFile) {
    // A document too large for one datagram always goes through the request file.
    if (!viaFile && document.size() <= Ipc::kMaxBody)
        return sendDatagram(makeDatagram(document, Ipc::kRequestInline, number_));
    const std::string file = dir_ + "/" + kRequestFilePrefix + std::to_string(number_);
    {
        // There is one request file per front end, so each send overwrites the last one. The
        // stream closes at the end of this scope, before the datagram announces the file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << document;
        if (!out.flush()) {
            error_ = "cannot write " + file;
            return false;
        }
    }
    // The datagram body is the NUL-terminated path of the file, with no inline flag.
    return sendDatagram(makeDatagram(file + '\0', 0, number_));
}

bool FrontEnd::receive(Reply& reply, int timeoutMs) {
    // The reply is cleared so that a failure leaves no data from an earlier reply.
    reply = Reply();
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) {
        error_ = rc == 0 ? "no reply" : "poll: " + std::string(std::strerror(errno));
        return false;
    }
    std::string buf(Ipc::kMaxDatagram, '\0');
    // MSG_TRUNC gives the real length: a datagram larger than the protocol allows is refused.
    ssize_t n = ::recv(fd_, &buf[0], buf.size(), MSG_TRUNC);
    // This check also catches recv's -1 on error.
    if (n < static_cast<ssize_t>(Ipc::kHeaderSize)) {
        error_ = "short reply datagram";
        return false;
    }
    // Its stated body length must be what arrived, as the agent demands of a request.
    const std::size_t got = static_cast<std::size_t>(n);
    const Ipc::MessageHeader header = readStruct<Ipc::MessageHeader>(buf);
    // got > buf.size() means the datagram was larger than the buffer and arrived cut short.
    if (got > buf.size() || header.MessageBodyLength != got - Ipc::kHeaderSize) {
        error_ = "reply datagram length does not match its header";
        return false;
    }
    buf.resize(got);
    reply.raw = buf;
    reply.datagramFlags = header.flags;
    std::string content = buf.substr(Ipc::kHeaderSize);
    if (reply.datagramFlags & Ipc::kReplyFile) {
        // The reply file's path runs up to the first NUL.
        reply.replyFile = content.substr(0, content.find('\0'));
        std::ifstream in(reply.replyFile, std::ios::binary);
        if (!in) {
            error_ = "cannot read reply file " + reply.replyFile;
            return false;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        content = ss.str();
    }
    if (content.size() < Ipc::kPrefixSize) {
        error_ = "reply shorter than its prefix";
        return false;
    }
    const Ipc::ResponsePrefix prefix = readStruct<Ipc::ResponsePrefix>(content);
    reply.prefixFlags = prefix.flags;
    // The sums are made in 64 bits so that a large offset and length cannot wrap around and pass
    // the check.
    if (static_cast<std::uint64_t>(prefix.headerOffset) + prefix.headerLength > content.size() ||
        static_cast<std::uint64_t>(prefix.bodyOffset) + prefix.bodyLength > content.size()) {
        error_ = "reply prefix does not fit its content";
        return false;
    }
    reply.header = content.substr(prefix.headerOffset, prefix.headerLength);
    reply.body = content.substr(prefix.bodyOffset, prefix.bodyLength);
    return true;
}

bool FrontEnd::exchange(const std::string& document, Reply& reply, int timeoutMs, bool viaFile) {
    // receive runs only when send succeeded; otherwise error_ holds the reason from send.
    return send(document, viaFile) && receive(reply, timeoutMs);
}

bool FrontEnd::exchange(const Request& request, Reply& reply, int timeoutMs, bool viaFile) {
    return exchange(requestDocument(request), reply, timeoutMs, viaFile);
}

}  // namespace cgifront
