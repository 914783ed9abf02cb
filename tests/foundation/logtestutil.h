// Shared helpers of the event log tests: a fixture with a fresh root, a small message table and
// no process log yet, and readers that take a log file apart by its own size fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace logtest {

// Message 7 in two languages, 8 and 302 in English only.
inline const char* kTestMessages =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<messages>\n"
    " <msg id=\"7\"><severity code=\"2\"/><content>"
    "<text lang=\"ja\">JA %1 and %2</text><text lang=\"en\">EN %1 and %2</text>"
    "</content></msg>\n"
    " <msg id=\"8\"><severity code=\"1\"/><content><text lang=\"en\">Eight %1</text></content>"
    "</msg>\n"
    " <msg id=\"302\"><severity code=\"4\"/><content><text lang=\"en\">Old log %1 not migrated"
    "</text></content></msg>\n"
    "</messages>\n";

class LogTest : public testsupport::TempRootTest {
protected:
    void SetUp() override {
        ktLog::ResetInstanceForTests();
        MsgTable::ResetInstanceForTests();
        ASSERT_TRUE(testsupport::writeFile(OsUtil::getMessageFilePath().str(), kTestMessages));
        logPath = root_.under("/var/spool/daltrix/ktagent/log/test.log");
        OsUtil::createDirectory(root_.under("/var/spool/daltrix/ktagent/log/"));
    }
    void TearDown() override {
        ktLog::ResetInstanceForTests();
        MsgTable::ResetInstanceForTests();
    }
    // The process log on logPath (and the message table of the root).
    smartPtr<ktLog, 0> processLog() {
        return ktLog::GetInstance("ktalog", "1.0", "KTA", OsUtil::getMessageFilePath(), logPath);
    }

    Xml::XercesScope xerces_;
    std::string logPath;
};

inline long hexValue(const std::string& s) { return std::strtol(s.c_str(), nullptr, 16); }

// The records of a log file, split by their own size fields; fails the test when a size field
// does not match the record it heads.
struct LogParts {
    std::string header;
    std::string created;
    std::vector<std::string> entries;
};

inline LogParts splitLog(const std::string& text) {
    LogParts parts;
    size_t pos = text.find("<created>");
    EXPECT_NE(pos, std::string::npos);
    if (pos == std::string::npos) return parts;
    parts.header = text.substr(0, pos);
    auto record = [&](size_t at) -> std::string {
        size_t sz = text.find("<size value=\"", at);
        if (sz == std::string::npos) return std::string();
        long size = hexValue(text.substr(sz + 13, 8));
        return text.substr(at, static_cast<size_t>(size));
    };
    parts.created = record(pos);
    EXPECT_EQ(parts.created.substr(parts.created.size() - 10), "</created>");
    pos += parts.created.size();
    while (pos < text.size()) {
        std::string e = record(pos);
        EXPECT_GE(e.size(), 8u);
        if (e.size() < 8) break;
        EXPECT_EQ(e.substr(0, 11), "<entry id=\"");
        EXPECT_EQ(e.substr(e.size() - 8), "</entry>") << "size field does not fit the record";
        parts.entries.push_back(e);
        pos += e.size();
    }
    return parts;
}

// Whether a complete document is well-formed XML.
inline bool wellFormed(const std::string& doc) {
    xercesc::XercesDOMParser parser;
    Xml::ownFileParser(parser);
    xercesc::MemBufInputSource src(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(), "doc");
    parser.parse(src);
    return parser.getErrorCount() == 0 && parser.getDocument()->getDocumentElement();
}

// The text between <name> and </name> (or of <name/>) in a record; the first occurrence.
inline std::string element(const std::string& rec, const std::string& name) {
    size_t open = rec.find("<" + name);
    while (open != std::string::npos &&
           std::string(" />").find(rec[open + 1 + name.size()]) == std::string::npos)
        open = rec.find("<" + name, open + 1);
    if (open == std::string::npos) return "<missing>";
    size_t gt = rec.find('>', open);
    if (rec[gt - 1] == '/') return "";
    size_t close = rec.find("</" + name + ">", gt);
    return rec.substr(gt + 1, close - gt - 1);
}

}  // namespace logtest
