/*
 * Starts chromium as a child whose descriptors 3 and 4 are pipes, and talks to it in NUL-ended
 * JSON messages. call numbers each command, writes it, and reads messages until the reply with
 * that number comes, dropping the rest. The constructor uses browser-level commands to make a page
 * and attach to it; open, waitForNewPage and evaluate then send page commands carrying that
 * session id. Each failure leaves its reason in error_, and ok() holds only once a session was
 * obtained. The destructor asks the browser to close and kills its process group when it lingers.
 */
#include "tests/support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

// Start-up commands get a minute, because the first answer has to wait for the browser to come up.
constexpr int kStartTimeoutMs = 60000;

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The result is zero once the deadline has passed and never negative, so a timeout passed on
    // as 0 means no more waiting.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Browser::Browser(const std::string& profileDir) {
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    const std::vector<std::string> args = {"chromium",
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--remote-debugging-pipe",
                                           "--user-data-dir=" + profileDir,
                                           "about:blank"};
    pid_ = ::fork();
    if (pid_ == 0) {
        // Descriptors 3 and 4 must be the pipe ends, without close-on-exec; dup first so that
        // an end that already is 3 or 4 is not closed by the other dup2.
        const int in = ::fcntl(commands[0], F_DUPFD, 10);
        // F_DUPFD gives the lowest free descriptor from 10 up, clear of 3 and 4. Neither it nor
        // dup2 carries close-on-exec to the copy, so the browser inherits 3 and 4.
        const int out = ::fcntl(answers[1], F_DUPFD, 10);
        ::dup2(in, 3);
        ::dup2(out, 4);
        // Standard output and error go to /dev/null. setpgid then makes the child lead its own
        // process group, which the destructor's kill(-pid_) reaches as a whole.
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::setpgid(0, 0);
        // argv points into args, which stays alive in the child until exec; 127 is the exit status
        // when exec fails.
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    // The parent closes the child's ends, so a read on fromBrowser_ sees end of file once the
    // browser exits. The kept ends are stored even when fork failed, for the destructor to close.
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    // These commands go without a session: a new page target is made, then attached in flattened
    // mode. Its sessionId is what later page commands carry.
    const Json target =
        call("Target.createTarget", "{\"url\":\"about:blank\"}", false, kStartTimeoutMs);
    const std::string targetId = target["targetId"].text;
    if (targetId.empty()) {
        // A failed call has already set error_, which is kept as the more precise reason.
        if (error_.empty()) error_ = "no page target";
        return;
    }
    const Json attached = call("Target.attachToTarget",
                               "{\"targetId\":" + Json::quote(targetId) + ",\"flatten\":true}",
                               false, kStartTimeoutMs);
    session_ = attached["sessionId"].text;
    if (session_.empty() && error_.empty()) error_ = "no page session";
}

Browser::~Browser() {
    // This asks the browser to close; no answer to that id is read.
    if (pid_ > 0) {
        if (toBrowser_ >= 0)
            writeAll(toBrowser_,
                     "{\"id\":999999,\"method\":\"Browser.close\"}" + std::string(1, '\0'));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        // The loop checks every 20 ms, for up to 10 s, whether the child has exited. Past that,
        // the whole group is killed and the child reaped.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Helper processes of the browser's group that outlived it.
        ::kill(-pid_, SIGKILL);
    }
    if (toBrowser_ >= 0) ::close(toBrowser_);
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

bool Browser::readMessage(std::string& message, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Messages end at a NUL byte, and bytes after it stay in buffer_ for the next call. With
        // buffer "A\0B" the message is "A" and "B" is kept. A whole message already buffered is
        // returned even with no time left.
        const std::size_t end = buffer_.find('\0');
        if (end != std::string::npos) {
            message = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return true;
        }
        pollfd p{fromBrowser_, POLLIN, 0};
        const int left = remainingMs(deadline);
        // A timeout, a poll error or end of file (the browser gone) ends with false; the caller
        // sets the error.
        if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Json Browser::call(const std::string& method, const std::string& params, bool inPage,
                   int timeoutMs) {
    // Ids count up from 1, one per command, so each reply is matched to the command it answers.
    const long id = ++nextId_;
    std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":" + Json::quote(method) +
                       ",\"params\":" + params;
    if (inPage) text += ",\"sessionId\":" + Json::quote(session_);
    text += "}";
    text.push_back('\0');
    if (!writeAll(toBrowser_, text)) {
        error_ = "cannot write to the browser";
        return Json();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string message;
    // The deadline covers the whole wait. Events, and late answers to earlier timed-out commands,
    // are read and dropped without extending it.
    while (readMessage(message, remainingMs(deadline))) {
        const Json reply = Json::parse(message);
        if (reply["id"].kind != Json::kNumber || static_cast<long>(reply["id"].number) != id)
            continue;
        // A protocol error is reported as the method and the browser's message, with an empty Json
        // returned.
        if (reply.has("error")) {
            error_ = method + ": " + reply["error"]["message"].text;
            return Json();
        }
        return reply["result"];
    }
    error_ = method + ": no answer";
    return Json();
}

bool Browser::open(const std::string& url, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Marks the old document, so its "complete" state is not taken for the new one's.
    evaluate("window.__ktaOldPage = true", timeoutMs);
    const Json nav = call("Page.navigate", "{\"url\":" + Json::quote(url) + "}", true, timeoutMs);
    // call has already set error_ when the command failed.
    if (nav.kind != Json::kObject) return false;
    // errorText is set when the browser could not load the address at all, such as on a refused
    // connection.
    if (!nav["errorText"].text.empty()) {
        error_ = "navigation: " + nav["errorText"].text;
        return false;
    }
    // Complete when the page and every frame in it have loaded.
    const std::string check =
        "(function(){if(window.__ktaOldPage)return false;"
        "function done(w){try{if(w.document.readyState!=='complete')return false;"
        "for(var i=0;i<w.frames.length;i++)if(!done(w.frames[i]))return false;return true;}"
        "catch(e){return true;}}return done(window);})()";
    // Each evaluation gets only the time left, and the polls are 25 ms apart, so the whole wait
    // stays within timeoutMs.
    while (remainingMs(deadline) > 0) {
        const Json v = evaluate(check, remainingMs(deadline));
        if (v.kind == Json::kBool && v.boolean) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    error_ = "page did not finish loading: " + url;
    return false;
}

bool Browser::waitForNewPage(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (remainingMs(deadline) > 0) {
        // Unlike open(), this does not check frames. The marker is gone only once a new document
        // has replaced the one open() marked.
        const Json v = evaluate("!window.__ktaOldPage && document.readyState === 'complete'",
                                remainingMs(deadline));
        if (v.kind == Json::kBool && v.boolean) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    error_ = "no new page";
    return false;
}

Json Browser::evaluate(const std::string& expression, int timeoutMs) {
    // returnByValue asks for the value itself as JSON rather than a reference to an object in the
    // page.
    const Json r = call("Runtime.evaluate",
                        "{\"expression\":" + Json::quote(expression) + ",\"returnByValue\":true}",
                        true, timeoutMs);
    // A thrown script error arrives as a normal result carrying exceptionDetails, not as a
    // protocol error, so it is checked here.
    if (r.has("exceptionDetails")) {
        error_ = "script: " + r["exceptionDetails"]["text"].text;
        return Json();
    }
    return r["result"]["value"];
}

}  // namespace testsupport
