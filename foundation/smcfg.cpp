#include "foundation/smcfg.h"

#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/XMLException.hpp>

#include "foundation/ciphers.h"
#include "foundation/domwriter.h"
#include "foundation/filestamp.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/tempsweep.h"

namespace {

// Message ids of this file.
const int kMsgSerialiseFailed = 502;
const int kMsgInternalError = 706;

// Element and attribute names of the settings document.
const XMLCh kLastUpdate[] = u"lastUpdate";
const XMLCh kUtcDateTime[] = u"utcDateTime";
const XMLCh kSettingsElem[] = u"settings";
const XMLCh kValueElem[] = u"value";
const XMLCh kKeyAttr[] = u"key";
const XMLCh kUtf8[] = u"UTF-8";
const char kSoftwareRepository[] = "softwareRepository";
const char kParserSystemId[] = "SmCfg";

// Said when the message table has no text for an unexpected failure.
const char kFallbackError[] = "The settings file could not be read";
const char kNotLoadedError[] = "The settings file was not loaded";

uString fromXml(const XMLCh* text) { return uString(text); }

uString internalErrorText() {
    uString text = ktLog::GetMessageText(kMsgInternalError, ktLog::NoArgs, "");
    return text.isEmpty() ? uString(kFallbackError) : text;
}

// The error text of the exception being handled; call only inside a catch block.
uString currentErrorText() {
    try {
        throw;
    } catch (const DesCryptException& e) {
        return e.what();
    } catch (const AesCryptException& e) {
        return e.what();
    } catch (const xercesc::XMLException& e) {
        return fromXml(e.getMessage());
    } catch (const xercesc::DOMException& e) {
        return fromXml(e.getMessage());
    } catch (...) {
        return internalErrorText();
    }
}

// Every run of two or more line feeds becomes one.
void collapseLineFeeds(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n' && !out.empty() && out.back() == '\n') continue;
        out += c;
    }
    text.swap(out);
}

// A save writes the settings beside the file (createTempBeside) and renames that into place; a
// save killed half way leaves it behind. ktasetup saves too, so only one older than any save
// takes is stale. Removes the stale temporaries of path; true when one too young was left.
bool removeStaleTemporaries(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return OsUtil::removeTempFiles(dir, {OsUtil::besideTempPattern(name)},
                                   OsUtil::kSaveMaxDuration);
}

// The folder is looked through again only when it may hold a stale temporary: it changed
// since the last look, or that look left a young temporary behind that may have aged since.
class TemporarySweep {
public:
    void run(const std::string& path) {
        const std::string::size_type slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        FileStamp stamp;
        const bool stamped = FileStamp::of(dir, stamp);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stamped && !recheck_ && dir == dir_ && stamp == stamp_) return;
        }
        // A folder changed a moment ago may change again without a new stamp: look again.
        const bool recheck = removeStaleTemporaries(path) || !stamped || !stamp.settled();
        std::lock_guard<std::mutex> lock(mutex_);
        dir_ = dir;
        stamp_ = stamp;
        recheck_ = recheck;
    }

private:
    std::mutex mutex_;
    std::string dir_;
    FileStamp stamp_;
    bool recheck_ = true;
};

TemporarySweep& temporarySweep() {
    static TemporarySweep* sweep = new TemporarySweep;  // used by objects of any lifetime
    return *sweep;
}

}  // namespace

// The settings file as this process read it last: deciphered text and values, with the stamps
// of the file and of the key file it was read with.
struct SmCfg::Loaded {
    std::string path;
    std::string keyPath;
    FileStamp file;
    FileStamp keyFile;
    SettingsKey key;
    std::string text;  // the plain text up to its first NUL
    Settings values;   // as loaded, completed with the keys the file lacked
    bool completed;    // keys were added: the document's settings are rebuilt when parsed
};

std::mutex SmCfg::loadedMutex;

std::shared_ptr<const SmCfg::Loaded>& SmCfg::lastLoaded() {
    static auto* loaded = new std::shared_ptr<const Loaded>;  // used by objects of any lifetime
    return *loaded;
}

const char* const SmCfg::keyTable[SmCfg::kKeyCount] = {
    "softwareRepository", "srLoginAccountName", "srLoginPassword",
    "referenceBundlekit", "versionsMatchSP",    "mandatorySP",
    "ktLogAgingDays",     "ktLogPageSize",      "usernamepassword"};

std::mutex SmCfg::settingsMutex;

// ---- Settings ----

void SmCfg::Settings::set(const uString& key, const uString& value) {
    values.erase(key);
    values.emplace(key, value);
}

const uString* SmCfg::Settings::find(const uString& key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

// ---- SmCfg ----

SmCfg::SmCfg(const char* directory)
    : readOnly(false), document(nullptr), parser(nullptr), modified(false), keyLoaded(false) {
    init(directory, false);
}

SmCfg::SmCfg(const char* directory, bool legacy)
    : readOnly(false), document(nullptr), parser(nullptr), modified(false), keyLoaded(false) {
    init(directory, legacy);
}

SmCfg::~SmCfg() {}

std::string SmCfg::getFilePath() { return OsUtil::getConfigFilePath().str(); }

void SmCfg::init(const char* dir, bool legacy) {
    if (dir && *dir) {
        directory = dir;
        if (directory.back() != '/') directory += '/';
    }
    if (!legacy && initFromLoaded()) return;

    const std::string path = getFilePath();
    const std::string keyPath = SettingsKey::filePath();
    // Stamps are taken before the files are read: a change made meanwhile shows at the next use.
    FileStamp keyStamp, fileStamp;
    bool stamped = FileStamp::of(keyPath, keyStamp);
    std::string keyError;
    keyLoaded = key.load(&keyError);
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        removeStaleTemporaries(path);
        if (!OsUtil::isFile(path)) writeDefaultFile();  // a failure shows in the load below
    }
    readOnly = ::access(path.c_str(), W_OK) != 0;
    stamped = stamped && FileStamp::of(path, fileStamp);

    if (!keyLoaded) {
        lastError = keyError;
        return;
    }
    std::string text;
    if (!load(legacy, text) || !document) return;

    xercesc::DOMElement* root = document->getDocumentElement();
    if (root->getElementsByTagName(kSettingsElem)->getLength() > 0) {
        xercesc::DOMNodeList* values = root->getElementsByTagName(kValueElem);
        for (XMLSize_t i = 0; i < values->getLength(); ++i) {
            auto* elem = static_cast<xercesc::DOMElement*>(values->item(i));
            xercesc::DOMNode* first = elem->getFirstChild();
            settings.set(fromXml(elem->getAttribute(kKeyAttr)),
                         first ? fromXml(first->getNodeValue()) : uString());
        }
    }
    bool completed = false;
    for (const char* k : keyTable) {
        if (!settings.find(k)) {
            settings.set(k, uString());
            completed = true;
        }
    }
    if (completed) sync();
    modified = legacy;

    if (legacy || !stamped || !fileStamp.settled() || !keyStamp.settled()) return;
    auto loaded = std::make_shared<Loaded>();
    loaded->path = path;
    loaded->keyPath = keyPath;
    loaded->file = fileStamp;
    loaded->keyFile = keyStamp;
    loaded->key = key;
    loaded->text = std::move(text);
    loaded->values = settings;
    loaded->completed = completed;
    std::lock_guard<std::mutex> lock(loadedMutex);
    lastLoaded() = std::move(loaded);
}

bool SmCfg::initFromLoaded() {
    std::shared_ptr<const Loaded> loaded;
    {
        std::lock_guard<std::mutex> lock(loadedMutex);
        loaded = lastLoaded();
    }
    if (!loaded) return false;
    const std::string path = getFilePath();
    FileStamp fileStamp, keyStamp;
    if (loaded->path != path || loaded->keyPath != SettingsKey::filePath() ||
        !FileStamp::of(path, fileStamp) || fileStamp != loaded->file ||
        !FileStamp::of(loaded->keyPath, keyStamp) || keyStamp != loaded->keyFile)
        return false;

    key = loaded->key;
    keyLoaded = true;
    temporarySweep().run(path);
    readOnly = ::access(path.c_str(), W_OK) != 0;
    settings = loaded->values;
    unparsed = std::move(loaded);
    return true;
}

void SmCfg::parseLoaded() {
    if (!unparsed) return;
    const std::shared_ptr<const Loaded> loaded = std::move(unparsed);
    unparsed.reset();
    try {
        parser = new xercesc::XercesDOMParser;
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(loaded->text.data()),
                                          loaded->text.size(), kParserSystemId);
        Xml::ownFileParser(*parser.get());
        parser->parse(source);
        xercesc::DOMDocument* parsed = parser->getDocument();
        if (parser->getErrorCount() > 0 || !parsed || !parsed->getDocumentElement())
            throw std::runtime_error("malformed settings document");
        document = parsed;
    } catch (...) {
        lastError = currentErrorText();
        return;
    }
    // The document as a load of the file leaves it: settings rebuilt when keys were added.
    if (loaded->completed) {
        const bool wasModified = modified;
        syncFrom(loaded->values);
        modified = wasModified;
    }
}

xercesc::DOMDocument* SmCfg::getDocument() {
    parseLoaded();
    return document;
}

bool SmCfg::writeDefaultFile() {
    if (!keyLoaded) return false;
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><swmgrConfig version=\"1.0\"> <lastUpdate "
        "utcDateTime=\"";
    text += OsUtil::formatTime(OsUtil::kTimeSeconds).str();
    text += "\"/> <settings> ";
    for (const char* k : keyTable) text += std::string(" <value key=\"") + k + "\" /> ";
    text += "</settings></swmgrConfig>";
    try {
        AesCrypt aes(key.passPhrase(), key.salt());
        aes.EncryptToFile(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          getFilePath().c_str());
        return true;
    } catch (const AesCryptException&) {
        return false;
    }
}

void SmCfg::setKeyForDes(DesCrypt& des) const {
    // Without a key the cipher stays unkeyed and refuses to work.
    if (keyLoaded) des.SetKey(reinterpret_cast<const unsigned char*>(key.passPhrase()));
}

bool SmCfg::load(bool legacy, std::string& text) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    try {
        const std::string path = getFilePath();
        if (!legacy) {
            AesCrypt aes(key.passPhrase(), key.salt());
            BufSmartPtr_t<char> plain = aes.DecryptFromFile(path.c_str());
            text = plain.get();
        } else {
            DesCrypt des;
            setKeyForDes(des);
            byteBufSmartPtr_t plain = des.DecryptFromFile(path.c_str());
            const char* p = reinterpret_cast<const char*>(plain.get());
            text.assign(p, strnlen(p, plain.size()));
        }
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()),
                                          text.size(), kParserSystemId);
        parser = new xercesc::XercesDOMParser;
        Xml::ownFileParser(*parser.get());
        parser->parse(source);
        xercesc::DOMDocument* parsed = parser->getDocument();
        // Without an error handler the parser only counts what is wrong.
        if (parser->getErrorCount() > 0 || !parsed || !parsed->getDocumentElement())
            throw std::runtime_error("malformed settings document");
        document = parsed;
        return true;
    } catch (...) {
        lastError = currentErrorText();
    }
    return false;
}

bool SmCfg::sync() {
    parseLoaded();
    return syncFrom(settings);
}

bool SmCfg::syncFrom(const Settings& values) {
    if (!document) return false;
    xercesc::DOMElement* root = document->getDocumentElement();

    xercesc::DOMNodeList* stamps = root->getElementsByTagName(kLastUpdate);
    if (stamps->getLength() > 0) {
        static_cast<xercesc::DOMElement*>(stamps->item(0))
            ->setAttribute(kUtcDateTime,
                           Xml::toXmlCh(OsUtil::formatTime(OsUtil::kTimeSeconds)).c_str());
    }
    xercesc::DOMNodeList* old = root->getElementsByTagName(kSettingsElem);
    if (old->getLength() > 0) {
        xercesc::DOMNode* node = old->item(0);
        node->getParentNode()->removeChild(node)->release();
    }
    xercesc::DOMElement* fresh = document->createElement(kSettingsElem);
    root->appendChild(fresh);
    for (const auto& entry : values) {
        xercesc::DOMElement* value = document->createElement(kValueElem);
        value->setAttribute(kKeyAttr, Xml::toXmlCh(entry.first).c_str());
        value->appendChild(document->createTextNode(Xml::toXmlCh(entry.second).c_str()));
        fresh->appendChild(value);
    }
    modified = true;
    return true;
}

uString SmCfg::getValue(const uString& key) const {
    const uString* value = settings.find(key);
    return value ? *value : uString();
}

void SmCfg::setValue(const uString& key, const uString& value) {
    if (key.isEmpty()) return;
    for (const char* k : keyTable) {
        if (stricmp(key.c_str(), k) != 0) continue;
        if (std::strcmp(k, kSoftwareRepository) == 0 && value.find(':') != uString::npos &&
            value.find('[') == uString::npos) {
            settings.set(k, uString("[") + value + uString("]"));
        } else {
            settings.set(k, value);
        }
        break;
    }
    sync();
}

bool SmCfg::setSettings(const Settings& values) {
    settings = values;
    return sync();
}

bool SmCfg::encryptValue(const uString& key) {
    const uString* value = settings.find(key);
    if (!value) return false;
    DesCrypt des;
    setKeyForDes(des);
    BufSmartPtr_t<char> hex = des.EncryptToHex(
        reinterpret_cast<const unsigned char*>(value->c_str()), value->length() + 1);
    settings.set(key, uString(hex.get()));
    sync();
    return true;
}

bool SmCfg::decryptValue(const uString& key) {
    const uString* value = settings.find(key);
    if (!value) return false;
    DesCrypt des;
    setKeyForDes(des);
    byteBufSmartPtr_t plain = des.DecryptFromHex(value->c_str());
    const char* p = reinterpret_cast<const char*>(plain.get());
    settings.set(key, uString(std::string(p, strnlen(p, plain.size()))));
    sync();
    return true;
}

bool SmCfg::save() {
    parseLoaded();
    // Without a loaded document there is nothing that could be written: that is a failure.
    if (!document) {
        if (lastError.isEmpty()) lastError = kNotLoadedError;
        return false;
    }
    if (!modified) return true;
    try {
        std::ostringstream out;
        DomWriter writer(&out);
        if (!writer.Write(document, kUtf8)) {
            ktLog::Instance()->Write(KTALog::DataEvent(kMsgSerialiseFailed, writer.GetErrorText()));
            return false;
        }
        std::string text = out.str();
        collapseLineFeeds(text);
        std::lock_guard<std::mutex> lock(settingsMutex);
        removeStaleTemporaries(getFilePath());
        AesCrypt aes(key.passPhrase(), key.salt());
        aes.EncryptToFile(reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1,
                          getFilePath().c_str());
        return true;
    } catch (...) {
        lastError = currentErrorText();
    }
    return false;
}
