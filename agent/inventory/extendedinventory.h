// The inventory extended by the repository: the SRExtendSoftwareInventory request with the local
// document and host facts, the answer turned into the extended document (or the cached one when
// the repository's catalog has not changed), the status adjustment, and the cache "srextinv.xml"
// with its stamps. The repository exchange runs on a thread of its own (catalogexchange.h),
// shared by the requests that send the same call; it reads the answer once, adjusts it and
// caches it there, whether or not a request still waits for it. A request waits for it until
// its deadline and holds no lock meanwhile: the InventoryLock guards only the stamps and the
// cache file. Documents returned belong to the handler passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/inventory/catalogexchange.h"
#include "foundation/outsidexml.h"
#include "foundation/smcfg.h"
#include "foundation/ustring.h"

class RequestHandler;

namespace inv_handler {

// How long a request waits for the repository's answer (InvConst::kRepositoryWaitSeconds,
// scaled, at least its floor).
std::chrono::nanoseconds repositoryWait();

// How one request asks the repository.
struct ExtensionRequest {
    // Arrives now and waits repositoryWait(); or waits until `deadline`.
    ExtensionRequest();
    explicit ExtensionRequest(Deadline deadline);

    // When the request arrived: an exchange begun since then serves it.
    std::chrono::steady_clock::time_point arrival;
    // Until when it waits for the answer; at least half a repositoryWait() after its own build,
    // however long that took.
    Deadline deadline;
    // The server's model text of the local build the request shares (not owned); null: the
    // request reads it in a component pass of its own.
    const uString* model = nullptr;
    // Whether the answer becomes "srextinv.xml" (false for settings not saved).
    bool cache = true;
    // Whether the URL carries the stamp of the catalog cached for the repository (the status
    // query's road sends none: it reads no cache).
    bool stamp = true;
    // Whether the answer's status is kept in memory for the status queries.
    bool remember = false;
};

// Why askRepository gave no answer, for a request that may show the catalog cached last instead.
struct MissingAnswer {
    // The answer did not come by the deadline (or too many exchanges were under way): the
    // exchange goes on without the request.
    bool late = false;
    // The answer came and was not taken: why, in words; "" otherwise.
    std::string refused;

    // Late or refused: the catalog cached last may stand in, saying why.
    bool standsIn() const { return late || !refused.empty(); }
};

// The repository's answer as `local` asks for it, shared with every request that sends the same
// call, or null: `errorCode` (may be null) is set to 1 without a repository and to 5-11 for a
// failed version call by its login state (events 2011-2015 for the certificate login's states
// 40-44 instead); `missing` (may be null) says whether it was late or refused. Failures are
// logged (event 103, or the exception report, with the request's task id); exceptions of taking
// the lock reach the caller.
std::shared_ptr<const ExtendedAnswer> askRepository(xercesc::DOMDocument* local,
                                                    RequestHandler& handler, SmCfg& settings,
                                                    std::int32_t* errorCode,
                                                    const ExtensionRequest& request,
                                                    MissingAnswer* missing);

// The cached document a catalog stamp names: "srextinv.xml" as it stood when the stamp was read,
// under a second name beside it (the same file where the file system allows, else a copy),
// removed with this object; so a 304 answer to the stamp reads the document the stamp named,
// whatever was cached since. Not copyable; shared read-only between threads.
class StampedDocument {
public:
    // "srextinv.xml" as it is now; null when it cannot be taken. The caller holds the
    // InventoryLock, so that it is the file the stamps describe.
    static std::shared_ptr<const StampedDocument> take();
    ~StampedDocument();
    StampedDocument(const StampedDocument&) = delete;
    StampedDocument& operator=(const StampedDocument&) = delete;

    const std::string& file() const { return file_; }
    // Whether "srextinv.xml" is still the file taken; the caller holds the InventoryLock.
    bool stillCached() const;

private:
    StampedDocument() = default;
    std::string file_;
    unsigned long long device_ = 0;  // of "srextinv.xml" when taken
    unsigned long long inode_ = 0;
};

// The extended document of askRepository, read into a document of the handler's, or null.
// `notModified` (may be null) becomes true on a 304 answer.
xercesc::DOMDocument* getExtendedInventoryDOM(xercesc::DOMDocument* local, RequestHandler& handler,
                                              SmCfg& settings, std::int32_t* errorCode,
                                              bool* notModified,
                                              const ExtensionRequest& request = ExtensionRequest());

// On the exchange's thread, after the POST of `call`: a 200 answer's body read as a peer's
// answer into the extended document, its status adjusted by the call's settings; a 304 answer
// read from the document its stamp named. Sets the outcome's answer (written to "srextinv.xml"
// when the call caches and its repository is still the one set; its status kept in memory when
// the call remembers), or noInventory, or the error of reading it with why it was refused. A
// failure to write the cache is reported here, once.
void readCatalogAnswer(const CatalogCall& call, CatalogOutcome& outcome);

// Logs the failure of an exchange as the request logs it, with the task id and user of `call`:
// the exception report for what it threw, else event 103 with the version call's text, with the
// catalog answer's refusal reason (answer_failure) and header text, with the header text of an
// answer that holds no inventory, or saying that the cache changed; an answer read logs nothing.
void logCatalogFailure(const CatalogCall& call, const CatalogOutcome& outcome);

// Event 103 with `data` (a response header text; "Set-Cookie" values shown as "***"), the
// repository host as its argument, the task id and the user.
void logRepositoryFailure(const uString& data, const uString& repository, const uString& taskId,
                          const uString& user);

// Stores the extended document as "srextinv.xml" (written aside and renamed into place) and then
// records the repository and the document's catalog stamp, the cached catalog's state, and
// makes it the document the inventory page shows. False, with the failure reported, when the
// file could not be written or `repository` is no longer the one the settings name: the old
// file, stamps and page document then stay as they were.
bool cacheExtendedInventory(xercesc::DOMDocument* extended, const uString& repository,
                            RequestHandler& handler);

// The extended document of a 200 answer in `file`, read as a peer's answer (the parser kept by
// the handler): its first `softwareInventory` inside its first `output`, as the root of a
// document that lives as long as the handler; null when the answer holds none. The first parse
// error is thrown.
xercesc::DOMDocument* extendedFromAnswer(const std::string& file, RequestHandler& handler);

// How the repository's answers and their cache "srextinv.xml" are read: as a peer's answer
// (counted in the peers' pool, bounded like any answer), entity references replaced by their
// text, so that the extended document written out reads back alike.
Xml::OutsideReading answerReading();

// The status adjustment of an extended document by the settings versionsMatchSP and
// mandatorySP: of `settings`, or read afresh from the settings file.
void adjustInventoryStatus(xercesc::DOMDocument* extended, const SmCfg::Settings& settings);
void adjustInventoryStatus(xercesc::DOMDocument* extended);

}  // namespace inv_handler
