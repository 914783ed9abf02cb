// logfill: appends N entries to the event log of this program under QVKTAROOT (tasks of ten
// entries, a data text on every tenth), for the log page benchmark, which then moves the file
// into the agent's place. Prints the id of the middle entry.
//   QVKTAROOT=/tmp/root logfill 10000
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/ktlog.h"

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    smartPtr<ktLog, 0> log = ktLog::Instance();
    std::string middle;
    for (long i = 0; i < count; ++i) {
        KTALog::TaskEvent event(i % 2 ? 52 : 30, uString("BENCH" + std::to_string(i / 10)),
                                uString());
        event.userId = uString("bench");
        if (i % 10 == 0) event.data = uString("entry " + std::to_string(i) + " of the benchmark");
        const uString id = log->Write(event);
        if (i == count / 2) middle = id.str();
    }
    std::printf("%s\n", middle.c_str());
    return 0;
}
