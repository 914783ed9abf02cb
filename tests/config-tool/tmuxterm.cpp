/*
 * Drives a program inside a private tmux server, one per object, by running the tmux client
 * through runProcess for every action. The constructor starts the server and a detached 80x24
 * session whose shell command writes the exit status to a file in the socket folder. Screen reads,
 * key sends and cursor queries are separate tmux calls on the same -L socket name. The wait
 * methods repeat these every 20 ms for up to 30 s, and the destructor kills the server.
 */
#include "tests/config-tool/tmuxterm.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/config-tool/process.h"
#include "tests/support/tempdir.h"

namespace setuptest {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kWaitLimit = std::chrono::seconds(30);

// Returns the first executable of three fixed paths; when none is executable the first path is
// returned anyway, exec fails, and every tmux call yields empty output.
std::string tmuxBinary() {
    for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
        if (access(p, X_OK) == 0) return p;
    return "/usr/bin/tmux";
}

}  // namespace

// Wraps the string in single quotes and turns each quote into '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

TmuxTerminal::TmuxTerminal(const std::string& socketDir, const std::string& command)
    : socketDir_(socketDir) {
    static std::atomic<int> counter{0};
    // The process id plus a per-process counter keeps socket names distinct across objects and
    // across test processes that share a folder.
    name_ = "kta" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    statusFile_ = socketDir_ + "/" + name_ + ".status";
    // The shell records the exit status; the pane stays for the last screen.
    tmux({"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";", "new-session", "-d",
          "-x", "80", "-y", "24", command + "; echo $? > " + shellQuote(statusFile_)});
}

TmuxTerminal::~TmuxTerminal() { tmux({"kill-server"}); }

std::string TmuxTerminal::tmux(const std::vector<std::string>& args) {
    // -f /dev/null loads no user configuration, and -L with the unique name keeps each terminal on
    // its own server.
    std::vector<std::string> argv = {tmuxBinary(), "-L", name_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opt;
    // TMUX_TMPDIR puts the socket in socketDir_, and removing TMUX lets the client start a server
    // even when the tests run inside tmux.
    opt.env["TMUX_TMPDIR"] = socketDir_;
    opt.env["TMUX"] = std::nullopt;
    opt.timeoutSeconds = 30;
    return runProcess(argv, opt).out;
}

// -l sends the text as literal characters, so words such as Enter are not read as key names.
void TmuxTerminal::type(const std::string& text) { tmux({"send-keys", "-l", text}); }

void TmuxTerminal::keys(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
}

std::vector<std::string> TmuxTerminal::screen() {
    std::istringstream in(tmux({"capture-pane", "-p"}));
    std::vector<std::string> rows;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(line);
    }
    // Pads or cuts the result to exactly 24 rows so callers can index any row, and missing rows
    // come back empty.
    rows.resize(24);
    return rows;
}

std::string TmuxTerminal::fullText() { return tmux({"capture-pane", "-p", "-S", "-", "-E", "-"}); }

// at throws std::out_of_range when r is outside 0..23.
std::string TmuxTerminal::row(int r) { return screen().at(size_t(r)); }

std::pair<int, int> TmuxTerminal::cursor() {
    std::istringstream in(tmux({"display-message", "-p", "#{cursor_x} #{cursor_y}"}));
    // If the tmux call returns nothing, both values stay -1.
    int x = -1, y = -1;
    in >> x >> y;
    return {x, y};
}

bool TmuxTerminal::waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred(screen())) return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

bool TmuxTerminal::waitForText(const std::string& text) {
    return waitFor([&](const std::vector<std::string>& rows) {
        for (const auto& r : rows)
            if (r.find(text) != std::string::npos) return true;
        return false;
    });
}

bool TmuxTerminal::waitForRow(int r, const std::string& text) {
    return waitFor([&](const std::vector<std::string>& rows) {
        // This index is unchecked, so r must be within 0..23.
        return rows[size_t(r)].find(text) != std::string::npos;
    });
}

int TmuxTerminal::waitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The parse succeeds only once the shell's echo has written a number, and until then
        // polling continues.
        std::istringstream in(testsupport::readFile(statusFile_));
        int status = -1;
        if (in >> status) return status;
        std::this_thread::sleep_for(kPollInterval);
    }
    return -1;
}

}  // namespace setuptest
