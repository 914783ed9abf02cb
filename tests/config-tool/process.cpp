/*
 * Starts a program with fork and execv, changes its environment and redirects its standard input
 * in the child, then reads the child's standard output and standard error through two
 * close-on-exec pipes with poll. Reading stops when both pipes reach end of file or the time limit
 * passes. On timeout the child gets SIGKILL and timedOut is set. The pipes are closed before
 * waitpid reaps the child, and status is filled only on a normal exit, so a killed child leaves
 * -1.
 */
#include "tests/config-tool/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/tempdir.h"

namespace setuptest {

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    // When a pipe cannot be made, the result keeps its defaults: status -1, nothing captured, and
    // no child started.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    // In the child only environment calls, dup2 and exec run, and any failure ends with
    // _exit(127), which skips the parent's destructors and atexit handlers.
    if (pid == 0) {
        for (const auto& [name, value] : options.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // An empty path closes descriptor 0, so the program has no standard input at all; the
        // default /dev/null instead reads as immediate end of file.
        if (options.stdinPath.empty()) {
            close(0);
        } else {
            int in = open(options.stdinPath.c_str(), O_RDONLY);
            if (in < 0) _exit(127);
            dup2(in, 0);
            if (in != 0) close(in);
        }
        // dup2 leaves 1 and 2 without close-on-exec while the original pipe descriptors close at
        // exec, so after execv the child holds the write ends only as its output streams.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path to the program, and it is also
        // passed as the program's own argv[0].
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops its write ends so that read returns 0 once the child side closes them.
    close(outPipe[1]);
    close(errPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(int(options.timeoutSeconds * 1000));
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // A failed poll, such as one interrupted by a signal, is retried, and the deadline check
        // above still bounds the loop.
        if (poll(fds, 2, int(left)) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A retired stream keeps a negative fd, which poll ignores, so each pipe counts down
            // open exactly once.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a timeout, this closes whichever pipes are still open.
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    // Reaps the child, including one just killed, so no zombie remains.
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) result.status = WEXITSTATUS(st);
    return result;
}

std::string ktasetupPath() { return testsupport::binaryDir() + "/config-tool/ktasetup"; }

}  // namespace setuptest
