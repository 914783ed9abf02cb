// The repository's version call: the XML method "SRGetVersion" posted to the repository named
// in the settings, first at "/cgi-bin/ktrepository/cgi", then at "/ktrepository". Runs on the
// calling thread with its own clients; several threads may call it at once.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/smcfg.h"
#include "foundation/ustring.h"

// The call document for the version method: the local host as caller, the task id a time text.
std::string RepositoryVersionCall(const std::string& localHost, const std::string& taskId);

// 2 when the first path answered 200, 1 when the second did, 0 when no repository is set or
// nothing answered 200. `text` is the version after a success (possibly empty) or, after a
// failure, what ended the last attempt made (answer_failure::eventData: why its answer was
// refused, then its headers); `loginState` the login state of the last attempt.
std::int32_t getRepositoryVersion(std::int32_t& loginState, uString& text,
                                  const SmCfg::Settings& settings);
