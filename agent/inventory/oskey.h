// The operating-system key: the short text by which the agent names the host's system to the
// repository (a number, a "platform;major;minor;" text key, or "" for an unsupported host).
// Derived once per process from the host's release facts, unless QVKTAUNITYOSKEY gives it.
// Safe to call from any thread.
#pragma once

#include "foundation/ustring.h"

// The host's key; the first call computes it, later calls return the same text.
uString getOsKey();

// The key table: the key of a (distribution key, version word) pair, "" when no row matches.
// Without `versionSixRows` the two rows for version 6 are left out (the snmpd.conf look-up).
uString osKeyFor(const uString& distribution, const uString& version, bool versionSixRows = true);

// Forgets the computed key (tests only).
void resetOsKeyForTests();
