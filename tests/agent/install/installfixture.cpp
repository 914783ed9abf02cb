/*
 * Helpers shared by the install engine tests. AgentData resets the log and message-table
 * singletons, copies the message file and the English event stylesheet from the source tree into
 * the test's root, and then empties the log. entries() exports the whole log to a temporary XML
 * file and parses each entry element back into a LogEntry. writeEntry appends task events to that
 * same log, so a test writes entries, runs the code under test and then reads everything back in
 * order.
 */
#include "tests/agent/install/installfixture.h"

#include <xercesc/dom/DOM.hpp>

#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace installtest {

namespace {

std::vector<uString> toArgs(const std::vector<std::string>& args) {
    return std::vector<uString>(args.begin(), args.end());
}

// Searches descendants at any depth and takes the first match in document order; returns an empty
// string when there is none, so an optional child simply reads as "".
std::string childText(xercesc::DOMElement* parent, const char16_t* name) {
    xercesc::DOMNodeList* list = parent->getElementsByTagName(name);
    if (list->getLength() == 0) return "";
    return uString(list->item(0)->getTextContent()).str();
}

}  // namespace

// For example, "a<b\r\r\nc" becomes "a&#x3C;b<br/>c": every carriage return just before a line
// feed is dropped, and the line feed becomes the break element.
std::string logged(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&#x3C;";
        else if (c == '>')
            out += "&#x3E;";
        else if (c == '\n') {
            while (!out.empty() && out.back() == '\r') out.pop_back();
            out += "<br/>";
        } else
            out += c;
    }
    return out;
}

std::string messageText(int msgId, const std::vector<std::string>& args) {
    return ktLog::GetMessageText(msgId, toArgs(args), uString("en")).str();
}

// The singletons are reset before the files are written, so their next Instance() call reads this
// test's message file. Clear() then makes the log start empty, so entries() holds only what this
// test writes.
AgentData::AgentData() {
    ktLog::ResetInstanceForTests();
    MsgTable::ResetInstanceForTests();
    const std::string src = testsupport::sourceDir() + "/data/";
    testsupport::writeFile(OsUtil::getMessageFilePath().str(),
                           testsupport::readFile(src + "ktagent.msg"));
    testsupport::writeFile(eventStylesheet(), testsupport::readFile(src + "sm/xsl.en/jyevent.xsl"));
    ktLog::Instance()->Clear();
}

// The reset is repeated here so the next test cannot reuse a log or message table bound to this
// test's root.
AgentData::~AgentData() {
    ktLog::ResetInstanceForTests();
    MsgTable::ResetInstanceForTests();
}

std::string AgentData::eventStylesheet() const {
    return OsUtil::getEtcDir().str() + "sm/xsl.en/jyevent.xsl";
}

// The whole log is exported and parsed on every call, so the result is a fresh snapshot; an export
// that does not parse yields an empty vector.
std::vector<LogEntry> AgentData::entries() const {
    testsupport::TempDir dir("logexport");
    const std::string file = dir.sub("log.xml");
    ktLog::Instance()->WriteAllEntries(file);
    testsupport::XmlDoc doc(testsupport::readFile(file));
    std::vector<LogEntry> out;
    if (!doc.doc()) return out;
    xercesc::DOMNodeList* list = doc.doc()->getElementsByTagName(u"entry");
    for (XMLSize_t i = 0; i < list->getLength(); ++i) {
        auto* e = static_cast<xercesc::DOMElement*>(list->item(i));
        LogEntry entry;
        entry.taskId = childText(e, u"taskid");
        entry.userId = childText(e, u"userId");
        entry.msgId = std::stoi(childText(e, u"msgid"));
        entry.text = childText(e, u"xlate");
        entry.data = childText(e, u"data");
        entry.taskData = childText(e, u"taskData");
        xercesc::DOMNodeList* code = e->getElementsByTagName(u"code");
        // The result stays -1 unless the entry has a code element, which lets tests tell an absent
        // result from a written one.
        if (code->getLength() > 0)
            entry.result = std::stoi(
                uString(static_cast<xercesc::DOMElement*>(code->item(0))->getAttribute(u"result"))
                    .str());
        out.push_back(entry);
    }
    return out;
}

std::vector<LogEntry> AgentData::entries(int msgId) const {
    std::vector<LogEntry> out;
    // Filters the full snapshot and keeps the log's order.
    for (const LogEntry& e : entries())
        if (e.msgId == msgId) out.push_back(e);
    return out;
}

void writeEntry(int msgId, const std::string& taskId, const std::vector<std::string>& args,
                int result) {
    // The event carries an empty user, and its arguments are converted one by one in the given
    // order.
    KTALog::TaskEvent event(msgId, taskId, uString());
    event.args = toArgs(args);
    event.resultCode = result;
    ktLog::Instance()->Write(event);
}

}  // namespace installtest
