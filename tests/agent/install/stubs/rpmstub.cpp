// A stand-in package-manager process for the hung-installer tests: a compiled program (so
// that /proc/PID/exe names it, not an interpreter). Usage: rpmstub RECORD
// Appends "rpm up PID" to RECORD, then sleeps; on SIGTERM appends "rpm TERM" and
// exits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const char* record = nullptr;

void append(const char* text) {
    const int fd = open(record, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}

void onTerm(int) {
    append("rpm TERM\n");
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    record = argv[1];
    signal(SIGTERM, onTerm);
    char line[64];
    snprintf(line, sizeof line, "rpm up %d\n", static_cast<int>(getpid()));
    append(line);
    for (;;) pause();
}
