// The download step, the first half of an install run: brings every package of the current
// task into the package cache with what it needs (the update tool, the deployment utility,
// manifests and related files), leaves in each entry the command the install step runs, the
// files to delete after the run, or "skip", and reports the end of the download (and of a
// failed task) to the task's event URL. Install thread only; every change of the current task
// is made under the install lock, never held across a download, report or pause.
#pragma once

#include <string>

// False when a download or a manifest failed (the run's end is then reported here); true
// otherwise, also when source packages were skipped or a cancel request stopped the loop.
bool downloadPackages();

// The host-identity query suffix is kept once built; tests start again without it.
void resetQuerySuffixForTests();
