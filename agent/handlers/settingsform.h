// validateSettingsForm: the rules a submitted settings form must meet before any of its values
// is applied (the settings pages and the log options). Stateless; safe on any thread.
#pragma once

#include "agent/core/urlencodeddata.h"

// True when every pair of every covered field meets its rule. Field names are compared without
// regard to case, since the settings store takes its keys that way, and every pair of a name is
// checked, since applying a form lets a later pair win.
bool validateSettingsForm(CURLEncodedData form);
