// The start-up sweep: removes the temporary files an earlier run of the agent left (killed while
// it cut the log, saved a copy of it, received a body, replaced a file), from every folder the
// agent writes them in, by the names it gives them (one table, startsweep.cpp). Run once on the
// main thread, after this process holds the one-agent lock of its root and before it makes
// temporary files of its own.
#pragma once

void removeLeftTemporaryFiles();
