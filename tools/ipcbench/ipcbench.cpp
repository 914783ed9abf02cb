// ipcbench: requests per second of a minimal request through the agent's datagram server,
// sequential and from 16 concurrent clients, beside a bare datagram echo over the same kind of
// socket in the same run. Usage: ipcbench [requests per run, default 4000]
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/ecb.h"
#include "agent/core/extensionblock.h"
#include "agent/core/ipclibserver.h"
#include "agent/core/ipcprotocol.h"
#include "foundation/root.h"
#include "foundation/xmlplatform.h"
#include "tools/benchsupport/datagramecho.h"
#include "tools/cgifront/frontend.h"

namespace {

// Number of client threads in the parallel runs; each thread gets total / kConcurrent requests.
constexpr int kConcurrent = 16;

// Answers every request with the body "ok", which is exactly what the client loop checks for
// before counting a reply.
std::uint32_t minimalProc(_EXTENSION_CONTROL_BLOCK* block) {
    CEcb ecb(block);
    ecb.SendResponse("text/plain", "ok", 0, true);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
    // Below 16 requests, the per-thread share would be zero (15 / 16 = 0), so the parallel runs
    // would send nothing.
    if (total < kConcurrent) {
        std::fprintf(stderr, "usage: ipcbench [requests per run >= %d]\n", kConcurrent);
        return 2;
    }
    char tmpl[] = "/tmp/ipcbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    OsUtil::setRootForTests(root);
    std::filesystem::create_directories(root + "/opt/qv/ktagent/etc/sm/cache");
    int rc = 0;
    {
        Xml::XercesScope xerces;
        setExtensionProc(&minimalProc);
        // The server runs on its own thread; the loop below polls every 1 ms until
        // serverDescriptor() is non-negative, so no client sends before the socket exists.
        std::thread server([] { runRequestServer(); });
        while (serverDescriptor() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        const std::string doc = cgifront::requestDocument({{{"REQUEST_METHOD", "GET"}}, {}});
        auto agentClient = [&](int count) {
            // Each thread opens its own FrontEnd and stops at the first failed exchange or
            // non-"ok" body, so a failure shows as fewer answered requests. count is captured by
            // value because it is the outer lambda's parameter and ends with that call.
            return [&, count](int) {
                cgifront::FrontEnd fe;
                cgifront::Reply reply;
                int answered = 0;
                while (answered < count && fe.exchange(doc, reply, 10000) && reply.body == "ok")
                    ++answered;
                return answered;
            };
        };

        // The bare echo over the same kind of socket in the same directory.
        bench::DatagramEcho echo(Ipc::socketDir());
        // The echo sends the same datagram the agent path carries, so both sides move the same
        // number of bytes.
        const std::string datagram = cgifront::makeDatagram(doc, 1, 1);
        auto echoClient = [&](int count) { return echo.client(count, datagram); };

        const bench::Rate agentSeq = bench::measure(1, total, agentClient(total));
        const bench::Rate echoSeq = bench::measure(1, total, echoClient(total));
        // The remainder is dropped: 4010 requests give 250 per thread, 4000 in all.
        const int each = total / kConcurrent;
        const bench::Rate agentPar = bench::measure(kConcurrent, each, agentClient(each));
        const bench::Rate echoPar = bench::measure(kConcurrent, each, echoClient(each));

        std::printf("request datagram: %zu bytes, reply: minimal page\n", datagram.size());
        if (!bench::printRates(agentSeq, echoSeq, agentPar, echoPar, kConcurrent)) rc = 1;

        // The socket is closed before the join, so the server thread is given its end before it is
        // awaited.
        closeServerSocket();
        server.join();
    }
    std::filesystem::remove_all(root);
    return rc;
}
