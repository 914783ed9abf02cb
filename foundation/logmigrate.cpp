/*
 * Imports an old-format event log into the current log. migrateOldLog reads the old log's path and
 * a done marker from the ini file. It transforms the old file with an XSLT stylesheet into a
 * temporary file and hands that file to convertOldLog. convertOldLog parses the file as outside
 * XML, checks each entry element with readEntry, and writes every entry the log does not already
 * hold; the first defective entry stops the import and is reported through the log itself. The
 * done marker is written only after a whole import, so an interrupted import is retried and skips
 * the entries already written.
 */
#include "foundation/logmigrate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/profile.h"
#include "foundation/xmlplatform.h"
#include "foundation/xmlwriter.h"
#include "foundation/xslt.h"

namespace {

// reportError pushes the path first and the message second, to match %1 and %2.
constexpr const char kXmlErrorTemplate[] =
    "An XML error occured during parsing of %1.  Message: %2";
constexpr const char kDefectTemplate[] = "An error was detected while converting %1.  Message: %2";
constexpr const char kOtherTemplate[] = "An unexpected error occured while converting %1.";

constexpr const char kNoIdAttr[] = "No \"id\" attribute for an \"entry\" node.";
constexpr const char kNoTimestampAttr[] = "No \"timestamp\" attribute for an \"entry\" node.";
constexpr const char kBadTaskId[] = "Invalid \"entry/taskid\" element for entry id ";
constexpr const char kBadMsgId[] = "Invalid \"entry/msgid\" element for entry id ";
constexpr const char kBadSeverity[] = "Invalid \"entry/severity\" element for entry id ";
constexpr const char kBadData[] = "Invalid \"entry/data\" element for entry id ";
constexpr const char kNoXlate[] = "Invalid \"xlates/xlate\"  count for entry id ";
constexpr const char kBadXlates[] = "Invalid \"entry/xlates\" element for entry id ";
constexpr const char kNoLang[] = "No \"lang\" attribute for an \"xlates/xlate\" node of entry id ";
constexpr const char kBadTagText[] =
    "Invalid \"custom_tags/custom_tag_text\" element count for entry id ";
constexpr const char kBadCustomTags[] = "Invalid \"entry/custom_tags\" element count for entry id ";
constexpr const char kNoTagName[] = "No \"name\" attribute for a \"custom_tags\" node of entry id ";
constexpr const char kBadEntryId[] = "Invalid \"id\" attribute for entry id ";
constexpr const char kBadTimestamp[] = "Invalid \"timestamp\" attribute for entry id ";
constexpr const char kBadMarkup[] = "Ill-formed texts or custom elements for entry id ";
constexpr const char kNoDocumentElement[] = "no document element";

// Thrown by readEntry with the message for the entry at fault, and caught in convertOldLog.
struct Defect {
    uString message;
};

const xercesc::DOMElement* asElement(const xercesc::DOMNode* n) {
    // An unchecked cast; every node passed here comes from getElementsByTagName, which yields only
    // elements.
    return static_cast<const xercesc::DOMElement*>(n);
}

// The node value of the element's first child (text, CDATA or comment); else empty.
uString textOf(const xercesc::DOMElement* el) {
    // Only the first child is read. Content split by a comment, as in "a<!--c-->b", gives "a", and
    // an element as first child gives empty even when text follows it.
    const xercesc::DOMNode* child = el->getFirstChild();
    if (!child || child->getNodeType() == xercesc::DOMNode::ELEMENT_NODE || !child->getNodeValue())
        return uString();
    return uString(child->getNodeValue());
}

int readNumber(const uString& text, int empty) {
    if (text.isEmpty()) return empty;
    // strtol is used without an end check, so text starting with no digit reads as 0 and "12abc"
    // reads as 12.
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// The direct or deeper child elements of `el` named `name`, in document order.
const xercesc::DOMNodeList* below(const xercesc::DOMElement* el, const char16_t* name) {
    // Descendants at any depth are returned, so the counts in readEntry also see nested elements;
    // e.g. a msgid inside a custom tag makes the entry's msgid count two.
    return el->getElementsByTagName(name);
}

// Whether `text` is well-formed XML content, so that it cannot damage the log.
bool isWellFormedContent(const uString& text) {
    if (text.isEmpty()) return true;
    // Wrapping the text in one element makes bare text and several sibling elements legal, so only
    // the content's own form decides: "a<b>c</b>" passes and "a<b" fails.
    const std::string doc = "<x>" + text.str() + "</x>";
    Xml::OutsideReading reading;
    reading.systemId = "fragment";
    return static_cast<bool>(Xml::readOutsideXml(doc, Xml::OutsideSource::kPeer, reading));
}

// Fills `event` from one entry element; throws Defect.
void readEntry(const xercesc::DOMElement* entry, const uString& idPrefix, ConversionEvent& event) {
    // getAttribute gives an empty string for a missing attribute, so an absent id and an empty one
    // are refused alike.
    const uString id(entry->getAttribute(u"id"));
    if (id.isEmpty()) throw Defect{kNoIdAttr};
    const uString timestamp(entry->getAttribute(u"timestamp"));
    if (timestamp.isEmpty()) throw Defect{kNoTimestampAttr};
    // The log can only index ids of its own width and timestamps of its own picture.
    bool idSound = id.length() == idPrefix.length() + LogConst::kIdDigits &&
                   id.str().compare(0, idPrefix.length(), idPrefix.str()) == 0;
    for (size_t i = idPrefix.length(); idSound && i < id.length(); ++i)
        idSound = id[i] >= '0' && id[i] <= '9';
    if (!idSound) throw Defect{uString(kBadEntryId) + id};
    if (!ktLog::MatchPicture(LogConst::kTimestampPicture, timestamp, 0) ||
        timestamp.length() != static_cast<size_t>(LogConst::kTimestampLength))
        throw Defect{uString(kBadTimestamp) + id};
    // These are set before the element checks; on a later Defect the whole event is discarded.
    event.entryId = id;
    event.timestamp = timestamp;

    const xercesc::DOMNodeList* taskIds = below(entry, u"taskid");
    // taskid and data may be absent, while msgid and severity must occur exactly once; an empty
    // msgid or severity text reads as -1.
    if (taskIds->getLength() > 1) throw Defect{uString(kBadTaskId) + id};
    if (taskIds->getLength() == 1) event.taskId = textOf(asElement(taskIds->item(0)));

    const xercesc::DOMNodeList* msgIds = below(entry, u"msgid");
    if (msgIds->getLength() != 1) throw Defect{uString(kBadMsgId) + id};
    event.msgId = readNumber(textOf(asElement(msgIds->item(0))), -1);

    const xercesc::DOMNodeList* severities = below(entry, u"severity");
    if (severities->getLength() != 1) throw Defect{uString(kBadSeverity) + id};
    event.severity = readNumber(textOf(asElement(severities->item(0))), -1);

    const xercesc::DOMNodeList* datas = below(entry, u"data");
    if (datas->getLength() > 1) throw Defect{uString(kBadData) + id};
    if (datas->getLength() == 1) event.data = textOf(asElement(datas->item(0)));

    const xercesc::DOMNodeList* xlatesList = below(entry, u"xlates");
    if (xlatesList->getLength() != 1) throw Defect{uString(kBadXlates) + id};
    // xlate elements are looked for only inside the one xlates element, at any depth, and there
    // must be at least one.
    const xercesc::DOMNodeList* xlates = below(asElement(xlatesList->item(0)), u"xlate");
    if (xlates->getLength() == 0) throw Defect{uString(kNoXlate) + id};
    uString text;
    for (XMLSize_t i = 0; i < xlates->getLength(); ++i) {
        const xercesc::DOMElement* xlate = asElement(xlates->item(i));
        const uString lang(xlate->getAttribute(u"lang"));
        if (lang.isEmpty()) throw Defect{uString(kNoLang) + id};
        // lang is escaped, but the xlate text is inserted as textOf returns it, with its
        // references already resolved. The well-formedness check below refuses text that would
        // break the log.
        text += uString("<xlate lang=\"") + logEscapeText(lang) + uString("\">") + textOf(xlate) +
                uString("</xlate>");
    }

    const xercesc::DOMNodeList* tagLists = below(entry, u"custom_tags");
    if (tagLists->getLength() > 1) throw Defect{uString(kBadCustomTags) + id};
    uString custom;
    if (tagLists->getLength() == 1) {
        const xercesc::DOMNodeList* tags = below(asElement(tagLists->item(0)), u"custom_tag");
        for (XMLSize_t i = 0; i < tags->getLength(); ++i) {
            const xercesc::DOMElement* tag = asElement(tags->item(i));
            const uString name(tag->getAttribute(u"name"));
            if (name.isEmpty()) throw Defect{uString(kNoTagName) + id};
            // Each tag is rebuilt as an element named by its name attribute. Each
            // custom_tag_attribute becomes an attribute whose value is its text, unescaped; only
            // the later well-formedness test checks the result.
            custom += uString("<") + name;
            const xercesc::DOMNodeList* attrs = below(tag, u"custom_tag_attribute");
            for (XMLSize_t a = 0; a < attrs->getLength(); ++a) {
                const xercesc::DOMElement* attr = asElement(attrs->item(a));
                const uString attrName(attr->getAttribute(u"name"));
                // A nameless attribute reports the same message as a nameless tag.
                if (attrName.isEmpty()) throw Defect{uString(kNoTagName) + id};
                custom += uString(" ") + attrName + uString("=\"") + textOf(attr) + uString("\"");
            }
            custom += uString(">");
            const xercesc::DOMNodeList* texts = below(tag, u"custom_tag_text");
            if (texts->getLength() > 1) throw Defect{uString(kBadTagText) + id};
            if (texts->getLength() == 1) custom += textOf(asElement(texts->item(0)));
            custom += uString("</") + name + uString(">");
        }
    }
    // Texts and custom elements go into the log as they are; refuse any that would make the
    // log ill-formed.
    if (!isWellFormedContent(text) || !isWellFormedContent(custom))
        throw Defect{uString(kBadMarkup) + id};
    // Assigned only after both checks, so text and customXml never hold refused markup.
    event.text = text;
    event.customXml = custom;
}

// The parser's own text of what ended a reading, as the log has always recorded it.
uString reportedText(const Xml::OutsideDocument& doc) {
    // Rethrowing is the only way to read the stored exception_ptr, so the caller must pass a
    // document whose failure() is set. Exceptions of any other kind give an empty text.
    try {
        std::rethrow_exception(doc.failure());
    } catch (const xercesc::SAXException& e) {
        return uString(e.getMessage());
    } catch (const xercesc::XMLException& e) {
        return uString(e.getMessage());
    } catch (...) {
    }
    return uString();
}

void reportError(ktLog* log, const char* templ, const uString& path, const uString* message) {
    ConversionEvent error;
    error.text = templ;
    error.args.push_back(path);
    if (message) error.args.push_back(*message);
    log->Write(error);
}

}  // namespace

void ConversionEvent::WriteElements(Xml::Writer& writer) const {
    // customXml is appended as raw markup; readEntry stores it only after the well-formedness
    // check.
    if (!customXml.isEmpty()) writer.append(customXml);
}

bool convertOldLog(const uString& path, ktLog* log) {
    if (!log) return false;
    try {
        // The Xerces scope is declared before the document, so the document and its DOM nodes are
        // destroyed first, when the try block ends.
        Xml::XercesScope xerces;
        // An old log at a path an administrator names may come from anywhere: outside XML.
        const Xml::OutsideDocument doc =
            Xml::readOutsideXmlFile(path.str(), Xml::OutsideSource::kPeer);
        const xercesc::DOMElement* root = doc.root();
        // A document that could not be read has nothing to import; that is a failure.
        if (!root) {
            // A failure the reader has not yet reported is rethrown, so it reaches the
            // XMLException handler or the catch-all below instead of this report.
            if (doc.failure() && !doc.failureReported()) std::rethrow_exception(doc.failure());
            const uString text = doc.failure() ? reportedText(doc) : uString();
            // A failure without a parser message, or no failure at all, is reported as having no
            // document element.
            const uString message = text.isEmpty() ? uString(kNoDocumentElement) : text;
            reportError(log, kXmlErrorTemplate, path, &message);
            return false;
        }
        const uString prefix = log->GetIdPrefix();
        // Every entry element at any depth under the root is imported, in document order.
        const xercesc::DOMNodeList* entries = root->getElementsByTagName(u"entry");
        for (XMLSize_t i = 0; i < entries->getLength(); ++i) {
            ConversionEvent event;
            // A Defect here ends the whole import. Entries written before it stay in the log, and
            // the later ones wait for the next attempt.
            readEntry(asElement(entries->item(i)), prefix, event);
            // Imported by an earlier, interrupted import.
            if (log->FindEntry(event.entryId) >= 0) continue;
            log->Write(event);
        }
        // True only when every entry was either written or already present.
        return true;
    } catch (const Defect& d) {
        reportError(log, kDefectTemplate, path, &d.message);
    } catch (const xercesc::XMLException& e) {
        const uString message(e.getMessage());
        reportError(log, kXmlErrorTemplate, path, &message);
    } catch (...) {
        // The report is itself guarded, so this handler returns false rather than letting a second
        // exception escape.
        try {
            reportError(log, kOtherTemplate, path, nullptr);
        } catch (...) {
        }
    }
    return false;
}

bool migrateOldLog() {
    using namespace MigrateConst;
    const std::string ini = OsUtil::getIniFilePath().str();
    char oldLog[kIniValueSize] = {0};
    // The default is empty, so a missing key and an empty value both leave nothing to migrate and
    // count as success.
    GetPrivateProfileString(kIniSection, kIniKey, "", oldLog, kIniValueSize, ini.c_str());
    if (oldLog[0] == '\0') return true;
    char done[kIniValueSize] = {0};
    GetPrivateProfileString(kIniSection, kIniDoneKey, "", done, kIniValueSize, ini.c_str());
    // The done key holds the path of the last complete import. Only the same path counts as done,
    // so naming another old log starts a new import.
    if (std::strcmp(done, oldLog) == 0) return true;

    smartPtr<ktLog, 0> log = ktLog::Instance();
    bool migrated = false;
    {
        // The block bounds the lifetime of the temporary file and the stream, ending both before
        // any failure event is written.
        OsUtil::TempFile temp(nullptr);
        std::ofstream out;
        // With no temporary path the stream stays closed, and the import is treated as failed.
        if (!temp.path.isEmpty()) out.open(temp.path.c_str(), std::ios::out | std::ios::trunc);
        // A missing old log is reported by its 302 entry alone, not by the transform's error too.
        struct stat st;
        // The old log must exist as a regular file before any transform is tried.
        if (out.is_open() && ::stat(oldLog, &st) == 0 && S_ISREG(st.st_mode)) {
            XSLTTransform transform;
            transform.setStylesheet(OsUtil::getInstallDir() + uString(kStylesheet));
            const bool transformed = transform.applyTransform(std::string(oldLog), &out);
            // Closing flushes the transformed XML before convertOldLog reads it back from the
            // temporary path.
            out.close();
            // Only a whole import is recorded: after a failure the next start tries again (entries
            // imported before are not repeated).
            if (transformed) migrated = convertOldLog(temp.path, log.get());
            if (migrated) WritePrivateProfileString(kIniSection, kIniDoneKey, oldLog, ini.c_str());
        }
    }
    if (!migrated) {
        // A failure at any step, including a failed transform or a missing file, is recorded as
        // this one event with the old path as its argument.
        KTALog::Event failed(kFailedMessageId);
        failed.args.push_back(uString(oldLog));
        log->Write(failed);
    }
    return migrated;
}
