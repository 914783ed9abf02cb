// The install step, the second half of an install run: turns the current task's entries into
// shell commands run one at a time by the command runner (each with the package cache as its
// shell's working directory), records each outcome in the entries and the event log, keeps the
// ignore list, and at the end writes the run's summary entry, posts the completion event and
// reboots the host when a package asks for it and the task allows it. Install thread only;
// changes of the current task are made under the install lock.
#pragma once

// False when the run ended as failed; true otherwise (also cancelled or without packages).
bool installPackages();
