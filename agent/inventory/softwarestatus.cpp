/*
 * Reads the installed-software status for the status query by extending the shared local build
 * through one repository exchange. The exchange sends no catalog stamp and writes no cache file,
 * but its answer is remembered for later queries. When no answer comes and missing.standsIn()
 * holds, the newest status known for the configured repository is used instead. The status text is
 * then mapped to 0, 1 or 2, and anything else to 3.
 */
#include "agent/inventory/softwarestatus.h"

#include <memory>
#include <optional>
#include <string>

#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/localinventory.h"
#include "foundation/smcfg.h"

namespace {

// The status of the newest catalog read for `repository`: the one cached last, or the answer a
// status query's own call read later; nullopt when there is neither.
std::optional<std::string> lastStatus(const uString& repository) {
    const std::optional<inv_handler::CachedCatalog> cached =
        inv_handler::cachedCatalogFor(repository);
    const inv_handler::RememberedStatus remembered = inv_handler::getRememberedStatus();
    const bool rememberedFits = remembered.read != 0 && remembered.repository == repository;
    // The remembered status wins only when it belongs to this repository and was read after the
    // cached catalog, or when nothing is cached; a read of 0 means nothing was remembered. For
    // example, with a cached read of 5 and a remembered read of 7 for the same repository, the
    // remembered status is returned.
    if (rememberedFits && (!cached || remembered.read > cached->read)) return remembered.status;
    if (cached) return cached->status;
    return std::nullopt;
}

}  // namespace

TAGSoftwareStatusHandler::TAGSoftwareStatusHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

TAGSoftwareStatusHandler::~TAGSoftwareStatusHandler() = default;

int TAGSoftwareStatusHandler::Handle() { return 1; }

int getSoftwareStatus(TAGSoftwareStatusHandler& handler) {
    // The repository is waited for from the query's arrival.
    const inv_handler::ExtensionRequest arrival;
    SmCfg settings(nullptr);
    const std::shared_ptr<const inv_handler::LocalBuild> build =
        inv_handler::sharedLocalBuild(handler);
    xercesc::DOMDocument* local = build ? inv_handler::localDocument(*build, handler) : nullptr;
    // Without a local document there is nothing to extend, so the result is 3, the same as for an
    // unknown status.
    if (!local) return 3;
    // Copying arrival keeps the wait counted from the query's arrival rather than from this point.
    inv_handler::ExtensionRequest asked = arrival;
    asked.model = &build->model;
    asked.cache = false;
    asked.stamp = false;
    asked.remember = true;
    inv_handler::MissingAnswer missing;
    const std::shared_ptr<const inv_handler::ExtendedAnswer> answer =
        inv_handler::askRepository(local, handler, settings, nullptr, asked, &missing);
    std::string value;
    if (answer) {
        value = answer->status;
    } else if (missing.standsIn()) {
        const std::optional<std::string> last =
            lastStatus(settings.getValue(InvConst::kRepositoryKey));
        if (last) value = *last;
    }
    // Only the exact texts "0", "1" and "2" count; an empty value (no answer and no fallback) or
    // any other text gives 3.
    if (value == "0") return 0;
    if (value == "1") return 1;
    if (value == "2") return 2;
    return 3;
}
