// A program running in an 80x24 terminal of a private tmux server, for the configuration
// tool's screen tests: type keys, read the screen and the cursor, wait for text to appear.
// The server's socket lives in the given folder; the destructor stops the server.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace setuptest {

class TmuxTerminal {
public:
    // Starts `command` (a shell command line, not ending in exec) in a new 80x24 session; the
    // pane stays after the program ends so that its last screen and exit status can be read.
    TmuxTerminal(const std::string& socketDir, const std::string& command);
    ~TmuxTerminal();
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    // Types the text literally.
    void type(const std::string& text);
    // Sends named keys ("Enter", "Left", "BSpace", "DC", ...).
    void keys(const std::vector<std::string>& names);

    // The visible screen, one string per row (trailing blanks removed).
    std::vector<std::string> screen();
    // The screen with the scrolled-off history before it, as one text.
    std::string fullText();
    std::string row(int r);
    // Cursor column and row.
    std::pair<int, int> cursor();
    // Waits (up to a few seconds) until the predicate holds for the visible screen.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred);
    // Waits until the text appears on the visible screen.
    bool waitForText(const std::string& text);
    // Waits until the text appears on screen row r.
    bool waitForRow(int r, const std::string& text);
    // Waits for the program to end; its exit status, or -1 when it did not end in time.
    int waitForExit();

private:
    std::string tmux(const std::vector<std::string>& args);

    std::string socketDir_;
    std::string name_;
    std::string statusFile_;
};

// A single-quoted shell word.
std::string shellQuote(const std::string& s);

}  // namespace setuptest
