/*
 * Builds the request documents of the memory-limit load and sends them to a ktagent through its
 * front-end socket, plus one call through the HTTP gateway. Method bodies and their encoded
 * documents are each built once and cached behind mutexes, so sendMemoryLoad can encode them all
 * before starting its threads. Each sender thread then calls exchange, which polls for the reply
 * in short steps and gives up early once the daemon has ended. Statuses are tallied into the
 * outcome under one mutex, and the outcome is returned only after every thread has joined.
 */
#include "tools/benchsupport/memoryload.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/cgifront/frontend.h"
#include "tools/httpgw/gateway.h"

namespace bench {
namespace {

// Property header values: the administrator's carries both entries, the reader's only the first.
constexpr char kAdministrator[] = "READ_ONLY:10;OPER_READ_WRITE:11";
constexpr char kReader[] = "READ_ONLY:10";
constexpr int kMethodMiB[] = {1, 8, 30, 60};
constexpr int kLogPages = 30;
constexpr int kGatewayMiB = 8;

// CONTENT_LENGTH comes from the cached body, so it matches the bytes put in data.
cgifront::Request methodRequest(int mib) {
    const std::string& body = methodCallOfMiB(mib);
    cgifront::Request r;
    r.vars = {{"REQUEST_METHOD", "POST"},
              {"SCRIPT_URL", "/ktagent"},
              {"CONTENT_TYPE", "text/xml"},
              {"CONTENT_LENGTH", std::to_string(body.size())},
              {"HTTP_ktagent_Prop", kAdministrator}};
    r.data = {body};
    return r;
}

// The request documents of the calls, made once: the largest takes a while to encode.
const std::string& methodDocument(int mib) {
    static std::mutex mutex;
    static std::map<int, std::string> documents;
    std::lock_guard<std::mutex> lock(mutex);
    // An entry still empty is built on first use. This happens under the lock, so two threads
    // never encode documents at the same time.
    std::string& document = documents[mib];
    if (document.empty()) document = cgifront::requestDocument(methodRequest(mib));
    return document;
}

// A process that exists and has not ended (a zombie has).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The state field sits two characters after the last ')', because the command name may itself
    // hold parentheses: in "42 (a) b) Z 1" it is Z. A missing file leaves stat empty and gives
    // false.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The status of the reply to `document`; 0 when none came within waitMs, or the daemon (when
// given) ended meanwhile.
int exchange(const std::string& socketDir, const std::string& document, int waitMs,
             pid_t daemon = 0) {
    constexpr int kStepMs = 500;
    try {
        cgifront::FrontEnd frontEnd(socketDir);
        if (!frontEnd.send(document)) return 0;
        cgifront::Reply reply;
        // Waiting in 500 ms steps lets a dead daemon be noticed within one step. With waitMs 1200
        // there are steps at 0, 500 and 1000, so the wait can last up to 1500 ms in all.
        for (int waited = 0; waited < waitMs; waited += kStepMs) {
            if (frontEnd.receive(reply, kStepMs)) return reply.status();
            if (daemon > 0 && !running(daemon)) return 0;
        }
    } catch (const std::exception&) {
    }
    // Exceptions from the front end also come out as 0.
    return 0;
}

int gatewayStatus(const std::string& socketDir, int waitMs) {
    httpgw::Config config;
    config.socketDir = socketDir;
    config.timeoutMs = waitMs;
    const httpgw::Gateway gateway(config);
    httpgw::HttpRequest request;
    request.method = "POST";
    request.target = "/ktagent";
    request.version = "HTTP/1.0";
    request.body = methodCallOfMiB(kGatewayMiB);
    request.headers = {{"Content-Type", "text/xml"},
                       {"Content-Length", std::to_string(request.body.size())}};
    const std::string response = gateway.handle(request);
    int status = 0;
    // %*s skips the protocol version, so "HTTP/1.0 200 OK" yields 200; a response that doesn't
    // parse gives 0.
    return std::sscanf(response.c_str(), "HTTP/%*s %d", &status) == 1 ? status : 0;
}

}  // namespace

const std::string& methodCallOfMiB(int mib) {
    static std::mutex mutex;
    static std::map<int, std::string> bodies;
    std::lock_guard<std::mutex> lock(mutex);
    std::string& body = bodies[mib];
    if (body.empty()) {
        const std::string item = "<item>" + std::string(1000, 'a') + "</item>";
        // mib << 20 is the target size in bytes: 8 gives 8388608.
        const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
        body = "<?xml version=\"1.0\"?><method name=\"InstallPackages\" type=\"call\"><input>";
        body.reserve(bytes + item.size() + 64);
        while (body.size() < bytes) body += item;
        body += "</input></method>";
    }
    // The reference stays valid because map nodes never move and a body is never changed once
    // built.
    return body;
}

void fillLog(const std::string& socketDir, int entries, std::size_t bytes) {
    const std::string body(bytes, 'x');
    cgifront::Request r;
    r.vars = {{"REQUEST_METHOD", "POST"},
              {"SCRIPT_URL", "/ktagent/nosuchpage"},
              {"CONTENT_TYPE", "text/plain"},
              {"CONTENT_LENGTH", std::to_string(body.size())},
              {"HTTP_ktagent_Prop", kReader}};
    r.data = {body};
    const std::string document = cgifront::requestDocument(r);
    // Each entry waits up to a minute for its reply and is sent only after the one before it, with
    // no check on the daemon.
    for (int i = 0; i < entries; ++i) exchange(socketDir, document, 60000);
}

MemoryLoadOutcome sendMemoryLoad(const std::string& socketDir, int waitMs, pid_t daemon) {
    // Encoding every document before any thread starts keeps the slow encoding of the 60 MiB call
    // from staggering the sends that should run at once.
    for (int mib : kMethodMiB) methodDocument(mib);
    cgifront::Request page;
    page.vars = {{"REQUEST_METHOD", "GET"},
                 {"SCRIPT_URL", "/ktagent/log"},
                 {"QUERY_STRING", "page=1"},
                 {"HTTP_ktagent_Prop", kReader}};
    const std::string pageDocument = cgifront::requestDocument(page);

    MemoryLoadOutcome outcome;
    std::mutex mutex;
    std::vector<std::thread> senders;
    // Four method calls, 30 log pages and one gateway call make 35 threads at once. All of them
    // capture locals by reference, and the joins below keep those locals alive until every thread
    // is done.
    for (int mib : kMethodMiB)
        senders.emplace_back([&, mib] {
            const int status = exchange(socketDir, methodDocument(mib), waitMs, daemon);
            std::lock_guard<std::mutex> lock(mutex);
            ++outcome.methodStatuses[status];
        });
    for (int i = 0; i < kLogPages; ++i)
        senders.emplace_back([&] {
            const int status = exchange(socketDir, pageDocument, waitMs, daemon);
            std::lock_guard<std::mutex> lock(mutex);
            ++outcome.pageStatuses[status];
        });
    senders.emplace_back([&] {
        const int status = gatewayStatus(socketDir, waitMs);
        std::lock_guard<std::mutex> lock(mutex);
        outcome.gatewayStatus = status;
    });
    for (std::thread& t : senders) t.join();
    return outcome;
}

long addressSpaceKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 7, "VmSize:") == 0) return std::atol(line.c_str() + 7);
    return -1;
}

}  // namespace bench
