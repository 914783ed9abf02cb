// The command runner: every install command is one shell command line run by a short-lived
// runner thread, which starts "/bin/sh -c" itself (own process group) and waits for it, while
// the install thread waits for the runner's completion under the install time-out. On a
// time-out the command's processes (the shell and its descendants) are killed, the package
// manager first; the runner ends by itself once its shell is gone, and its late completion
// never counts for a later command. Called by the install thread only.
#pragma once

#include <functional>
#include <string>

enum class CommandOutcome {
    Finished,    // ended within the time-out; getLastExitStatus holds its status
    TimedOut,    // its processes were killed and the runner abandoned
    NotStarted,  // the runner thread was not created; nothing ran, status 0
};

// Runs one command line under getInstallTimeoutMinutes() x 60 s (through the clock seam).
// workingDir becomes the shell's own working directory ("" keeps the agent's); the agent's
// own never changes.
CommandOutcome runInstallCommand(const std::string& command, const std::string& workingDir = "");
// Status of the command that finished last: its exit code (0-255), or 15 when its shell was
// not started or was ended by a signal; 0 before a command and after a time-out.
int getLastExitStatus();

// Tests observe the killer's signals: (process id, signal) as each is sent.
void setKillObserverForTests(std::function<void(int pid, int signal)> observer);
