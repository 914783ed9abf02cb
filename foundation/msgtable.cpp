/*
 * Reads the XML message file once into a map from message id to language to entry, and answers
 * lookups from that map. load walks each "msg" element with a DOM parser; every defect in the file
 * becomes an event in the process event log, and the walk goes on with the next message or text.
 * Instance builds one process-wide table under a recursive mutex, and lookups then only read it.
 * FindMessage copies one id's languages, and GetMessage picks a language from them and formats it.
 * A missing id is logged only once for each default language.
 */
#include "foundation/msgtable.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "foundation/xmlplatform.h"

namespace {

// Texts of the table's own reports; "%1" is the file name.
constexpr const char kNoId[] =
    "The XML file, %1, does not contain an \"id\" attribute for an \"msg\" node";
constexpr const char kNoSeverity[] =
    "The XML file, %1, does not contain a \"msg/severity\" element!";
constexpr const char kManySeverities[] =
    "The XML file, %1, contains multiple \"severity\" elements for a single \"msg\" element!";
constexpr const char kNoCode[] =
    "The XML file, %1, does not contain a \"code\" attribute for an \"severity\" node";
constexpr const char kNoText[] =
    "The XML file, %1, does not contain a \"msg/content/text\" element!";
constexpr const char kNoLang[] =
    "The XML file, %1, does not contain a \"lang\" attribute for a \"text\" node";
constexpr const char kNullText[] = "The XML file, %1, contains a null \"text\" element";
constexpr const char kNoMessages[] = "The XML file, %1, has no messages.";
// "%2" is the parser's message: load pushes it after the file name, which ParseError's constructor
// already put in as "%1".
constexpr const char kXmlError[] = "An error occured during parsing %1\nMessage: %2";
constexpr const char kOtherError[] = "An error occured during parsing %1";
constexpr const char kMissingLanguage[] = "There is no message table for language \"%1\".";
constexpr const char kLookupError[] = "Exception occured obtaining message # %1 (language = %2).";
constexpr const char kInvalidPath[] = "Error: Invalid message table path.";

constexpr int kDefectSeverity = 4;
constexpr int kMissingIdSeverity = 100;

// Made with new and never deleted, so no destructor runs at exit. Because it is recursive, a
// nested Instance call on the same thread does not deadlock.
std::recursive_mutex& instanceMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

// Stays empty when the constructor throws, because reset is never reached; the next Instance call
// then tries again.
std::unique_ptr<MsgTable>& instanceSlot() {
    static std::unique_ptr<MsgTable> table;
    return table;
}

// Languages for which a missing message id was already reported.
struct MissingReports {
    std::mutex mutex;
    std::set<uString> languages;
};
// Made with new and never deleted, like instanceMutex. The set grows by at most one language per
// table.
MissingReports& missingReports() {
    static MissingReports* r = new MissingReports;
    return *r;
}

void report(ktLog::Event& event) { ktLog::Instance()->Write(event); }

// Validity errors do not count: the file loads whatever element rules it declares. A fatal
// error ends the parse; its text is kept.
class FatalErrorsOnly : public xercesc::ErrorHandler {
public:
    // Thrown from fatalError to leave parse() at the first fatal error; load catches it.
    struct Fatal {};
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override {
        message = uString(e.getMessage());
        throw Fatal();
    }
    void resetErrors() override {}
    uString message;
};

// Tells a file that exists but is malformed apart from one the parser could not open.
bool canOpen(const uString& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// Base-10 strtol with no end check: "302" gives 302, "12abc" gives 12 and "x" gives 0.
int readNumber(const uString& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// DOM getAttribute gives an empty string for an absent attribute, so absent and empty look the
// same here.
uString attribute(const xercesc::DOMElement* el, const char16_t* name) {
    return uString(el->getAttribute(name));
}

// The value of the element's first child; empty when it has none or no value.
uString firstChildValue(const xercesc::DOMElement* el) {
    const xercesc::DOMNode* child = el->getFirstChild();
    if (!child || !child->getNodeValue()) return uString();
    return uString(child->getNodeValue());
}

}  // namespace

// Substitutes into a copy, so the stored entry keeps its placeholders for the next call.
uString MsgTable::Entry::Format(const std::vector<uString>& args) const {
    uString out = text;
    out.substituteArgs(args);
    return out;
}

// For example, "ja_JP.UTF-8" and "japanese" give "ja", while "C", "jax" and null give "en".
uString MsgTable::LanguageOfLocale(const char* name) {
    if (!name) return "en";
    if (std::strncmp(name, "japanese", 8) == 0 || std::strncmp(name, "ja_", 3) == 0 ||
        std::strcmp(name, "ja") == 0)
        return "ja";
    return "en";
}

// The empty-path check throws a plain const char* before anything is read. setlocale with "" also
// sets the process locale from the environment.
MsgTable::MsgTable(const uString& path) : defaultLanguage("en") {
    if (path.isEmpty()) throw kInvalidPath;
    defaultLanguage = LanguageOfLocale(std::setlocale(LC_ALL, ""));
    load(path);
}

// One event carries the file name as "%1" for every defect; defect only swaps its text and writes
// it again.
void MsgTable::load(const uString& path) {
    ParseError event(path);
    auto defect = [&event](const char* text) {
        event.text = text;
        report(event);
    };
    try {
        Xml::XercesScope xerces;
        bool stored = false;
        {
            xercesc::XercesDOMParser parser;
            FatalErrorsOnly errors;
            Xml::ownFileParser(parser);
            // Validates only when the file declares a grammar, and FatalErrorsOnly ignores
            // validity errors anyway.
            parser.setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
            parser.setCreateEntityReferenceNodes(false);
            parser.setErrorHandler(&errors);
            try {
                parser.parse(path.c_str());
            } catch (const FatalErrorsOnly::Fatal&) {
                // A file that cannot be opened is reported with the parser's own text.
                if (canOpen(path)) throw kOtherError;
                event.args.push_back(errors.message);
                defect(kXmlError);
                // Returns before the kNoMessages check, so a parse failure logs just one event.
                return;
            }
            const xercesc::DOMDocument* doc = parser.getDocument();
            const xercesc::DOMElement* root = doc ? doc->getDocumentElement() : nullptr;
            // A missing document or root is thrown as a string and reported by the catch-all as
            // kOtherError.
            if (!root) throw kOtherError;

            // Matches "msg" elements at any depth, in document order.
            const xercesc::DOMNodeList* msgs = root->getElementsByTagName(u"msg");
            for (XMLSize_t i = 0; i < msgs->getLength(); ++i) {
                auto* msg = static_cast<const xercesc::DOMElement*>(msgs->item(i));
                const uString idText = attribute(msg, u"id");
                if (idText.isEmpty()) {
                    defect(kNoId);
                    continue;
                }
                // Every id that does not read as a number becomes 0, so such messages overwrite
                // one another.
                const int id = readNumber(idText);
                const xercesc::DOMNodeList* sevs = msg->getElementsByTagName(u"severity");
                if (sevs->getLength() == 0) {
                    defect(kNoSeverity);
                    continue;
                }
                // Only reported: the first severity element is used and the message still loads.
                if (sevs->getLength() > 1) defect(kManySeverities);
                const uString code =
                    attribute(static_cast<const xercesc::DOMElement*>(sevs->item(0)), u"code");
                if (code.isEmpty()) {
                    defect(kNoCode);
                    continue;
                }
                const int severity = readNumber(code);
                const xercesc::DOMNodeList* texts = msg->getElementsByTagName(u"text");
                if (texts->getLength() == 0) {
                    defect(kNoText);
                    continue;
                }
                for (XMLSize_t t = 0; t < texts->getLength(); ++t) {
                    auto* textEl = static_cast<const xercesc::DOMElement*>(texts->item(t));
                    uString lang = attribute(textEl, u"lang");
                    if (lang.isEmpty()) {
                        defect(kNoLang);
                        // The text is still stored, under the default language.
                        lang = defaultLanguage;
                    }
                    const uString content = firstChildValue(textEl);
                    if (content.isEmpty()) {
                        // Skips only this language; the message's other texts still load.
                        defect(kNullText);
                        continue;
                    }
                    Entry entry;
                    entry.severity = severity;
                    entry.text = content;
                    // getFirstChild is non-null here, because an empty content has already been
                    // skipped.
                    entry.markup = textEl->getFirstChild()->getNodeType() ==
                                   xercesc::DOMNode::CDATA_SECTION_NODE;
                    // A later msg with the same id and language replaces the earlier entry.
                    messages[id][lang] = entry;
                    stored = true;
                }
            }
        }
        // Reached only when parsing succeeded but no text at all was stored.
        if (!stored) defect(kNoMessages);
    } catch (const xercesc::XMLException& e) {
        event.args.push_back(uString(e.getMessage()));
        defect(kXmlError);
    } catch (...) {
        defect(kOtherError);
    }
}

MsgTable& MsgTable::Instance(const uString& path) {
    std::lock_guard<std::recursive_mutex> g(instanceMutex());
    // Once a table exists, later paths are ignored.
    if (!instanceSlot()) instanceSlot().reset(new MsgTable(path));
    return *instanceSlot();
}

void MsgTable::ResetInstanceForTests() {
    std::lock_guard<std::recursive_mutex> g(instanceMutex());
    instanceSlot().reset();
    std::lock_guard<std::mutex> r(missingReports().mutex);
    missingReports().languages.clear();
}

// out is not cleared first. Same-language entries are overwritten, and a caller's earlier contents
// make the result true even for an unknown id.
bool MsgTable::FindMessage(int id, LangMap& out) const {
    try {
        auto it = messages.find(id);
        if (it == messages.end()) {
            bool first;
            {
                std::lock_guard<std::mutex> g(missingReports().mutex);
                // The key is the default language, not the id, so only the first unknown id is
                // ever logged for a table.
                first = missingReports().languages.insert(defaultLanguage).second;
            }
            if (first) {
                InternalError event(kMissingIdSeverity, kMissingLanguage);
                event.args.push_back(defaultLanguage);
                report(event);
            }
            return !out.empty();
        }
        for (const auto& lt : it->second) out[lt.first] = lt.second;
    } catch (...) {
        // A failure while copying leaves out partly filled; the result still reflects whatever it
        // holds.
        try {
            InternalError event(kDefectSeverity, kLookupError);
            event.args.push_back(uString::fromInt(id, false));
            event.args.push_back(defaultLanguage);
            report(event);
        } catch (...) {
        }
    }
    return !out.empty();
}

uString MsgTable::GetMessage(int id, const std::vector<uString>& args,
                             const uString& language) const {
    const uString lang = language.isEmpty() ? defaultLanguage : language;
    LangMap entries;
    if (!FindMessage(id, entries)) return uString();
    auto it = entries.find(lang);
    // For example, with "fr" requested and "en" as the default, "fr" is tried first, then "en",
    // and then "" is returned.
    if (it == entries.end() && lang != defaultLanguage) it = entries.find(defaultLanguage);
    if (it == entries.end()) return uString();
    return it->second.Format(args);
}
