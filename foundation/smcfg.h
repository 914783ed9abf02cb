// SmCfg: a short-lived working copy of the encrypted settings file "ktagent.conf". It reads the
// file when built (writing a default file first when there is none), serves and changes values
// in memory, and writes them back only through save. One object per user and thread; the file
// is shared, and reads and writes of it within a process are serialised. The process keeps the
// last file it read, deciphered: while neither the settings file nor the key file has changed
// (identity, size, times in nanoseconds), a new object takes its values from there instead of
// reading, deciphering and parsing again, and parses the document only when it is asked for.
// Each object holds a counted start of Xerces for its lifetime.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "foundation/settingskey.h"
#include "foundation/smartptr.h"
#include "foundation/ustring.h"
#include "foundation/xmlplatform.h"

class SmCfg {
public:
    // The key/value map, ordered by uString's case-sensitive order; keys compare exactly.
    class Settings {
    public:
        using Map = std::map<uString, uString>;
        using const_iterator = Map::const_iterator;

        Settings() = default;
        Settings(const Settings&) = default;
        Settings& operator=(const Settings&) = default;
        virtual ~Settings() = default;

        // Replaces the entry with exactly this key, or adds one.
        void set(const uString& key, const uString& value);
        // The entry with exactly this key, or null.
        const uString* find(const uString& key) const;

        const_iterator begin() const { return values.begin(); }
        const_iterator end() const { return values.end(); }
        std::size_t size() const { return values.size(); }

    private:
        Map values;
    };

    static constexpr int kKeyCount = 9;
    // The settings keys, as written in the file.
    static const char* const keyTable[kKeyCount];

    // The directory is kept but does not move the file. The agent passes null.
    explicit SmCfg(const char* directory);
    // With legacy set the file is read in its old DES form; the next save rewrites it in the
    // current form.
    SmCfg(const char* directory, bool legacy);
    virtual ~SmCfg();
    SmCfg(const SmCfg&) = delete;
    SmCfg& operator=(const SmCfg&) = delete;

    // The settings file: the configuration directory + "ktagent.conf".
    static std::string getFilePath();
    bool isReadOnly() const { return readOnly; }
    // The parsed document with the changes made so far, or null when the load failed. Owned by
    // this object.
    xercesc::DOMDocument* getDocument();
    // Text of the last load or save failure; empty when there was none.
    std::string getLastError() const { return lastError.str(); }

    // The value stored under exactly this key; "" when there is none.
    uString getValue(const uString& key) const;
    // Stores the value under the settings key that `key` names without regard to case; a
    // softwareRepository value with ':' and no '[' is stored in brackets. Other keys store
    // nothing. A non-empty key brings the document in line with the map in both cases.
    void setValue(const uString& key, const uString& value);
    Settings& getSettings() { return settings; }
    // Replaces the whole map and brings the document in line with it; false without a document.
    bool setSettings(const Settings& values);

    // Replaces the value by the upper-case DES hex form of its UTF-8 bytes and a NUL; false when
    // the key has no entry.
    bool encryptValue(const uString& key);
    // Replaces a DES hex value by its plain text (up to the first NUL); false when the key has no
    // entry. Throws DesCryptException for a value that is not DES hex; the value then stays.
    bool decryptValue(const uString& key);

    // Writes the settings when there are changes, replacing the file as a whole. False, with the
    // reason in getLastError, when the file was never loaded or cannot be written; the old file
    // then stays as it was.
    bool save();

private:
    struct Loaded;

    void init(const char* directory, bool legacy);
    // Takes the values of the file read last when it and the key file are unchanged.
    bool initFromLoaded();
    bool load(bool legacy, std::string& text);
    // Parses the document of an object made from the file read last, on first need.
    void parseLoaded();
    bool sync();
    bool syncFrom(const Settings& values);
    bool writeDefaultFile();
    void setKeyForDes(class DesCrypt& des) const;

    Xml::XercesScope xerces;  // first in, last out: the parser and document need Xerces
    bool readOnly;
    Settings settings;
    xercesc::DOMDocument* document;  // owned by parser
    smartPtr<xercesc::XercesDOMParser, 0> parser;
    std::shared_ptr<const Loaded> unparsed;  // the file read last, not parsed here yet
    bool modified;
    uString lastError;
    std::string directory;
    SettingsKey key;
    bool keyLoaded;

    static std::mutex settingsMutex;
    static std::mutex loadedMutex;
    static std::shared_ptr<const Loaded>& lastLoaded();  // guarded by loadedMutex
};
