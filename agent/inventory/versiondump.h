// The version tables dump: every local build writes the raw component records, listed or not,
// to "vertbls.xml" in the cache directory. Nothing reads it back. Called under the inventory
// lock (taken again here); never fails the build.
#pragma once

#include <string>

#include "agent/inventory/componentinventory.h"

namespace inv_handler {

// The dump's text for a component set: software-side records, then firmware records.
std::string versionTablesText(const ComponentSet& records);
// Writes the text to the cache directory's "vertbls.xml"; a file that cannot be written is
// skipped without a report.
void writeVersionTables(const ComponentSet& records);

}  // namespace inv_handler
