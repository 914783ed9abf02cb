/*
 * Holds the state that agent core tests share. One handler slot, guarded by a mutex, is read by
 * the registered extension procedure on each call. ScopedRoot starts the XML parser and may
 * register that procedure. It clears the slot both when built and when destroyed, so no handler
 * outlives its test. ServerTest sends system-log lines into a locked vector, starts the request
 * server on its own thread, and waits for its socket. document turns variables and body blocks
 * into a front-end request document.
 */
#include "tests/agent/core/agentfixture.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "agent/core/ipclibserver.h"
#include "agent/core/ipcprotocol.h"
#include "foundation/hostinfo.h"
#include "foundation/root.h"
#include "tools/cgifront/frontend.h"

namespace agenttest {
namespace {

std::mutex g_mutex;
Handler g_handler;

// Copies the handler under the lock and calls the copy outside it, so a handler that calls
// setHandler does not block on the non-recursive mutex. With no handler installed it returns 1.
std::uint32_t testExtensionProc(_EXTENSION_CONTROL_BLOCK* ecb) {
    Handler h;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        h = g_handler;
    }
    return h ? h(ecb) : 1;
}

}  // namespace

void setHandler(Handler handler) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_handler = std::move(handler);
}

ScopedRoot::ScopedRoot(bool registerProcedure) {
    xerces = std::make_unique<Xml::XercesScope>();
    if (registerProcedure) setExtensionProc(&testExtensionProc);
    setApplicationName("ktagent");
    setHandler(nullptr);
}

ScopedRoot::~ScopedRoot() { setHandler(nullptr); }

ServerTest::ServerTest() {
    OsUtil::setSyslogSinkForTests([this](const std::string&, int, const std::string& text) {
        std::lock_guard<std::mutex> g(syslogMutex_);
        syslogLines_.push_back(text);
    });
    server_ = std::thread([] { runRequestServer(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st;
    // Polls every 2 ms until the server reports a descriptor and the socket file for index 0
    // exists. After 60 seconds it stops waiting, and the constructor does not fail.
    while ((serverDescriptor() < 0 || ::stat(Ipc::socketPath(0).c_str(), &st) != 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

ServerTest::~ServerTest() {
    closeServerSocket();
    if (server_.joinable()) server_.join();
    // The sink is reset only after the join, so lines the server thread logs while it ends still
    // go into syslogLines_.
    OsUtil::setSyslogSinkForTests(nullptr);
}

std::vector<std::string> ServerTest::syslogLines() {
    std::lock_guard<std::mutex> g(syslogMutex_);
    return syslogLines_;
}

std::string document(const std::vector<std::pair<std::string, std::string>>& vars,
                     const std::vector<std::string>& data) {
    cgifront::Request r;
    r.vars = vars;
    r.data = data;
    return cgifront::requestDocument(r);
}

}  // namespace agenttest
