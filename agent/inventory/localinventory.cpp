/*
 * Builds the local software inventory as a DOM document from the component records and shares each
 * build among concurrent requests. getLocalInventoryDOM reads the records, writes the version
 * tables, filters the records into swItem entries, adds the BIOS ROM, prunes by the ignore list
 * and appends the version, product_info and OS key. sharedLocalBuild serialises that document to
 * text inside a SharedRun, so requests joined to one run share the result; localDocument then
 * parses the text into a separate document for each handler. getInventoryDOM combines these with
 * the repository request to return either the local or the extended document.
 */
#include "agent/inventory/localinventory.h"

#include <chrono>
#include <sstream>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/core/requesthandler.h"
#include "agent/inventory/componentinventory.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/ignorelist.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invexception.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/oskey.h"
#include "agent/inventory/sharedrun.h"
#include "agent/inventory/steptimes.h"
#include "agent/inventory/versiondump.h"
#include "foundation/domwriter.h"
#include "foundation/ktlog.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"

namespace {

constexpr char kPrefix[] = "inv_handler::getLocalInventoryDOM";
constexpr XMLCh kCoreFeature[] = u"Core";

bool holds(const uString& text, const char* part) {
    // Case-sensitive substring test on the string's str() form.
    return text.str().find(part) != std::string::npos;
}

// Appends <name>text</name> to parent and returns it.
xercesc::DOMElement* appendText(xercesc::DOMDocument* doc, xercesc::DOMNode* parent,
                                const std::u16string& name, const uString& text) {
    xercesc::DOMElement* e = doc->createElement(name.c_str());
    e->appendChild(doc->createTextNode(Xml::toXmlCh(text).c_str()));
    parent->appendChild(e);
    return e;
}

// The builder's filters over the set (step 8): the listed records with their keys.
void listRecords(const ComponentSet& records, xercesc::DOMDocument* doc,
                 xercesc::DOMElement* itemList, uString& romText) {
    const inv_handler::ElementNames& n = inv_handler::names();
    int vardu = 0, qlogic = 0;
    for (const ComponentRecord& r : records) {
        // Software records are listed only with status 2, and firmware records only when they have
        // a name.
        if (r.kind == ComponentRecord::kSoftware && r.status != 2) continue;
        if (r.kind == ComponentRecord::kFirmware && r.name.isEmpty()) continue;
        if (holds(r.name, "net-snmp")) continue;
        // Short-circuit means the counter increases only for matching names, so the first record
        // containing each of these strings is kept and later ones are skipped.
        if (holds(r.name, "qv-qvvardu-kmp") && ++vardu > 1) continue;
        if (holds(r.name, "qlogic-qla2xxx-kmp") && ++qlogic > 1) continue;
        // Only records that survived the filters above can set the process-wide flag, and nothing
        // here clears it.
        if (holds(r.name, "cpld") || holds(r.name, "xnc_fpga") || holds(r.name, "xnc_fmp"))
            inv_handler::setCpldPresent();
        // A leading "0x" is stripped from the key, so "0x1A2B" gives the key "1A2B"; the version
        // and description are used unchanged.
        const uString key = r.name.str().compare(0, 2, "0x") == 0 ? r.name.substr(2) : r.name;
        // The last listed record whose description holds "System ROM" supplies the ROM text, using
        // its full name rather than the stripped key.
        if (holds(r.description, "System ROM")) romText = r.name;
        xercesc::DOMElement* item = doc->createElement(n.swItem.c_str());
        appendText(doc, item, n.key, key);
        appendText(doc, item, n.installedVer, r.version);
        xercesc::DOMElement* name = doc->createElement(n.name.c_str());
        xercesc::DOMElement* xlate = appendText(doc, name, n.name_xlate, r.description);
        xlate->setAttribute(n.lang.c_str(), n.en.c_str());
        item->appendChild(name);
        itemList->appendChild(item);
    }
}

// The local builds of all requests.
SharedRun<std::shared_ptr<const inv_handler::LocalBuild>>& localBuilds() {
    static auto* runs =  // used by request threads until exit
        new SharedRun<std::shared_ptr<const inv_handler::LocalBuild>>();
    return *runs;
}

}  // namespace

namespace inv_handler {

xercesc::DOMDocument* getLocalInventoryDOM(RequestHandler& handler, uString* model) {
    xercesc::DOMDocument* doc = nullptr;
    ComponentSet records;
    bool passed = false;
    try {
        uString read;
        {
            StepTimer timer(BuildStep::kSnmpPass);
            passed = getComponentInventory(records, read);
        }
        // model is set even when the pass then reports failure or returns no records.
        if (model) *model = read;
    } catch (...) {
        reportException(std::current_exception(), kPrefix, handler);
        return nullptr;
    }
    // A failed pass or an empty set yields nullptr without reporting an error.
    if (!passed || records.empty()) return nullptr;
    // The lock is taken only after the component pass, so that read is not serialised; it covers
    // every later step of the build.
    InventoryLock lock;
    try {
        {
            StepTimer timer(BuildStep::kDump);
            writeVersionTables(records);
        }

        const ElementNames& n = names();
        xercesc::DOMImplementation* impl =
            xercesc::DOMImplementationRegistry::getDOMImplementation(kCoreFeature);
        doc = impl->createDocument(nullptr, n.softwareInventory.c_str(), nullptr);
        // The handler adopts the document at once, so if a later step throws, the partly built
        // document it returns is still owned by the handler.
        handler.AdoptDocument(doc);
        xercesc::DOMElement* root = doc->getDocumentElement();
        xercesc::DOMElement* installed = doc->createElement(n.installedSoftware.c_str());
        root->appendChild(installed);
        xercesc::DOMElement* itemList = doc->createElement(n.swItemList.c_str());
        installed->appendChild(itemList);
        // Exactly three records mark the pass as failed, both in the attribute and in the shared
        // flag.
        const bool failed = records.size() == 3;
        itemList->setAttribute(n.snmp_failed.c_str(), failed ? n.yes.c_str() : n.no.c_str());
        setSnmpFailed(failed);

        uString romText;
        listRecords(records, doc, itemList, romText);
        xercesc::DOMElement* bios = doc->createElement(n.BIOS.c_str());
        installed->appendChild(bios);
        // ROM is written even when no record matched, as an empty element.
        appendText(doc, bios, n.ROM, romText);

        {
            StepTimer timer(BuildStep::kPruning);
            // The ignore list runs on the installed subtree after BIOS has been added to it.
            applyIgnoreList(handler, doc, installed);
        }
        root->setAttribute(n.version.c_str(), n.version20.c_str());
        root->appendChild(doc->createElement(n.product_info.c_str()));
        const uString key = getOsKey();
        if (!key.isEmpty()) appendText(doc, root, n.system_id, key);
    } catch (...) {
        reportException(std::current_exception(), kPrefix, handler);
    }
    return doc;
}

std::shared_ptr<const LocalBuild> sharedLocalBuild(RequestHandler& handler, bool fresh) {
    using Build = std::shared_ptr<const LocalBuild>;
    const auto build = [&handler]() -> Build {
        auto built = std::make_shared<LocalBuild>();
        xercesc::DOMDocument* doc = getLocalInventoryDOM(handler, &built->model);
        if (!doc) return nullptr;
        std::ostringstream text;
        DomWriter writer(&text);
        if (!writer.Write(doc, names().utf8.c_str())) {
            handler.SetErrorText(writer.GetErrorText());
            reportException(std::make_exception_ptr(handler.GetErrorText().c_str()), kPrefix,
                            handler);
            return nullptr;
        }
        // Only the serialised text is kept in the shared build; each caller parses its own
        // document from it with localDocument.
        built->document = text.str();
        return built;
    };
    // The deadline is the largest time point; kNext joins a build started after this call,
    // kCurrent joins one in progress.
    return localBuilds().run(
        build, std::chrono::steady_clock::time_point::max(), nullptr,
        fresh ? SharedRun<Build>::Join::kNext : SharedRun<Build>::Join::kCurrent);
}

xercesc::DOMDocument* localDocument(const LocalBuild& build, RequestHandler& handler) {
    smartPtr<xercesc::XercesDOMParser, 0> parser(new xercesc::XercesDOMParser());
    Xml::ownFileParser(*parser.get());
    handler.KeepParser(parser);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(build.document.data()),
                                      build.document.size(), u"local inventory");
    // Parsing from memory gives this handler its own document, kept alive by the parser the
    // handler keeps.
    parser->parse(source);
    xercesc::DOMDocument* doc = parser->getDocument();
    // A parse error or a missing root yields nullptr, while the parser still stays with the
    // handler.
    return parser->getErrorCount() == 0 && doc && doc->getDocumentElement() ? doc : nullptr;
}

std::uint64_t localBuildsStarted() { return localBuilds().started(); }

int localBuildsWaiting() { return localBuilds().waiting(); }

int getInventoryDOM(RequestHandler& handler, xercesc::DOMDocument*& document, SmCfg& settings) {
    const std::shared_ptr<const LocalBuild> build = sharedLocalBuild(handler);
    xercesc::DOMDocument* local = build ? localDocument(*build, handler) : nullptr;
    if (!local) {
        ktLog::Instance()->Write(
            KTALog::TaskEvent(InvConst::kMsgNoInventory, handler.GetTaskId(), uString()));
        return 0;
    }
    document = local;
    // Returns 0 with no local document, 1 with only the local one because no repository is
    // configured, and 2 for the extended document; otherwise the status from the repository
    // request when no extended document came back.
    if (settings.getValue(InvConst::kRepositoryKey).isEmpty()) return 1;
    std::int32_t status = 0;
    ExtensionRequest request;
    request.model = &build->model;
    // This path does not cache the repository's answer, unlike refresh.
    request.cache = false;
    xercesc::DOMDocument* extended =
        getExtendedInventoryDOM(local, handler, settings, &status, nullptr, request);
    if (!extended) return status;
    document = extended;
    return 2;
}

}  // namespace inv_handler
