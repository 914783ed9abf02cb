// MsgTable: the message texts of the system by id and language, read once per process from the
// XML message file and then only read (safe from every thread). Problems with the file never
// stop the program: each is written to the event log and the reader goes on.
#pragma once

#include <map>
#include <vector>

#include "foundation/ktlog.h"
#include "foundation/ustring.h"

class MsgTable {
public:
    // One message in one language.
    struct Entry {
        int severity = 0;
        uString text;
        // The text was a CDATA section: markup that the log keeps as it is. Plain texts are
        // escaped when an entry is written.
        bool markup = false;
        // The text with "%1", "%2" ... replaced by the arguments.
        uString Format(const std::vector<uString>& args) const;
    };
    // Language (case-sensitive, "en" before "ja") to entry.
    typedef std::map<uString, Entry> LangMap;

    // Log events that report the table's own problems.
    class Error : public ktLog::Event {
    public:
        explicit Error(int severity) { this->severity = severity; }
        uString GetTypeName() const override { return "internal_error_event"; }
    };
    class ParseError : public Error {
    public:
        explicit ParseError(const uString& fileName) : Error(4) { args.push_back(fileName); }
    };
    class InternalError : public Error {
    public:
        InternalError(int severity, const uString& text) : Error(severity) { this->text = text; }
    };

    // Reads the file. An empty path throws the character string
    // "Error: Invalid message table path.".
    explicit MsgTable(const uString& path);

    // The process table: the first call builds it from `path`, later calls ignore the path.
    // When the first construction throws, no table exists and the next call tries again.
    static MsgTable& Instance(const uString& path);
    // Drops the process table (tests only).
    static void ResetInstanceForTests();

    // Copies the message's entries into `out`; true when `out` is then non-empty.
    bool FindMessage(int id, LangMap& out) const;
    // The message in `language` (empty: the default language), formatted; "" when none.
    uString GetMessage(int id, const std::vector<uString>& args, const uString& language) const;
    const uString& GetDefaultLanguage() const { return defaultLanguage; }

    // "ja" for a locale name that starts with "japanese" or "ja_" or is "ja", else "en".
    static uString LanguageOfLocale(const char* localeName);

private:
    void load(const uString& path);

    uString defaultLanguage;
    std::map<int, LangMap> messages;
};
