// ktasetup: prepares the agent's settings before the agent first runs, in a terminal dialog
// (when an argument is given) or unattended from environment variables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config-tool/configtool.h"
#include "config-tool/setupconst.h"

namespace sc = setupconst;

namespace {

// A standard descriptor closed at start would be taken by the first file the tool opens (a lock
// file, the log), which output to the terminal would then overwrite or close.
void reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
    }
}

// Makes standard input the terminal that standard output or standard error is on; false when
// none of the three is a terminal.
bool attachStdinToTerminal(ConfigTool& tool) {
    if (isatty(0)) return true;
    if (close(0) != 0) tool.printMessage(sc::kTextCloseStdinFailed);
    if (isatty(1)) {
        if (dup2(1, 0) < 0) tool.printMessage(sc::kTextNoTtyDup);
    } else if (isatty(2)) {
        if (dup2(2, 0) < 0) tool.printMessage(sc::kTextNoTtyDup);
    } else {
        tool.printMessage(sc::kTextNoTty);
        return false;
    }
    return true;
}

int run(bool interactive) {
    ConfigTool tool;

    const char* term = std::getenv(sc::kEnvTerm);
    if (!term || std::strcmp(term, sc::kTermReplaced) == 0)
        setenv(sc::kEnvTerm, sc::kTermDefault, 1);

    if (isUnattendedInstall()) {
        tool.printMessage("\n");
        tool.runUnattended();
    }
    if (tool.isConfigured()) {
        tool.printMessage(sc::kTextConfigFound);
        return 0;
    }
    if (interactive) {
        if (!attachStdinToTerminal(tool)) return 1;
        tool.runDialog();
    }
    return tool.reportStatus() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    reserveStandardDescriptors();
    umask(077);
    // Unbuffered, so that a Y/N answer read with getchar takes no keys meant for the fields.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    return run(argc > 1);
}
