// The install wizard's dependency pass: downloads of the selected rpm files, rpm's trial
// install, the RPMDependency request to the repository and its answer, level after level, and
// the selection document at the end. All files of a pass lie in its own folder.
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <xercesc/dom/DOM.hpp>

#include "agent/core/answerfailure.h"
#include "agent/core/dispatchconst.h"
#include "agent/core/obelclient.h"
#include "agent/handlers/dependencylist.h"
#include "agent/handlers/handlerconst.h"
#include "agent/handlers/installwizard.h"
#include "agent/install/instthrd.h"
#include "agent/install/pkgdownload.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/oskey.h"
#include "foundation/domwriter.h"
#include "foundation/hostinfo.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xslt.h"

namespace {

// Element and attribute names of the RPMDependency request: method, then input holding
// environment/operating_system, bundle, selectedfiles/file and one required element per unmet
// requirement.
constexpr char16_t kElemMethod[] = u"method";
constexpr char16_t kElemInput[] = u"input";
constexpr char16_t kElemEnvironment[] = u"environment";
constexpr char16_t kElemOperatingSystem[] = u"operating_system";
constexpr char16_t kElemBundle[] = u"bundle";
constexpr char16_t kElemSelectedFiles[] = u"selectedfiles";
constexpr char16_t kElemFile[] = u"file";
constexpr char16_t kElemRequired[] = u"required";
constexpr char16_t kAttrName[] = u"name";
constexpr char16_t kAttrType[] = u"type";
constexpr char16_t kAttrValue[] = u"value";
constexpr char16_t kAttrFilename[] = u"filename";
constexpr char16_t kAttrCondition[] = u"condition";
constexpr char16_t kAttrVersion[] = u"version";
constexpr char16_t kAttrDescription[] = u"description";
constexpr char16_t kMethodName[] = u"RPMDependency";
constexpr char16_t kTypeCall[] = u"call";
constexpr char16_t kUtf8[] = u"UTF-8";

constexpr char kLoginModeKey[] = "usernamepassword";
constexpr char kIdentityXsl[] = "sm/xsl/identity.xsl";
constexpr char kRpmSuffix[] = ".rpm";
constexpr char kRpmWord[] = "rpm";
constexpr char kSourceRpm[] = "src.rpm";
// %1 takes the level limit and %2 the comma list that was not tried; each placeholder is replaced
// once, by CheckDependencies.
constexpr char kLevelLimitText[] =
    "The dependency check stopped after %1 levels: the repository kept naming packages that "
    "did not satisfy the trial install. Not tried: %2";

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The std::string passes through uString before it becomes XMLCh text for xerces.
void setAttribute(xercesc::DOMElement* e, const char16_t* name, const std::string& value) {
    e->setAttribute(name, Xml::toXmlCh(uString(value)).c_str());
}

// Returns the new element so that calls chain, as with child(child(input, environment),
// operating_system).
xercesc::DOMElement* child(xercesc::DOMElement* parent, const char16_t* name) {
    xercesc::DOMElement* e = parent->getOwnerDocument()->createElement(name);
    parent->appendChild(e);
    return e;
}

// Writes a document through the identity stylesheet; nothing when the file cannot be opened.
void writeThroughIdentity(xercesc::DOMDocument* doc, const std::string& path) {
    // A file that cannot be opened is left untouched; the transform's result is not checked, so a
    // failed transform can leave the file empty.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return;
    XSLTTransform identity;
    identity.setStylesheet(OsUtil::getEtcDir() + uString(kIdentityXsl));
    identity.applyTransform(doc, &out);
}

// getline drops only the '\n', so CRLF lines keep their '\r'; a missing file yields no lines.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

void logDependencyEvent(const uString& data, const uString& argument, const uString& taskId,
                        const uString& userId) {
    inv_handler::logRepositoryFailure(data, argument, taskId, userId);
}

std::vector<std::string> POSTUIInstallHandler::SplitList(std::string text, std::string delimiter) {
    return DepList::splitList(text, delimiter);
}

// The wizard's entry for one dependency level, called by ReadDependencyList for every further
// level. A first call (recursive false) resets the selection list and level_; a recursive call
// past the limit only logs the files it did not try. Otherwise it fetches the rpm files, runs the
// trial install and, if rpm names requirements, asks the repository for them. Every path returns
// true; failures are logged, not returned.
bool POSTUIInstallHandler::CheckDependencies(std::string fileList, bool recursive) {
    const std::vector<std::string> list = SplitList(fileList, ",");
    const uString formTaskId(GetFormData().Get(Wizard::kTaskId));
    const uString user(GetHeader(Dispatch::kUserVariable));
    SmCfg settings(nullptr);
    const uString repository = settings.getValue(PageConst::kRepositoryKey);
    if (!recursive) {
        selectionList_ = list;
        level_ = 0;
    } else if (level_ >= Wizard::kDependencyLevelLimit) {
        std::string text = kLevelLimitText;
        text.replace(text.find("%1"), 2, std::to_string(Wizard::kDependencyLevelLimit));
        text.replace(text.find("%2"), 2, fileList);
        logDependencyEvent(uString(text), repository, formTaskId, user);
        return true;
    }
    // Adds one to level_ for this call and takes it off on every return, so level_ counts the
    // calls nested through ReadDependencyList.
    struct LevelScope {
        explicit LevelScope(int& level) : level(level) { ++level; }
        ~LevelScope() { --level; }
        int& level;
    } scope(level_);

    // Only names with ".rpm" that are not source packages are fetched: "a.rpm" is, "a.src.rpm" is
    // not.
    std::vector<std::string> rpms;
    for (const std::string& name : list)
        if (contains(name, kRpmSuffix) && !contains(name, kSourceRpm)) rpms.push_back(name);
    FetchRpmFiles(rpms);
    // A clean trial install leaves nothing to ask the repository.
    if (TestRpmInstall()) return true;

    xercesc::DOMImplementation* impl =
        xercesc::DOMImplementationRegistry::getDOMImplementation(Dispatch::kScratchFeature);
    xercesc::DOMDocument* doc = impl->createDocument(nullptr, kElemMethod, nullptr);
    AdoptDocument(doc);
    xercesc::DOMElement* method = doc->getDocumentElement();
    method->setAttribute(kAttrName, kMethodName);
    method->setAttribute(kAttrType, kTypeCall);
    xercesc::DOMElement* input = child(method, kElemInput);
    xercesc::DOMElement* os = child(child(input, kElemEnvironment), kElemOperatingSystem);
    const uString osKey = getOsKey();
    // The operating system and bundle attributes are set only when their values are non-empty.
    if (!osKey.isEmpty()) setAttribute(os, kAttrValue, osKey.str());
    xercesc::DOMElement* bundle = child(input, kElemBundle);
    const uString bundleKit = settings.getValue(PageConst::kBundleKey);
    if (!bundleKit.isEmpty()) setAttribute(bundle, kAttrFilename, bundleKit.str());
    xercesc::DOMElement* selected = child(input, kElemSelectedFiles);
    // testedFiles_ is filled by TestRpmInstall with every piece of each unsettled entry, not just
    // the pieces handed to rpm.
    for (const std::string& name : testedFiles_)
        setAttribute(child(selected, kElemFile), kAttrName, name);

    bool asking = false;
    // The trial's combined output: each requirement becomes a required element, while conflict and
    // installed lines are marked and appended to the first selection entry that holds their key.
    for (const std::string& raw : readLines(PassFile(Wizard::kRpmOutput))) {
        const DepList::RpmLine line = DepList::readRpmLine(raw);
        if (line.kind == DepList::RpmLine::kRequirement) {
            asking = true;
            xercesc::DOMElement* required = child(input, kElemRequired);
            setAttribute(required, kAttrName, line.requirement.name);
            setAttribute(required, kAttrCondition, line.requirement.condition);
            setAttribute(required, kAttrVersion, line.requirement.version);
            setAttribute(required, kAttrDescription, line.requirement.description);
        } else if (line.kind == DepList::RpmLine::kConflict) {
            DepList::appendToFirstHolder(selectionList_, line.key,
                                         DepList::kMarkConflict + line.line);
        } else if (line.kind == DepList::RpmLine::kInstalled) {
            DepList::appendToFirstHolder(selectionList_, line.key,
                                         DepList::kMarkInstalled + line.line);
        }
    }
    // No requirement in rpm's output means no request is sent.
    if (!asking) return true;
    // A copy of the request is kept in the pass folder.
    writeThroughIdentity(doc, PassFile(Wizard::kRequestCopy));

    ObelClientPost post;
    post.SetExchangeKind(obel::ExchangeKind::kDependency);
    const uString account = settings.getValue(PageConst::kAccountKey);
    if (!account.isEmpty())
        post.SetCredentials(account.str(), settings.getValue(PageConst::kPasswordKey).str());
    post.SetLoginMode(settings.getValue(kLoginModeKey).str());
    post.SetUrl(Wizard::kHttpsPrefix + repository.str() + Wizard::kDependencyAddress);
    std::ostringstream body;
    DomWriter writer(&body);
    // If writing the document fails, an empty body is posted.
    post.SetBody(writer.Write(doc, kUtf8) ? body.str() : std::string());
    post.SetContentKind(0);
    post.Execute();

    const std::string answer = post.GetFileName();
    const char* refused = nullptr;
    // Only an OK status with a well-formed answer continues to the next level; any other status
    // leaves refused null and is logged with what the post reports.
    if (post.GetStatus() == Wizard::kStatusOk) {
        // An answer that is not well-formed XML (an empty one included) is as unusable as a
        // failed one, and says so.
        if (!answer.empty()) {
            const Xml::OutsideDocument list =
                Xml::readOutsideXmlFile(answer, Xml::OutsideSource::kPeer);
            if (list) {
                writeThroughIdentity(list.document(), PassFile(Wizard::kDependencyFile));
                ReadDependencyList();
                return true;
            }
        }
        refused = answer_failure::kMalformed;
    }
    logDependencyEvent(uString(answer_failure::eventData(post, refused)), repository, formTaskId,
                       user);
    return true;
}

// Downloads each plain-named file from the repository's file address with the settings' account.
// It stops at the first download that yields no file, leaving the rest unfetched, and always
// returns true.
bool POSTUIInstallHandler::FetchRpmFiles(std::vector<std::string> files) {
    SmCfg settings(nullptr);
    const std::string repository = settings.getValue(PageConst::kRepositoryKey).str();
    // The settings' account, as the dependency request has it; the last install task's login
    // plays no part.
    DownloadAccount account;
    account.repositoryHost = repository;
    account.loginName = settings.getValue(PageConst::kAccountKey).str();
    account.loginPassword = settings.getValue(PageConst::kPasswordKey).str();
    account.taskId = GetFormData().Get(Wizard::kTaskId);
    account.userName = GetHeader(Dispatch::kUserVariable);
    const std::string cache = getInstallCacheDir();
    // The target is the pass folder relative to the install cache: with cache "/c/" and pass
    // folder "/c/p1/", file "x.rpm" goes to "p1/x.rpm"; a pass folder outside the cache gives just
    // the name.
    const std::string folder =
        passFolder_.compare(0, cache.size(), cache) == 0 ? passFolder_.substr(cache.size()) : "";
    for (const std::string& name : files) {
        // A name that could act as an option or a path is never fetched.
        if (!DepList::isPlainFileName(name)) continue;
        const std::string address =
            Wizard::kHttpsPrefix + repository + Wizard::kFileAddress + DepList::percentEncode(name);
        if (downloadPackage(address, folder + name, account).empty()) break;
    }
    return true;
}

// Runs "rpm -i --test <files> --replacefiles" in the pass folder, with stdout and stderr in one
// file that CheckDependencies reads next. True only when rpm exits normally with status 0; -1 from
// runProcess counts as failure.
bool POSTUIInstallHandler::TestRpmInstall() {
    testedFiles_.clear();
    std::vector<std::string> argv = {Wizard::kRpmProgram, "-i", "--test"};
    for (const std::string& entry : selectionList_) {
        // Settled entries are neither tested nor sent as selected files.
        if (DepList::isSettled(entry)) continue;
        for (const std::string& piece : SplitList(entry, ";")) {
            testedFiles_.push_back(piece);
            // A piece goes to rpm only if it contains "rpm", is not a source package and is a
            // plain file name.
            if (contains(piece, kRpmWord) && !contains(piece, kSourceRpm) &&
                DepList::isPlainFileName(piece))
                argv.push_back(piece);
        }
    }
    argv.push_back("--replacefiles");
    OsUtil::setCloseOnExecAll();
    OsUtil::ProcessOptions options;
    options.searchPath = true;
    options.workingDir = passFolder_;
    options.stdoutFile = PassFile(Wizard::kRpmOutput);
    options.stderrFile = options.stdoutFile;
    const int status = OsUtil::runProcess(argv, options);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The answer file is read whole; a non-empty comma list of further files starts the next, nested
// level.
bool POSTUIInstallHandler::ReadDependencyList() {
    std::ifstream in(PassFile(Wizard::kDependencyFile), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string deps = DepList::readDependencyList(text.str(), selectionList_);
    if (!deps.empty()) CheckDependencies(deps, true);
    return true;
}

// Writes the selection document from the selection list and, when present, the cached inventory;
// nothing is written if the file cannot be opened, and it always returns true.
bool POSTUIInstallHandler::WriteSelectionDocument() {
    std::vector<std::string> inventory;
    {
        // Only a catalog of the repository set: one of another repository is never read.
        SmCfg settings(nullptr);
        // The cache file is read under the inventory lock, and only when the cached catalog
        // belongs to the configured repository; the lock is released before the document is built.
        InventoryLock lock;
        if (inv_handler::cachedCatalogFor(settings.getValue(PageConst::kRepositoryKey)))
            inventory = readLines(getInstallCacheDir() + Wizard::kInventoryCache);
    }
    // Removes the '\r' that readLines leaves on CRLF lines.
    for (std::string& line : inventory)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string document = DepList::selectionDocument(selectionList_, inventory);
    std::ofstream out(PassFile(Wizard::kSelectionFile), std::ios::binary | std::ios::trunc);
    if (out) out << document;
    return true;
}
