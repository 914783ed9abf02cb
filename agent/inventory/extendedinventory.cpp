#include "agent/inventory/extendedinventory.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/core/answerfailure.h"
#include "agent/core/requesthandler.h"
#include "agent/inventory/catalogexchange.h"
#include "agent/inventory/componentinventory.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invexception.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/oskey.h"
#include "agent/inventory/steptimes.h"
#include "foundation/clock.h"
#include "foundation/domwalk.h"
#include "foundation/domwriter.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"

namespace {

constexpr const char* kRequestPrefix = InvConst::kRequestReportPrefix;
constexpr const char* kCachePrefix = InvConst::kCacheReportPrefix;
constexpr XMLCh kCoreFeature[] = u"Core";
constexpr std::size_t kHostNameMax = 79;
constexpr std::size_t kHostNameBuffer = 256;

// "yes" when the setting equals "yes" in any case, else "no".
const std::u16string& yesNo(const uString& value) {
    const inv_handler::ElementNames& n = inv_handler::names();
    return value == "yes" ? n.yes : n.no;
}

// The host name for `ktanme`: at most 79 characters, empty when it cannot be read (the
// foundation's own host name says "unknown" then, which is no host's name to the repository).
std::string requestHostName() {
    char buffer[kHostNameBuffer] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::string();
    return std::string(buffer).substr(0, kHostNameMax);
}

struct OsName {
    const char* key;
    const char* name;
};

const OsName kOsNames[] = {
    {"1116", "Red Hat Enterprise Linux 4 (x86)"},
    {"1145", "Red Hat Enterprise Linux 5 (x86)"},
    {"1117", "Red Hat Enterprise Linux 4 (AMD64/EM64T)"},
    {"1147", "Red Hat Enterprise Linux 5 (AMD64/EM64T)"},
    {"1137", "SUSE LINUX Enterprise Server 10 (x86)"},
    {"2950", "SUSE Linux Enterprise Server 11 (x86)"},
    {"1141", "SUSE LINUX Enterprise Server 10 (AMD64/EM64T)"},
    {"2951", "SUSE Linux Enterprise Server 11 (AMD64/EM64T)"},
};

uString osNameFor(const uString& key) {
    for (const OsName& row : kOsNames)
        if (key == row.key) return uString(row.name);
    return uString();
}

// Error codes of the version call's login states.
bool errorCodeFor(std::int32_t state, std::int32_t& code) {
    switch (static_cast<std::uint32_t>(state)) {
        case 3:
            code = 6;
            return true;
        case 1:
            code = 7;
            return true;
        case 11:
            code = 8;
            return true;
        case 12:
            code = 9;
            return true;
        case 21:
            code = 10;
            return true;
        case 10:
        case 20:
        case 30:
            code = 11;
            return true;
        case 40:
        case 41:
        case 42:
        case 43:
        case 44:
            return false;
        default:
            code = 5;
            return true;
    }
}

xercesc::DOMElement* child(xercesc::DOMDocument* doc, xercesc::DOMNode* parent,
                           const std::u16string& name) {
    xercesc::DOMElement* e = doc->createElement(name.c_str());
    parent->appendChild(e);
    return e;
}

void setValue(xercesc::DOMElement* e, const uString& value) {
    e->setAttribute(inv_handler::names().value.c_str(), Xml::toXmlCh(value).c_str());
}

// The request document: method/input with the host facts and a copy of the local inventory.
// The model comes from the local build the request shares, or from a pass of its own.
xercesc::DOMDocument* requestDocument(xercesc::DOMDocument* local, RequestHandler& handler,
                                      SmCfg& settings, const uString* sharedModel) {
    const inv_handler::ElementNames& n = inv_handler::names();
    xercesc::DOMImplementation* impl =
        xercesc::DOMImplementationRegistry::getDOMImplementation(kCoreFeature);
    xercesc::DOMDocument* doc = impl->createDocument(nullptr, n.method.c_str(), nullptr);
    handler.AdoptDocument(doc);
    xercesc::DOMElement* root = doc->getDocumentElement();
    root->setAttribute(n.name.c_str(), n.SRExtendSoftwareInventory.c_str());
    root->setAttribute(n.type.c_str(), n.call.c_str());
    xercesc::DOMElement* input = child(doc, root, n.input);

    child(doc, input, n.exact_match)
        ->setAttribute(n.value.c_str(), yesNo(settings.getValue("versionsMatchSP")).c_str());
    child(doc, input, n.mandatory_support_pack)
        ->setAttribute(n.value.c_str(), yesNo(settings.getValue("mandatorySP")).c_str());
    child(doc, input, n.snmp_failed)
        ->setAttribute(n.value.c_str(),
                       inv_handler::getSnmpFailed() ? n.yes.c_str() : n.no.c_str());
    const uString key = getOsKey();
    setValue(child(doc, input, n.osname), osNameFor(key));
    uString model;
    if (sharedModel) {
        model = *sharedModel;
    } else {
        ComponentSet records;
        inv_handler::StepTimer timer(inv_handler::BuildStep::kModelPass);
        getComponentInventory(records, model);
    }
    setValue(child(doc, input, n.Model_Number), model);
    setValue(child(doc, input, n.ktanme), uString(requestHostName()));

    xercesc::DOMElement* environment = child(doc, input, n.environment);
    setValue(child(doc, environment, n.division), uString("6"));
    xercesc::DOMElement* os = child(doc, environment, n.operating_system);
    const std::string k = key.str();
    if (k.find(';') != std::string::npos) {
        const std::size_t a = k.find(';');
        const std::size_t b = k.find(';', a + 1);
        const std::size_t c = b == std::string::npos ? b : k.find(';', b + 1);
        xercesc::DOMElement* supported = child(doc, os, n.supported_operating_system);
        auto part = [&](std::size_t from, std::size_t to) {
            if (from == std::string::npos || from >= k.size()) return uString();
            return uString(k.substr(from, to == std::string::npos ? to : to - from));
        };
        supported->setAttribute(n.platform.c_str(), Xml::toXmlCh(k.substr(0, a)).c_str());
        supported->setAttribute(n.major.c_str(), Xml::toXmlCh(part(a + 1, b)).c_str());
        supported->setAttribute(
            n.minor.c_str(),
            Xml::toXmlCh(b == std::string::npos ? uString() : part(b + 1, c)).c_str());
        supported->setAttribute(n.sr.c_str(), u"oem");
        supported->setAttribute(n.edition.c_str(), u"");
    } else if (!k.empty()) {
        setValue(os, key);
    }
    input->appendChild(doc->importNode(local->getDocumentElement(), true));
    return doc;
}

// The first element named `name` among the descendants of `under`, or null.
xercesc::DOMElement* firstDescendant(xercesc::DOMElement* under, const XMLCh* name) {
    if (!under) return nullptr;
    xercesc::DOMNodeList* found = under->getElementsByTagName(name);
    return found->getLength() ? static_cast<xercesc::DOMElement*>(found->item(0)) : nullptr;
}

const XMLCh kAvailableVersions[] = u"availableVersions";
const XMLCh kAvailableVersion[] = u"availableVersion";
const XMLCh kCategory[] = u"category";
const XMLCh kBundleCategory[] = u"bundle";
const XMLCh kPackageList[] = u"packageList";
const XMLCh kPackage[] = u"package";

std::string utf8(const XMLCh* text) { return text ? Xml::fromXmlCh(text).str() : std::string(); }

bool isText(const xercesc::DOMNode* node) {
    return node && (node->getNodeType() == xercesc::DOMNode::TEXT_NODE ||
                    node->getNodeType() == xercesc::DOMNode::CDATA_SECTION_NODE);
}

// The one text node of a query's view that starts at `node`: the text and CDATA siblings that
// follow each other from there, joined; `node` is left on the first sibling after them.
std::string textRun(const xercesc::DOMNode*& node) {
    std::string text;
    for (; isText(node); node = node->getNextSibling()) text += utf8(node->getNodeValue());
    return text;
}

// The value a query gives for an element: its first child's text, when that child is text.
std::string elementValue(const xercesc::DOMElement* element) {
    const xercesc::DOMNode* first = element->getFirstChild();
    return textRun(first);
}

// What the status adjustment reads of the items of the inventory's lists, each non-empty value
// in document order as the query named beside it over
// "softwareInventory/installedSoftware/swItemList/swItem" gives it; read in one walk, since
// the query processor's work on such a path grows with the square of the items it selects.
struct BundleVersions {
    // swItem[availableVersions/availableVersion/@category='bundle']/installedVer
    std::vector<std::string> installed;
    // swItem/availableVersions/availableVersion[@category='bundle']/@value
    std::vector<std::string> offered;
    // swItem[availableVersions/availableVersion[@category='bundle']/@value!=installedVer]/key
    std::vector<std::string> differingKeys;
};

BundleVersions bundleVersions(const xercesc::DOMDocument* doc) {
    const inv_handler::ElementNames& n = inv_handler::names();
    BundleVersions out;
    const xercesc::DOMElement* root = doc->getDocumentElement();
    if (!root || !xercesc::XMLString::equals(root->getTagName(), n.softwareInventory.c_str()))
        return out;
    for (const xercesc::DOMElement* installed :
         Xml::childElements(root, n.installedSoftware.c_str()))
        for (const xercesc::DOMElement* list : Xml::childElements(installed, n.swItemList.c_str()))
            for (const xercesc::DOMElement* item : Xml::childElements(list, n.swItem.c_str())) {
                bool bundled = false;
                std::vector<const XMLCh*> values;  // of its bundle versions, empty ones too
                for (const xercesc::DOMElement* versions :
                     Xml::childElements(item, kAvailableVersions))
                    for (const xercesc::DOMElement* version :
                         Xml::childElements(versions, kAvailableVersion)) {
                        if (!xercesc::XMLString::equals(version->getAttribute(kCategory),
                                                        kBundleCategory))
                            continue;
                        bundled = true;
                        if (const xercesc::DOMAttr* value =
                                version->getAttributeNode(n.value.c_str())) {
                            values.push_back(value->getValue());
                            if (*value->getValue()) out.offered.push_back(utf8(value->getValue()));
                        }
                    }
                const std::vector<xercesc::DOMElement*> installedVers =
                    Xml::childElements(item, n.installedVer.c_str());
                bool differs = false;
                for (const xercesc::DOMElement* v : installedVers) {
                    if (bundled) {
                        const std::string text = elementValue(v);
                        if (!text.empty()) out.installed.push_back(text);
                    }
                    if (differs || values.empty()) continue;
                    const XMLCh* installedText = v->getTextContent();  // its whole text
                    for (const XMLCh* value : values)
                        differs = differs || !xercesc::XMLString::equals(value, installedText);
                }
                if (!differs) continue;
                for (const xercesc::DOMElement* key : Xml::childElements(item, n.key.c_str())) {
                    const std::string text = elementValue(key);
                    if (!text.empty()) out.differingKeys.push_back(text);
                }
            }
    return out;
}

// The first non-empty value of "softwareInventory/bundle/name/name_xlate[@lang='en']" as a query
// gives it (the element's first child's text), read along the path instead of over a copy.
std::string englishBundleName(const xercesc::DOMDocument* doc) {
    const inv_handler::ElementNames& n = inv_handler::names();
    const xercesc::DOMElement* root = doc->getDocumentElement();
    if (!root || !xercesc::XMLString::equals(root->getTagName(), n.softwareInventory.c_str()))
        return std::string();
    for (const xercesc::DOMElement* bundle : Xml::childElements(root, n.bundle.c_str()))
        for (const xercesc::DOMElement* name : Xml::childElements(bundle, n.name.c_str()))
            for (const xercesc::DOMElement* xlate :
                 Xml::childElements(name, n.name_xlate.c_str())) {
                const xercesc::DOMAttr* lang = xlate->getAttributeNode(n.lang.c_str());
                if (!lang || !xercesc::XMLString::equals(lang->getValue(), u"en")) continue;
                std::string text = elementValue(xlate);
                if (!text.empty()) return text;
            }
    return std::string();
}

// The first non-empty value of "softwareInventory/installedSoftware/status/@value".
std::string firstStatusValue(const xercesc::DOMDocument* doc) {
    const inv_handler::ElementNames& n = inv_handler::names();
    const xercesc::DOMElement* root = doc->getDocumentElement();
    if (!root || !xercesc::XMLString::equals(root->getTagName(), n.softwareInventory.c_str()))
        return std::string();
    for (const xercesc::DOMElement* installed :
         Xml::childElements(root, n.installedSoftware.c_str()))
        for (const xercesc::DOMElement* status : Xml::childElements(installed, n.status.c_str()))
            if (const xercesc::DOMAttr* value = status->getAttributeNode(n.value.c_str()))
                if (*value->getValue()) return utf8(value->getValue());
    return std::string();
}

// The package texts some availableVersion offers ("//availableVersions/availableVersion/
// package/text()"), and the file names of the bundle's packages
// ("softwareInventory/bundle/packageList/package/@fileName"): non-empty ones, in one walk each.
std::set<std::string> offeredPackages(const xercesc::DOMDocument* doc) {
    std::set<std::string> offered;
    const auto named = [](const xercesc::DOMNode* node, const XMLCh* name) {
        return node && node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE &&
               xercesc::XMLString::equals(node->getNodeName(), name);
    };
    Xml::forEachElementBelow(doc, [&](const xercesc::DOMElement* e) {
        if (!named(e, kPackage) || !named(e->getParentNode(), kAvailableVersion) ||
            !named(e->getParentNode()->getParentNode(), kAvailableVersions))
            return true;
        for (const xercesc::DOMNode* c = e->getFirstChild(); c;) {
            if (!isText(c)) {
                c = c->getNextSibling();
                continue;
            }
            const std::string text = textRun(c);
            if (!text.empty()) offered.insert(text);
        }
        return true;
    });
    return offered;
}

std::vector<std::string> bundleFileNames(const xercesc::DOMDocument* doc) {
    const inv_handler::ElementNames& n = inv_handler::names();
    std::vector<std::string> files;
    const xercesc::DOMElement* root = doc->getDocumentElement();
    if (!root || !xercesc::XMLString::equals(root->getTagName(), n.softwareInventory.c_str()))
        return files;
    for (const xercesc::DOMElement* bundle : Xml::childElements(root, n.bundle.c_str()))
        for (const xercesc::DOMElement* list : Xml::childElements(bundle, kPackageList))
            for (const xercesc::DOMElement* package : Xml::childElements(list, kPackage)) {
                const xercesc::DOMAttr* file = package->getAttributeNode(n.fileName.c_str());
                if (file && *file->getValue()) files.push_back(utf8(file->getValue()));
            }
    return files;
}

// The text as uString's comparison without regard to case sees it.
std::wstring caseFolded(const uString& text) {
    std::wstring folded = text.wstr();
    for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return folded;
}

// The element's first text child (other children before it skipped), or null.
const xercesc::DOMNode* firstTextChild(const xercesc::DOMElement* element) {
    for (const xercesc::DOMNode* c = element->getFirstChild(); c; c = c->getNextSibling())
        if (c->getNodeType() == xercesc::DOMNode::TEXT_NODE) return c;
    return nullptr;
}

// The first child element of `parent` named `name` after `after` (from the first when null).
const xercesc::DOMElement* childNamed(const xercesc::DOMElement* parent, const std::u16string& name,
                                      const xercesc::DOMElement* after = nullptr) {
    for (const xercesc::DOMElement* e = after ? after->getNextElementSibling()
                                              : parent->getFirstElementChild();
         e; e = e->getNextElementSibling())
        if (name == e->getTagName()) return e;
    return nullptr;
}

// Whether an element named `name` lies anywhere in the document: one walk, no node list.
bool holdsElement(const xercesc::DOMDocument* doc, const std::u16string& name) {
    const xercesc::DOMNode* n = doc->getDocumentElement();
    while (n) {
        if (n->getNodeType() == xercesc::DOMNode::ELEMENT_NODE &&
            name == static_cast<const xercesc::DOMElement*>(n)->getTagName())
            return true;
        if (const xercesc::DOMNode* down = n->getFirstChild()) {
            n = down;
            continue;
        }
        while (n && !n->getNextSibling()) {
            n = n->getParentNode();
            if (n == doc) n = nullptr;
        }
        if (n) n = n->getNextSibling();
    }
    return false;
}

// What requests read of an extended document, as the queries "/softwareInventory/
// installedSoftware/status/@value", "string(softwareInventory/bundle)" and "/softwareInventory/
// ktrm_catalog_timestamp" give it (the first match in document order), and whether it holds an
// element "busy"; read from the tree in one pass each, instead of a query over a copy.
struct AnswerFacts {
    std::string status;
    bool bundleDescribed = false;
    bool busy = false;
    uString catalogStamp;
};

AnswerFacts factsOf(const xercesc::DOMDocument* doc) {
    const inv_handler::ElementNames& n = inv_handler::names();
    AnswerFacts facts;
    const xercesc::DOMElement* root = doc->getDocumentElement();
    if (!root || n.softwareInventory != root->getTagName()) return facts;
    bool found = false;
    for (const xercesc::DOMElement* installed = childNamed(root, n.installedSoftware);
         installed && !found; installed = childNamed(root, n.installedSoftware, installed))
        for (const xercesc::DOMElement* s = childNamed(installed, n.status); s && !found;
             s = childNamed(installed, n.status, s))
            if (s->hasAttribute(n.value.c_str())) {
                facts.status = Xml::fromXmlCh(s->getAttribute(n.value.c_str())).str();
                found = true;
            }
    if (const xercesc::DOMElement* bundle = childNamed(root, n.bundle)) {
        const XMLCh* text = bundle->getTextContent();
        facts.bundleDescribed = text && *text;
    }
    if (const xercesc::DOMElement* stamp = childNamed(root, n.ktrm_catalog_timestamp))
        facts.catalogStamp = Xml::fromXmlCh(stamp->getTextContent());
    facts.busy = holdsElement(doc, n.busy);
    return facts;
}

// True when the DOM writer writes a document that declares this encoding as UTF-8.
bool writtenAsUtf8(const XMLCh* declared) {
    return !declared || !*declared || xercesc::XMLString::compareIString(declared, u"UTF-8") == 0;
}

// The answer's first `softwareInventory` inside its first `output`, as the root of a document:
// the answer's own document, its inventory moved up instead of copied node by node; or, for an
// answer in another encoding or with a document type, a copy in `copy` (a new document the
// caller owns), as a copy is written in UTF-8 and has no document type. Null when it has none.
xercesc::DOMDocument* inventoryDocument(xercesc::DOMDocument* answer, xercesc::DOMDocument*& copy) {
    copy = nullptr;
    const inv_handler::ElementNames& n = inv_handler::names();
    xercesc::DOMElement* output =
        answer ? firstDescendant(answer->getDocumentElement(), n.output.c_str()) : nullptr;
    xercesc::DOMElement* inventory = firstDescendant(output, n.softwareInventory.c_str());
    if (!inventory) return nullptr;
    if (!answer->getDoctype() && writtenAsUtf8(answer->getXmlEncoding())) {
        inventory->getParentNode()->removeChild(inventory);
        while (xercesc::DOMNode* c = answer->getFirstChild()) answer->removeChild(c);
        answer->appendChild(inventory);
        return answer;
    }
    xercesc::DOMImplementation* impl =
        xercesc::DOMImplementationRegistry::getDOMImplementation(kCoreFeature);
    copy = impl->createDocument();
    copy->appendChild(copy->importNode(inventory, true));
    return copy;
}

// Releases a document created (not parsed) here.
struct ReleaseDocument {
    void operator()(xercesc::DOMDocument* doc) const {
        if (doc) doc->release();
    }
};
using OwnedDocument = std::unique_ptr<xercesc::DOMDocument, ReleaseDocument>;

// Writes the document as the cache holds it into a new file beside "srextinv.xml", streamed
// from the tree (no text of it in memory); the file's path, or "" with the failure's text in
// `error` (nothing left behind).
std::string writtenFile(xercesc::DOMDocument* doc, uString& error) {
    std::string path;
    const int fd = OsUtil::createTempBeside(inv_handler::getExtendedCachePath().str(), path);
    if (fd < 0) {
        error = uString("The extended inventory cannot be written.");
        return std::string();
    }
    ::close(fd);
    bool done = false;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        DomWriter writer(&out);
        done = out && writer.Write(doc, inv_handler::names().utf8.c_str());
        if (!done) error = writer.GetErrorText();
        out.close();
        done = done && !out.fail();
    }
    if (!done) {
        std::remove(path.c_str());
        if (error.isEmpty()) error = uString("The extended inventory cannot be written.");
        return std::string();
    }
    return path;
}

// A new file beside "srextinv.xml" with the bytes of `source`: the same file linked under a
// second name where the file system allows, else a copy. "" when neither works.
std::string sameBytesBeside(const std::string& source) {
    std::string path;
    const int fd = OsUtil::createTempBeside(inv_handler::getExtendedCachePath().str(), path);
    if (fd < 0) return std::string();
    ::close(fd);
    // The name was made unique; the link takes it over, or where the file system refuses a
    // second name, a copy.
    if (::unlink(path.c_str()) == 0 && ::link(source.c_str(), path.c_str()) == 0) return path;
    if (CopyFile(source.c_str(), path.c_str(), false)) return path;
    std::remove(path.c_str());
    return std::string();
}

// Puts the extended document in `file` (left where it is) into "srextinv.xml" (aside, renamed
// into place), then records the stamps, the cached catalog and the page's document; false, with
// nothing written, when `repository` is no longer the one the settings name (a catalog is cached
// only for the repository set); throws a text when the file cannot be written, all of them
// staying as they were. Takes the InventoryLock. Every writer of "srextinv.xml" renames a new file
// over it, so the file may share its bytes with `file`.
bool storeExtendedCache(const std::string& file, const uString& repository,
                        const AnswerFacts& facts) {
    InventoryLock lock;
    {
        SmCfg settings(nullptr);
        if (!(settings.getValue(InvConst::kRepositoryKey) == repository)) return false;
    }
    const std::string target = inv_handler::getExtendedCachePath().str();
    const std::string temp = sameBytesBeside(file);
    if (temp.empty() || std::rename(temp.c_str(), target.c_str()) != 0) {
        if (!temp.empty()) std::remove(temp.c_str());
        throw "The extended inventory cache cannot be written.";
    }
    inv_handler::setInventoryCacheStamps({repository, facts.catalogStamp});
    inv_handler::CachedCatalog cached;
    cached.repository = repository;
    cached.readAt = inv_handler::utcDateTimeText(std::time(nullptr));
    cached.read = inv_handler::catalogReadNumber();
    cached.status = facts.status;
    cached.bundleDescribed = facts.bundleDescribed;
    cached.busy = facts.busy;
    inv_handler::setCachedCatalog(cached);
    inv_handler::setCurrentInventoryPath(inv_handler::getExtendedCachePath());
    return true;
}

// The extended document of an answer's file, read as a peer's answer, kept with the handler.
xercesc::DOMDocument* readAnswerFile(const std::string& file, RequestHandler& handler) {
    Xml::OutsideDocument doc =
        Xml::readOutsideXmlFile(file, Xml::OutsideSource::kPeer, inv_handler::answerReading());
    if (!doc && doc.failure()) std::rethrow_exception(doc.failure());
    xercesc::DOMDocument* tree = doc.document();
    if (tree)
        handler.KeepParser(smartPtr<xercesc::XercesDOMParser, 0>(doc.releaseParser().release()));
    return tree;
}

// "Set-Cookie" values of a header text shown as "***".
uString maskCookies(const uString& text) {
    std::istringstream lines(text.str());
    std::string line, out;
    const std::string name = "set-cookie:";
    while (std::getline(lines, line)) {
        std::string lower;
        for (char c : line.substr(0, name.size()))
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) {
            const bool cr = !line.empty() && line.back() == '\r';
            line = line.substr(0, name.size()) + " ***" + (cr ? "\r" : "");
        }
        out += line + "\n";
    }
    if (!text.str().empty() && text.str().back() != '\n' && !out.empty()) out.pop_back();
    return uString(out);
}

// A reading's refusal as a page shows it: its kind, the bound it passed being in the event.
std::string pageRefusal(Xml::OutsideVerdict verdict, const std::string& refused) {
    return verdict == Xml::OutsideVerdict::kNodeBound ||
                   verdict == Xml::OutsideVerdict::kBudgetSpent
               ? std::string(answer_failure::kTooLargeForAgent)
               : refused;
}

// A pause between readings of an answer that gave way to a reader with a later deadline.
constexpr std::chrono::milliseconds kRoomRetryPause{1000};

// The exchange's reading of an answer file. A reading that found no room gave way to a reader
// with a later deadline (another exchange's answer) and freed what it held: the answer is read
// again once there may be room, until the exchange's deadline, so that it is never dropped while
// its exchange still has time.
Xml::OutsideDocument readWithinDeadline(const std::string& file,
                                        std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        Xml::OutsideReading reading = inv_handler::answerReading();
        reading.roomDeadline = deadline;
        Xml::OutsideDocument read =
            Xml::readOutsideXmlFile(file, Xml::OutsideSource::kPeer, reading);
        const Clock::time_point now = Clock::now();
        if (read.verdict() != Xml::OutsideVerdict::kNoRoom || now >= deadline) return read;
        std::this_thread::sleep_for(std::min<Clock::duration>(kRoomRetryPause, deadline - now));
    }
}

// Whether an answer's reading may be used: a refusal (its size, no room) is put on the outcome in
// words (false); a reading that failed is marked malformed and its failure rethrown.
bool readingTaken(const Xml::OutsideDocument& read, inv_handler::CatalogOutcome& outcome) {
    const std::string refused = answer_failure::readingRefusal(read.verdict());
    if (!refused.empty()) {
        outcome.failure = answer_failure::refusal(outcome.status, refused);
        outcome.refused = pageRefusal(read.verdict(), refused);
        return false;
    }
    if (!read && read.failure()) {
        outcome.refused = answer_failure::kMalformed;
        std::rethrow_exception(read.failure());
    }
    return true;
}

}  // namespace

namespace inv_handler {

Xml::OutsideReading answerReading() {
    Xml::OutsideReading reading;
    reading.entityReferenceNodes = false;
    return reading;
}

void logRepositoryFailure(const uString& data, const uString& repository, const uString& taskId,
                          const uString& user) {
    KTALog::DataEvent event(InvConst::kMsgRepositoryFailure, maskCookies(data));
    event.args = {repository};
    event.taskId = taskId;
    event.userId = user;
    ktLog::Instance()->Write(event);
}

std::chrono::nanoseconds repositoryWait() {
    const auto scaled = OsUtil::scaled(std::chrono::seconds(InvConst::kRepositoryWaitSeconds));
    const auto floor = std::chrono::seconds(InvConst::kRepositoryWaitFloorSeconds);
    return std::max<std::chrono::nanoseconds>(scaled, floor);
}

ExtensionRequest::ExtensionRequest()
    : arrival(std::chrono::steady_clock::now()),
      deadline(arrival +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(repositoryWait())) {}

ExtensionRequest::ExtensionRequest(Deadline deadline)
    : arrival(std::chrono::steady_clock::now()), deadline(deadline) {}

void logCatalogFailure(const CatalogCall& call, const CatalogOutcome& outcome) {
    if (outcome.error) {
        reportFailure(outcome.error, call.taskId, call.user);
    } else if (!outcome.versionKnown) {
        logRepositoryFailure(outcome.versionText, call.repository, call.taskId, call.user);
    } else if (outcome.answer) {
        // Read: nothing to say.
    } else if (outcome.noInventory) {
        logRepositoryFailure(outcome.headerText, call.repository, call.taskId, call.user);
    } else {
        // A refused answer says why before its headers; one taken whole gives its headers.
        const uString data = outcome.failure.empty()
                                 ? outcome.headerText
                                 : uString(outcome.failure + "\r\n") + outcome.headerText;
        logRepositoryFailure(data, call.repository, call.taskId, call.user);
    }
}

void readCatalogAnswer(const CatalogCall& call, CatalogOutcome& outcome) {
    using Clock = std::chrono::steady_clock;
    if (!outcome.versionKnown || outcome.error) return;
    const bool answered = outcome.status == InvConst::kHttpOk && !outcome.bodyFile.empty();
    if (!answered && outcome.status != InvConst::kHttpNotModified) return;
    if (!answered && !call.stamped) {
        // Not modified, though no stamp named a document: there is nothing to read.
        outcome.failure = std::string("HTTP_STATUS: 304, ") + InvConst::kNotModifiedUnasked;
        outcome.refused = InvConst::kNotModifiedUnasked;
        return;
    }
    try {
        Xml::XercesScope xerces;
        auto answer = std::make_shared<ExtendedAnswer>();
        AnswerFacts facts;
        Clock::time_point begin = Clock::now();
        if (answered) {
            // The tree lives to the end of this block: what follows reads the answer's file. Its
            // reading waits for room that others' trees hold until the exchange's deadline; an
            // answer refused for its size, or for want of room, says so in words.
            Xml::OutsideDocument read = readWithinDeadline(outcome.bodyFile, outcome.deadline);
            if (!readingTaken(read, outcome)) return;
            xercesc::DOMDocument* copy = nullptr;
            xercesc::DOMDocument* extended =
                read ? inventoryDocument(read.document(), copy) : nullptr;
            const OwnedDocument ownedCopy(copy);
            outcome.parseTime = Clock::now() - begin;
            if (!extended) {
                outcome.noInventory = true;
                return;
            }
            begin = Clock::now();
            adjustInventoryStatus(extended, call.settings);
            uString error;
            answer->file = writtenFile(extended, error);
            if (answer->file.empty()) throw "The extended inventory cannot be written.";
            facts = factsOf(extended);
            outcome.adjustmentTime = Clock::now() - begin;
        } else {
            // Not modified: the document whose stamp was sent, whatever was cached since.
            answer->file = sameBytesBeside(call.stamped->file());
            if (answer->file.empty()) throw "The cached inventory cannot be read.";
            {
                // Freed before the lock: a reader holding it may wait for this tree's room.
                Xml::OutsideDocument read = readWithinDeadline(answer->file, outcome.deadline);
                if (!readingTaken(read, outcome)) return;
                if (!read) throw "The cached inventory is empty.";
                facts = factsOf(read.document());
            }
            answer->notModified = true;
            outcome.parseTime = Clock::now() - begin;
            InventoryLock lock;
            if (call.stamped->stillCached()) {
                answer->cached = true;
                // The repository says the catalog is as read: read again now.
                CachedCatalog cached = getCachedCatalog();
                if (cached.repository == call.repository) {
                    cached.readAt = utcDateTimeText(std::time(nullptr));
                    cached.read = catalogReadNumber();
                    setCachedCatalog(cached);
                }
            }
        }
        answer->status = facts.status;
        answer->bundleDescribed = facts.bundleDescribed;
        answer->busy = facts.busy;
        if (answered && call.cache) {
            begin = Clock::now();
            try {
                if (storeExtendedCache(answer->file, call.repository, facts))
                    answer->cached = true;
                else
                    logRepositoryFailure(uString(InvConst::kRepositoryNoLongerSet), call.repository,
                                         call.taskId, call.user);
            } catch (...) {
                reportException(std::current_exception(), kCachePrefix, call.taskId, call.user);
            }
            outcome.cacheTime = Clock::now() - begin;
        }
        if (call.remember) {
            RememberedStatus remembered;
            remembered.repository = call.repository;
            remembered.read = catalogReadNumber();
            remembered.status = facts.status;
            setRememberedStatus(remembered);
        }
        outcome.answer = std::move(answer);
    } catch (...) {
        outcome.error = describeException(std::current_exception(), kRequestPrefix);
    }
}

std::shared_ptr<const StampedDocument> StampedDocument::take() {
    const std::string cache = getExtendedCachePath().str();
    struct stat st;
    if (::stat(cache.c_str(), &st) != 0) return nullptr;
    std::shared_ptr<StampedDocument> taken(new StampedDocument());
    taken->file_ = sameBytesBeside(cache);
    if (taken->file_.empty()) return nullptr;
    taken->device_ = static_cast<unsigned long long>(st.st_dev);
    taken->inode_ = static_cast<unsigned long long>(st.st_ino);
    return taken;
}

StampedDocument::~StampedDocument() {
    if (!file_.empty()) std::remove(file_.c_str());
}

bool StampedDocument::stillCached() const {
    struct stat st;
    return ::stat(getExtendedCachePath().str().c_str(), &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == device_ &&
           static_cast<unsigned long long>(st.st_ino) == inode_;
}

std::shared_ptr<const ExtendedAnswer> askRepository(xercesc::DOMDocument* local,
                                                    RequestHandler& handler, SmCfg& settings,
                                                    std::int32_t* errorCode,
                                                    const ExtensionRequest& request,
                                                    MissingAnswer* missing) {
    if (missing) *missing = MissingAnswer();
    if (getIdentityStylesheetPath().isEmpty())
        setIdentityStylesheetPath(
            handler.GetLocalizedPath(InvConst::kStylesheetKind, InvConst::kIdentityStylesheet));
    try {
        const uString repository = settings.getValue(InvConst::kRepositoryKey);
        if (repository.isEmpty()) {
            if (errorCode) *errorCode = 1;
            return nullptr;
        }
        const uString user(handler.GetHeader(InvConst::kUserHeader));
        if (!local || !local->getDocumentElement()) throw "No local inventory document.";
        xercesc::DOMDocument* doc = requestDocument(local, handler, settings, request.model);

        CatalogCall call;
        call.settings = settings.getSettings();
        call.account = settings.getValue("srLoginAccountName").str();
        if (!call.account.empty()) call.password = settings.getValue("srLoginPassword").str();
        call.loginMode = settings.getValue("usernamepassword").str();
        call.url = "https://" + repository.str() + ":7443/ktrepository/catalog";
        if (request.stamp) {
            // The stamp and the document it names, read together.
            InventoryLock lock;
            const InventoryCacheStamps sent = getInventoryCacheStamps();
            if (sent.repositoryName == repository && !sent.catalogStamp.isEmpty())
                call.stamped = StampedDocument::take();
            if (call.stamped) call.url += "?stamp=" + sent.catalogStamp.str();
        }
        call.cache = request.cache;
        call.remember = request.remember;
        const uString bundle = settings.getValue("referenceBundlekit");
        if (!bundle.isEmpty()) {
            const ElementNames& n = names();
            xercesc::DOMElement* copy =
                firstDescendant(doc->getDocumentElement(), n.softwareInventory.c_str());
            xercesc::DOMElement* b = doc->createElement(n.bundle.c_str());
            b->setAttribute(n.fileName.c_str(), Xml::toXmlCh(bundle).c_str());
            copy->appendChild(b);
        }
        std::ostringstream body;
        DomWriter writer(&body);
        if (!writer.Write(doc, names().utf8.c_str())) {
            handler.SetErrorText(writer.GetErrorText());
            throw handler.GetErrorText().c_str();
        }
        call.body = body.str();
        call.repository = repository;
        call.taskId = handler.GetTaskId();
        call.user = user;

        // The exchange runs on a thread of its own, shared with requests that send the same
        // call; this request waits for it only until its deadline, holding no lock. However long
        // the request's own build took, the repository gets half a wait.
        const Deadline deadline = std::max<Deadline>(
            request.deadline, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      repositoryWait() / 2));
        bool refused = false;
        const CatalogOutcomePtr outcome =
            catalogExchanges().await(call, request.arrival, deadline, &refused);
        if (!outcome) {
            char text[sizeof InvConst::kNoAnswerWithin + 24];
            std::snprintf(
                text, sizeof text, InvConst::kNoAnswerWithin,
                static_cast<long>(
                    std::chrono::duration_cast<std::chrono::seconds>(repositoryWait()).count()));
            logRepositoryFailure(uString(refused ? InvConst::kTooManyCalls : text), repository,
                                 call.taskId, user);
            if (missing) missing->late = true;
            return nullptr;
        }
        recordStep(BuildStep::kVersionCall, outcome->versionTime);
        if (outcome->versionKnown) recordStep(BuildStep::kPost, outcome->postTime);
        if (outcome->parseTime.count()) recordStep(BuildStep::kParse, outcome->parseTime);
        if (outcome->adjustmentTime.count())
            recordStep(BuildStep::kAdjustment, outcome->adjustmentTime);
        if (outcome->cacheTime.count()) recordStep(BuildStep::kCacheWrite, outcome->cacheTime);
        if (!outcome->error && !outcome->versionKnown) {
            const std::int32_t loginState = outcome->loginState;
            if (errorCode) {
                std::int32_t code = 0;
                if (errorCodeFor(loginState, code))
                    *errorCode = code;
                else
                    ktLog::Instance()->Write(
                        KTALog::Event(InvConst::kMsgCertificateLoginFirst + (loginState - 40)));
            }
        }
        if (outcome->answer) return outcome->answer;
        if (missing) missing->refused = outcome->refused;
        logCatalogFailure(call, *outcome);
    } catch (...) {
        reportException(std::current_exception(), kRequestPrefix, handler);
    }
    return nullptr;
}

xercesc::DOMDocument* getExtendedInventoryDOM(xercesc::DOMDocument* local, RequestHandler& handler,
                                              SmCfg& settings, std::int32_t* errorCode,
                                              bool* notModified, const ExtensionRequest& request) {
    const std::shared_ptr<const ExtendedAnswer> answer =
        askRepository(local, handler, settings, errorCode, request, nullptr);
    if (!answer) return nullptr;
    try {
        xercesc::DOMDocument* extended = readAnswerFile(answer->file, handler);
        if (!extended) throw "The extended inventory is empty.";
        if (answer->notModified) {
            if (answer->cached) setCurrentInventoryPath(getExtendedCachePath());
            if (notModified) *notModified = true;
        }
        return extended;
    } catch (...) {
        reportException(std::current_exception(), kRequestPrefix, handler);
    }
    return nullptr;
}

xercesc::DOMDocument* extendedFromAnswer(const std::string& file, RequestHandler& handler) {
    Xml::OutsideDocument read =
        Xml::readOutsideXmlFile(file, Xml::OutsideSource::kPeer, answerReading());
    if (!read && read.failure()) std::rethrow_exception(read.failure());
    if (!read) return nullptr;
    xercesc::DOMDocument* copy = nullptr;
    xercesc::DOMDocument* extended = inventoryDocument(read.document(), copy);
    // The answer's own document (the result, or the source of the copy) stays with the handler.
    handler.KeepParser(smartPtr<xercesc::XercesDOMParser, 0>(read.releaseParser().release()));
    if (copy) handler.AdoptDocument(copy);
    return extended;
}

void adjustInventoryStatus(xercesc::DOMDocument* extended) {
    SmCfg settings(nullptr);
    adjustInventoryStatus(extended, settings.getSettings());
}

void adjustInventoryStatus(xercesc::DOMDocument* extended, const SmCfg::Settings& settings) {
    const auto yes = [&settings](const char* key) {
        const uString* value = settings.find(uString(key));
        return value && *value == "yes";
    };
    // Everything is read before anything changes: each walk sees the document as it came.
    const ElementNames& n = names();
    bool mismatch = false;
    std::vector<std::string> differingKeys;
    if (yes("versionsMatchSP")) {
        const std::string bundleName = englishBundleName(extended);
        const std::string status = firstStatusValue(extended);
        if (!bundleName.empty() && !status.empty()) {
            mismatch = std::atoi(status.c_str()) != 0;
            BundleVersions versions = bundleVersions(extended);
            const std::vector<std::string>& installed = versions.installed;
            const std::vector<std::string>& offered = versions.offered;
            for (std::size_t i = 0; i < installed.size() && i < offered.size() && !mismatch; ++i)
                mismatch = installed[i] != offered[i];
            if (mismatch) differingKeys = std::move(versions.differingKeys);
        }
    }
    bool packageMissing = false;
    if (yes("mandatorySP")) {
        // The bundle's packages that some availableVersion offers, counted in code: the query
        // "package[@fileName = //availableVersions/availableVersion/package/text()]" would walk
        // the whole document once for every package.
        const std::set<std::string> offered = offeredPackages(extended);
        const std::vector<std::string> all = bundleFileNames(extended);
        std::size_t found = 0;
        for (const std::string& p : all) found += offered.count(p);
        packageMissing = found != all.size();
    }
    if (mismatch) {
        if (xercesc::DOMElement* s =
                findNode(extended, "softwareInventory/installedSoftware/status")) {
            s->setAttribute(n.value.c_str(), n.two.c_str());
            s->setAttribute(n.not_equal_status.c_str(), n.yes.c_str());
        }
        // Each differing key marks the first item key of its text, compared as
        // findNodeWithText compares (without regard to case), in one walk over the items: a
        // lookup per key would walk the list again for every item.
        std::set<std::wstring> pending;
        for (const std::string& key : differingKeys) pending.insert(caseFolded(uString(key)));
        for (xercesc::DOMElement* e :
             findNodes(extended, "softwareInventory/installedSoftware/swItemList/swItem/key")) {
            if (pending.empty()) break;
            const xercesc::DOMNode* text = firstTextChild(e);
            if (text && pending.erase(caseFolded(uString(text->getNodeValue()))) > 0)
                e->setAttribute(n.not_equal_status.c_str(), n.yes.c_str());
        }
    }
    if (packageMissing) {
        if (xercesc::DOMElement* s =
                findNode(extended, "softwareInventory/installedSoftware/status"))
            s->setAttribute(n.value.c_str(), n.two.c_str());
    }
}

bool cacheExtendedInventory(xercesc::DOMDocument* extended, const uString& repository,
                            RequestHandler& handler) {
    StepTimer timer(BuildStep::kCacheWrite);
    try {
        uString error;
        const std::string file = writtenFile(extended, error);
        if (file.empty()) {
            handler.SetErrorText(error);
            throw handler.GetErrorText().c_str();
        }
        struct Remove {
            const std::string& path;
            ~Remove() { std::remove(path.c_str()); }
        } removed{file};
        if (storeExtendedCache(file, repository, factsOf(extended))) return true;
        logRepositoryFailure(uString(InvConst::kRepositoryNoLongerSet), repository,
                             handler.GetTaskId(),
                             uString(handler.GetHeader(InvConst::kUserHeader)));
        return false;
    } catch (...) {
        reportException(std::current_exception(), kCachePrefix, handler);
        return false;
    }
}

}  // namespace inv_handler
