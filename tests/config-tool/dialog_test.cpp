// The ktasetup dialog on a real 80x24 terminal (tmux): rows and texts, masked passwords, the
// answer loops, the empty-repository warning, and the settings it saves.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/config-tool/setupfixture.h"
#include "tests/config-tool/tmuxterm.h"
#include "tests/support/tempdir.h"

namespace setuptest {
namespace {

const std::string kHeading = "Please, set the required fields for kettavan agent configuration";
const std::string kBadOption = "Not a valid option or option not set, type it again!";
const std::string kConfirm = "Confirm data? [Y/N]";

class SetupDialog : public SetupRootTest {
protected:
    void start(const std::string& envPrefix = "TERM=xterm", const std::string& redirect = "") {
        term = std::make_unique<TmuxTerminal>(root_.path(),
                                              toolCommand(envPrefix, "setup" + redirect));
        ASSERT_TRUE(term->waitForRow(4, "Enter Option.......:"));
        ASSERT_TRUE(waitCursor(21, 1));
    }
    bool waitCursor(int x, int y) {
        return term->waitFor([&](const std::vector<std::string>&) {
            return term->cursor() == std::make_pair(x, y);
        });
    }
    // Types a value and Enter once the field at (row, 21) has the cursor.
    void enter(int row, const std::string& value) {
        ASSERT_TRUE(waitCursor(21, row)) << "no field at row " << row;
        if (!value.empty()) term->type(value);
        term->keys({"Enter"});
    }
    std::vector<std::string> rows() { return term->screen(); }

    std::unique_ptr<TmuxTerminal> term;
};

TEST_F(SetupDialog, LoginByPasswordWithAllItsChecks) {
    start();
    std::vector<std::string> s = rows();
    EXPECT_EQ(s[0], kHeading);
    EXPECT_EQ(s[1], "Repository.........:");
    EXPECT_EQ(s[2], "Press 1 for Login through User name and PassWord or");
    EXPECT_EQ(s[3], "Press 2 for Login through Certificate.");
    EXPECT_EQ(s[4], "Enter Option.......:");

    // The repository field with its editing keys: "repohst" -> "repohost:7443".
    term->type("repohst");
    term->keys({"Left", "Left"});
    term->type("o");
    term->keys({"Right", "Right"});
    term->type(":7443x");
    term->keys({"BSpace"});
    ASSERT_TRUE(term->waitForRow(1, "Repository.........: repohost:7443"));
    term->keys({"Enter"});

    // Options are compared exactly.
    for (const char* bad : {"3", "1 ", "01", ""}) {
        enter(4, bad);
        ASSERT_TRUE(term->waitForRow(5, kBadOption)) << "option [" << bad << "]";
    }
    enter(4, "1");
    ASSERT_TRUE(term->waitForRow(5, "Login through User name and PassWord is selected"));
    s = rows();
    EXPECT_EQ(s[6].substr(0, 20), "Login..............:");
    EXPECT_EQ(s[7], "Password...........:");
    EXPECT_EQ(s[8], "Confirm Password...:");

    // With a repository, an empty login is asked again.
    enter(6, "");
    ASSERT_TRUE(term->waitForRow(9, "Login not set, type it again!"));
    enter(6, "admin");

    // Passwords are masked; a mismatch is asked again.
    ASSERT_TRUE(waitCursor(21, 7));
    term->type("pw1");
    ASSERT_TRUE(term->waitForRow(7, "Password...........: ***"));
    term->keys({"Enter"});
    enter(8, "pw2");
    ASSERT_TRUE(term->waitForRow(9, "Password doesn't match or not set, type it again!"));
    enter(7, "s3cr et");
    ASSERT_TRUE(waitCursor(21, 8));
    term->type("s3cr et");
    ASSERT_TRUE(term->waitForRow(8, "Confirm Password...: *******"));
    EXPECT_EQ(rows()[7], "Password...........: *******");
    EXPECT_EQ(term->fullText().find("s3cr"), std::string::npos);
    term->keys({"Enter"});

    ASSERT_TRUE(term->waitForRow(9, kConfirm));
    EXPECT_EQ(rows()[6], "Login..............: admin");
    EXPECT_EQ(readSettings()["softwareRepository"], "") << "nothing is saved before the answer";
    term->type("x");  // neither Y nor N: skipped
    term->type("y");
    ASSERT_TRUE(term->waitForText("ktagent configuration complete"));
    ASSERT_TRUE(term->waitForText("press any key to continue..."));
    term->type("q");
    EXPECT_EQ(term->waitForExit(), 0);
    EXPECT_NE(term->fullText().find("setup completed successfully!"), std::string::npos);

    Settings saved = readSettings();
    EXPECT_EQ(saved["softwareRepository"], "[repohost:7443]");
    EXPECT_EQ(saved["srLoginAccountName"], "admin");
    EXPECT_EQ(saved["srLoginPassword"], "s3cr et");
    EXPECT_EQ(saved["usernamepassword"], "yes");
    EXPECT_EQ(saved["ktLogAgingDays"], "90");
}

// Empty repository: an empty login and any password pair pass; 'Y' brings the three-line
// warning, 'N' to it clears the rows and starts again with the values kept; a later choice of
// the certificate still saves the login and password typed before.
TEST_F(SetupDialog, EmptyRepositoryWarningAndNewPassKeepValues) {
    start("-u TERM");  // an unset TERM becomes "linux"
    enter(1, "");
    enter(4, "1");
    enter(6, "");
    enter(7, "first");
    enter(8, "other");
    ASSERT_TRUE(term->waitForRow(9, kConfirm));
    term->type("Y");
    ASSERT_TRUE(term->waitForRow(11, "Is this what you want to do? [Y/N]"));
    std::vector<std::string> s = rows();
    EXPECT_EQ(s[9], "You have not specified a Kettavan Repository Manager device.");
    EXPECT_EQ(s[10], "You will not be able to compare installed software with available");
    EXPECT_EQ(s[11], "or update the Torvanix software. Is this what you want to do? [Y/N]");
    term->type("n");
    ASSERT_TRUE(waitCursor(21, 1));
    s = rows();
    for (int r = 5; r <= 11; ++r) EXPECT_EQ(s[size_t(r)], "") << "row " << r;
    EXPECT_EQ(s[1], "Repository.........:");
    EXPECT_EQ(s[0], kHeading);

    enter(1, "repo2");
    enter(4, "2");
    ASSERT_TRUE(term->waitForRow(5, "Login through certificate is selected"));
    ASSERT_TRUE(term->waitForRow(6, kConfirm));
    term->type("N");  // a plain 'N': rows 5 to 9 and 1 cleared, a new pass
    ASSERT_TRUE(waitCursor(21, 1));
    EXPECT_EQ(rows()[6], "");
    enter(1, "repo3");
    enter(4, "2");
    ASSERT_TRUE(term->waitForRow(6, kConfirm));
    term->type("y");
    ASSERT_TRUE(term->waitForText("press any key to continue..."));
    term->keys({"Enter"});
    EXPECT_EQ(term->waitForExit(), 0);

    Settings saved = readSettings();
    EXPECT_EQ(saved["softwareRepository"], "repo3");
    EXPECT_EQ(saved["usernamepassword"], "no");
    EXPECT_EQ(saved["srLoginAccountName"], "");
    EXPECT_EQ(saved["srLoginPassword"], "first");
}

// Accepting an empty repository saves settings that are no configuration: the tool says so and
// ends with status 1. Standard input not a terminal: the tool takes the terminal of its output.
TEST_F(SetupDialog, AcceptedEmptyRepositoryIsNotAConfiguration) {
    start("TERM=xterm", " </dev/null");
    enter(1, "");
    enter(4, "2");
    ASSERT_TRUE(term->waitForRow(6, kConfirm));
    term->type("y");
    ASSERT_TRUE(term->waitForRow(11, "[Y/N]"));
    term->type("y");
    ASSERT_TRUE(term->waitForText("ktagent configuration complete"));
    term->type(" ");
    EXPECT_EQ(term->waitForExit(), 1);
    const std::string text = term->fullText();
    EXPECT_NE(text.find("Warning: KTA has not been properly configured."), std::string::npos);
    EXPECT_NE(text.find("setup completed successfully!"), std::string::npos);
    Settings saved = readSettings();
    EXPECT_EQ(saved["usernamepassword"], "no");
    EXPECT_EQ(saved["ktLogAgingDays"], "90");
}

// The tool's last messages stay where the user reads them: on a terminal with an alternate
// screen, the shell's next prompt comes right after them, not over them.
TEST_F(SetupDialog, LastMessagesStayAboveTheNextPrompt) {
    struct End {
        const char* what;
        std::vector<std::string> keys;  // typed in turn ("Enter" is the key)
        int status;
        std::vector<std::string> last;  // the rows before the prompt
    };
    const End ends[] = {
        {"configured",
         {"repo9", "Enter", "2", "Enter", "y", "k"},
         0,
         {"setup completed successfully!"}},
        {"not configured",
         {"Enter", "2", "Enter", "y", "y", "k"},
         1,
         {"Warning: KTA has not been properly configured.",
          "Warning: You can browse to KTA agent and complete the configuration.", "",
          "setup completed successfully!"}},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.what);
        std::filesystem::remove(settingsFile());
        term = std::make_unique<TmuxTerminal>(root_.path(),
                                              "printf 'shell$ ktasetup x\\n'; " +
                                                  toolCommand("TERM=xterm-256color", "x") +
                                                  "; s=$?; printf 'shell$ '; (exit $s)");
        ASSERT_TRUE(term->waitForRow(4, "Enter Option.......:"));
        // Keys typed ahead reach each prompt in turn.
        for (const std::string& key : end.keys) {
            if (key == "Enter")
                term->keys({"Enter"});
            else
                term->type(key);
        }
        EXPECT_EQ(term->waitForExit(), end.status);
        // The rows up to the prompt, without the multiplexer's own note of the ended program.
        const auto shown = [](std::vector<std::string> rows) {
            while (!rows.empty() &&
                   (rows.back().empty() || rows.back().rfind("Pane is dead", 0) == 0))
                rows.pop_back();
            return rows;
        };
        EXPECT_TRUE(term->waitFor([&](const std::vector<std::string>& rows) {
            const std::vector<std::string> s = shown(rows);
            return !s.empty() && s.back() == "shell$";
        })) << term->fullText();
        const std::vector<std::string> rows = shown(term->screen());
        ASSERT_GT(rows.size(), end.last.size()) << term->fullText();
        EXPECT_EQ(std::vector<std::string>(rows.end() - 1 - end.last.size(), rows.end() - 1),
                  end.last)
            << term->fullText();
    }
}

// Only standard error is a terminal: the tool reads its keys from there (the screen goes to
// the redirected output). Keys typed ahead reach each prompt in turn.
TEST_F(SetupDialog, StandardErrorTerminalServesAsInput) {
    const std::string screenFile = root_.under("/screen.out");
    term = std::make_unique<TmuxTerminal>(
        root_.path(), toolCommand("TERM=xterm", "x </dev/null >" + shellQuote(screenFile)));
    term->type("repo9");
    term->keys({"Enter"});
    term->type("2");
    term->keys({"Enter"});
    term->type("Y");
    term->type("k");
    EXPECT_EQ(term->waitForExit(), 0);
    const std::string screen = testsupport::readFile(screenFile);
    EXPECT_NE(screen.find("Login through certificate is selected"), std::string::npos);
    EXPECT_NE(screen.find("setup completed successfully!"), std::string::npos);
    Settings saved = readSettings();
    EXPECT_EQ(saved["softwareRepository"], "repo9");
    EXPECT_EQ(saved["usernamepassword"], "no");
}

// The terminal goes away while the tool waits for an answer: it ends with status 1 and saves
// nothing instead of reading forever.
TEST_F(SetupDialog, TerminalGoneAtAnyPromptEndsTheRun) {
    struct Stop {
        const char* waitFor;      // text on the screen before the hang-up
        std::string typedBefore;  // keys typed before
    };
    const Stop stops[] = {
        {"Enter Option", ""},
        {"Confirm data? [Y/N]", "repo\r2\r"},
        {"Is this what you want to do? [Y/N]", "\r2\ry"},
    };
    for (const Stop& stop : stops) {
        int master = -1;
        winsize ws{24, 80, 0, 0};
        pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGHUP, SIG_IGN);
            setenv("QVKTAROOT", root_.path().c_str(), 1);
            setenv("TERM", "linux", 1);
            execl(ktasetupPath().c_str(), ktasetupPath().c_str(), "x", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string seen;
        bool typed = stop.typedBefore.empty();
        for (int i = 0; i < 1000 && (seen.find(stop.waitFor) == std::string::npos || !typed); ++i) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, size_t(n));
            if (!typed && seen.find("Enter Option") != std::string::npos) {
                // One key at a time, so that each reaches the prompt it is meant for.
                for (char c : stop.typedBefore) {
                    ASSERT_EQ(write(master, &c, 1), 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                }
                typed = true;
            }
        }
        ASSERT_NE(seen.find(stop.waitFor), std::string::npos) << seen;
        close(master);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 500 && done == 0; ++i) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "ktasetup kept reading after the terminal closed at " << stop.waitFor;
        }
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << stop.waitFor;
        EXPECT_EQ(readSettings()["usernamepassword"], "") << stop.waitFor;
    }
}

}  // namespace
}  // namespace setuptest
