// The line input field on a real terminal: editing keys, masking, limits, and the end of input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/config-tool/process.h"
#include "tests/config-tool/tmuxterm.h"
#include "tests/support/tempdir.h"

namespace {

using setuptest::shellQuote;
using setuptest::TmuxTerminal;

// The probe is built next to the tests under the binary directory.
std::string probePath() { return testsupport::binaryDir() + "/tests/config-tool/fieldprobe"; }

std::vector<std::string> readLines(const std::string& path) {
    std::istringstream in(testsupport::readFile(path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Waits until the result file holds n lines.
std::vector<std::string> waitLines(const std::string& path, size_t n) {
    // Polls for about 10 s (500 × 20 ms); after a timeout it still returns the lines that exist,
    // so the caller's EXPECT shows the partial result.
    for (int i = 0; i < 500; ++i) {
        auto lines = readLines(path);
        if (lines.size() >= n) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return readLines(path);
}

class InputFieldTerminal : public ::testing::Test {
protected:
    // Starts the probe in tmux with the options; the field sits at row 2, column 21.
    void start(const std::string& options) {
        results = dir.sub("results");
        // TERM=linux fixes the terminal type; options is left unquoted so that "echo reads=3"
        // splits into separate arguments.
        std::string cmd =
            "env TERM=linux " + shellQuote(probePath()) + " " + shellQuote(results) + " " + options;
        term = std::make_unique<TmuxTerminal>(dir.path(), cmd);
        // The cursor pair is (column, row); reaching (21, 2), the probe's default position, means
        // the field is drawn and waiting for keys.
        ASSERT_TRUE(term->waitFor([&](const std::vector<std::string>&) {
            return term->cursor() == std::make_pair(21, 2);
        }));
    }
    // The field's text on row 2 (from column 21).
    std::string fieldText() {
        std::string r = term->row(2);
        return r.size() > 21 ? r.substr(21) : "";
    }
    // Waits until the field shows the text with the cursor at the given offset.
    void expectField(const std::string& text, int cursorOffset) {
        // The row text comes from the snapshot passed in and the cursor from the terminal, so both
        // must match at the same poll.
        bool ok = term->waitFor([&](const std::vector<std::string>& rows) {
            std::string r = rows[2].size() > 21 ? rows[2].substr(21) : "";
            return r == text && term->cursor() == std::make_pair(21 + cursorOffset, 2);
        });
        EXPECT_TRUE(ok) << "field [" << fieldText() << "] cursor " << term->cursor().first
                        << " expected [" << text << "] at " << 21 + cursorOffset;
    }

    testsupport::TempDir dir{"ktasetup-field"};
    std::string results;
    std::unique_ptr<TmuxTerminal> term;
};

TEST_F(InputFieldTerminal, EditingKeysMoveInsertAndDelete) {
    start("echo");
    term->type("abc");
    expectField("abc", 3);
    term->keys({"Left", "Left"});
    expectField("abc", 1);
    term->type("X");
    expectField("aXbc", 2);
    term->keys({"BSpace"});
    expectField("abc", 1);
    term->keys({"DC"});
    expectField("ac", 1);
    term->keys({"BSpace"});
    // Trace: "abc" with the cursor at 1, DC removes 'b' to give "ac", then BSpace removes 'a' to
    // give "c" with the cursor at 0.
    expectField("c", 0);
    // Backspace at the start, delete at the end and unknown keys change nothing.
    term->keys({"BSpace", "Home", "End", "Tab", "C-h"});
    expectField("c", 0);
    // Right moves only as far as the end (offset 1); DC there deletes nothing.
    term->keys({"Right", "Right", "DC"});
    expectField("c", 1);
    term->keys({"Enter"});
    // Each result line is value|cursor|ended; 0 means input did not end.
    EXPECT_EQ(waitLines(results, 1), (std::vector<std::string>{"c|1|0"}));
}

TEST_F(InputFieldTerminal, EachReadStartsEmptyAndEnterOnEmptyGivesEmpty) {
    start("echo reads=3");
    term->keys({"Enter"});
    waitLines(results, 1);
    term->type("first value");
    expectField("first value", 11);
    term->keys({"Enter"});
    waitLines(results, 2);
    // After the second Enter the field shows empty with the cursor at 0, so each read starts
    // cleared.
    expectField("", 0);
    term->type(" b ");
    term->keys({"Enter"});
    // The first Enter on an empty field gives an empty value; blanks around " b " are kept as
    // typed.
    EXPECT_EQ(waitLines(results, 3),
              (std::vector<std::string>{"|0|0", "first value|11|0", " b |3|0"}));
}

TEST_F(InputFieldTerminal, SecretIsDrawnMaskedAndReturnedAsTyped) {
    start("echo secret mask=#");
    term->type("s3 cr!");
    // Each character is drawn as the mask '#', while the read returns the real characters.
    expectField("######", 6);
    term->keys({"Left", "BSpace"});
    expectField("#####", 4);
    term->keys({"Enter"});
    // Left then BSpace removes 'r' from "s3 cr!", giving "s3 c!" with the cursor at 4.
    EXPECT_EQ(waitLines(results, 1), (std::vector<std::string>{"s3 c!|4|0"}));
}

// With max=5, typing "abcdefg" stops at "abcde"; Right at the end stays at 5, Left twice goes to 3
// and Right to 4, and 'Z' is refused because the field is full, even with the cursor inside it.
TEST_F(InputFieldTerminal, LimitStopsTypingAndRightStopsAtTheEnd) {
    start("echo max=5");
    term->type("abcdefg");
    expectField("abcde", 5);
    term->keys({"Right", "Left", "Left", "Right"});
    expectField("abcde", 4);
    term->type("Z");  // full: ignored
    expectField("abcde", 4);
    term->keys({"Enter"});
    EXPECT_EQ(waitLines(results, 1), (std::vector<std::string>{"abcde|4|0"}));
}

// On 80 columns a fitted field holds 79 characters: of the 85 typed, 59 fill row 2 from column 21
// and 20 wrap onto row 3.
TEST_F(InputFieldTerminal, FittedFieldTakesScreenWidthMinusOneAndWraps) {
    start("echo fit");
    term->type(std::string(85, 'x'));
    ASSERT_TRUE(term->waitForRow(3, std::string(20, 'x')));
    EXPECT_EQ(fieldText(), std::string(59, 'x'));
    EXPECT_EQ(term->row(3), std::string(20, 'x'));
    term->keys({"Enter"});
    EXPECT_EQ(waitLines(results, 1), (std::vector<std::string>{std::string(79, 'x') + "|79|0"}));
}

TEST(InputFieldNoScreen, FitGivesMinusTwoAndReadEndsAtOnce) {
    testsupport::TempDir dir("ktasetup-field");
    auto r = setuptest::runProcess({probePath(), dir.sub("results"), "noscreen", "fit", "reads=2"},
                                   {{}, "/dev/null", 10});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    // Without a screen the fitted limit is -2, and both reads end at once with an empty value and
    // ended=1.
    EXPECT_EQ(readLines(dir.sub("results")), (std::vector<std::string>{"max=-2", "|0|1", "|0|1"}));
}

// The terminal goes away in the middle of a read: the read ends with what was typed, and no
// later read waits or spins.
TEST(InputFieldEndOfInput, ClosedTerminalEndsEveryRead) {
    testsupport::TempDir dir("ktasetup-field");
    const std::string results = dir.sub("results");
    int master = -1;
    winsize ws{24, 80, 0, 0};
    // A bare pseudo-terminal is used instead of tmux, so that closing the master hangs up the
    // probe's terminal directly.
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGHUP is ignored, and stays ignored across exec, so the probe is not killed by the
        // hang-up and must notice the end of input itself.
        signal(SIGHUP, SIG_IGN);
        setenv("TERM", "linux", 1);
        execl(probePath().c_str(), probePath().c_str(), results.c_str(), "echo", "reads=3",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the first drawing, then type two characters and hang up.
    std::string seen;
    // Waits for the first drawing, so that the typed keys reach a field that is already reading.
    for (int i = 0; i < 500 && seen.empty(); ++i) {
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.assign(buf, size_t(n));
    }
    ASSERT_EQ(write(master, "ab", 2), 2);
    // Gives the probe time to take in both characters before the terminal closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(master);

    int status = 0;
    pid_t done = 0;
    // Waits about 5 s for the probe to exit, then kills it and fails the test.
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the field kept reading after the terminal closed";
    }
    // The first read returns what was typed, "ab", with the cursor at 2 and ended set; the two
    // later reads return empty at once.
    EXPECT_EQ(readLines(results), (std::vector<std::string>{"ab|2|1", "|0|1", "|0|1"}));
}

}  // namespace
