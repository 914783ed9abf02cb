// HttpExtensionProc: the agent's one request entry point, registered with the extension
// emulation and called on each request's worker thread (reentrant). It answers the status
// query, then asks the registry's front routes (the lite repository's, while it runs);
// everything else goes to the handler the request's classification yields, after its access
// check.
#pragma once

#include <cstdint>

#include "agent/core/extensionblock.h"

std::uint32_t HttpExtensionProc(_EXTENSION_CONTROL_BLOCK* ecb);
