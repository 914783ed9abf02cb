// Runs a program as a plain child process for the configuration tool's tests: argument vector,
// environment changes, standard input from a file or /dev/null, output captured, bounded time.
// Not thread-safe; one call at a time per thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace setuptest {

struct ProcessResult {
    int status = -1;        // exit status, or -1 when the child did not exit normally
    bool timedOut = false;  // the child was killed after the time limit
    std::string out;        // standard output
    std::string err;        // standard error
};

struct ProcessOptions {
    // Variables to set (a value) or to remove (std::nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdinPath = "/dev/null";  // empty: standard input closed
    double timeoutSeconds = 20.0;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The build's ktasetup program.
std::string ktasetupPath();

}  // namespace setuptest
