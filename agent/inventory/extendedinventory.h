// The inventory extended by the repository: the SRExtendSoftwareInventory request with the local
// document and host facts, the answer turned into the extended document (or the cached one when
// the repository's catalog has not changed), the status adjustment, and the cache "srextinv.xml"
// with its stamps. The repository exchange runs on a thread of its own (catalogexchange.h),
// shared by the requests that send the same call; a request waits for it until its deadline and
// holds no lock meanwhile: the InventoryLock guards only the stamps and the cache file, when a
// not-modified answer reads them. Documents returned belong to the handler passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/inventory/catalogexchange.h"
#include "foundation/ustring.h"

class RequestHandler;
class SmCfg;

namespace inv_handler {

// How long a request waits for the repository's answer (InvConst::kRepositoryWaitSeconds,
// scaled, at least its floor), and the deadline that wait gives from now.
std::chrono::nanoseconds repositoryWait();
Deadline repositoryDeadline();

// The extended document, or null. `errorCode` (may be null) is set to 1 without a repository
// and to 5-11 for a failed version call by its login state (events 2011-2015 for the
// certificate login's states 40-44 instead); `notModified` (may be null) becomes true on a 304
// answer. The repository's outcome is waited for until `deadline` (a request passes the one of
// its arrival), but at least half a repositoryWait(); past it the call returns null with event
// 103, and the exchange goes on without it. Failures are logged (event 103, or the exception
// report); exceptions of the status adjustment and of taking the lock reach the caller.
xercesc::DOMDocument* getExtendedInventoryDOM(xercesc::DOMDocument* local, RequestHandler& handler,
                                              SmCfg& settings, std::int32_t* errorCode,
                                              bool* notModified,
                                              Deadline deadline = repositoryDeadline());

// Logs the failure of an exchange as the request logs it, with the task id and user of `call`:
// the exception report for what it threw, else event 103 with the version call's text, or with
// the catalog answer's refusal reason (answer_failure) and header text; a 200 answer with a body
// and a 304 answer log nothing.
void logCatalogFailure(const CatalogCall& call, const CatalogOutcome& outcome);

// Event 103 with `data` (a response header text; "Set-Cookie" values shown as "***"), the
// repository host as its argument, the task id and the user.
void logRepositoryFailure(const uString& data, const uString& repository, const uString& taskId,
                          const uString& user);

// Stores the extended document as "srextinv.xml" (written aside and renamed into place) and then
// records the repository and the document's catalog stamp and makes it the document the
// inventory page shows. False, with the failure reported, when the file could not be written:
// the old file, stamps and page document then stay as they were.
bool cacheExtendedInventory(xercesc::DOMDocument* extended, const uString& repository,
                            RequestHandler& handler);

// The extended document of a 200 answer in `file`, read as a peer's answer (the parser kept by
// the handler): its first `softwareInventory` inside its first `output`, as the root of a
// document that lives as long as the handler; null when the answer holds none. The first parse
// error is thrown.
xercesc::DOMDocument* extendedFromAnswer(const std::string& file, RequestHandler& handler);

// The status adjustment of an extended document by the settings versionsMatchSP and
// mandatorySP (read afresh from the settings file).
void adjustInventoryStatus(xercesc::DOMDocument* extended);

}  // namespace inv_handler
