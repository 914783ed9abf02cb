// A headless chromium driven over its DevTools pipe (--remote-debugging-pipe: commands on the
// child's descriptor 3, answers and events on descriptor 4, each message a JSON text ended by
// a NUL byte). One browser per test program: start-up takes seconds, each page well under one.
// The profile lives in a folder the caller gives (inside the test's temporary folder). Not
// shared between threads.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/json.h"

namespace testsupport {

class Browser {
public:
    // Starts chromium with a fresh profile in `profileDir`; ok() tells whether it answered.
    explicit Browser(const std::string& profileDir);
    // Closes the browser; kills it when it does not end in time.
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool ok() const { return session_.size() > 0; }
    const std::string& error() const { return error_; }

    // Loads the address in the page and waits for its load to complete (frames included).
    bool open(const std::string& url, int timeoutMs = 60000);
    // After a script started a navigation (a form submit) on a page that open() loaded: waits
    // for the new page to complete.
    bool waitForNewPage(int timeoutMs = 60000);
    // Runs a script expression in the page; its value as JSON (null when it failed).
    Json evaluate(const std::string& expression, int timeoutMs = 30000);

private:
    // Sends one command and waits for its answer; events in between are dropped.
    Json call(const std::string& method, const std::string& params, bool inPage, int timeoutMs);
    bool readMessage(std::string& message, int timeoutMs);

    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    long nextId_ = 0;
    std::string buffer_;
    std::string session_;
    std::string error_;
};

}  // namespace testsupport
