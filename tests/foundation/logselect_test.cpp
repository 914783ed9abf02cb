// The documents of one task's or one entry's log entries: every stylesheet that reads a task's
// entries or one entry renders them exactly as it renders the whole log, over a table of task
// ids and entry ids, with entries the agent writes and hand-made records in every form an
// element's text may take.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/ktlog.h"
#include "foundation/xslt.h"
#include "tests/foundation/logtestutil.h"

namespace {

using logtest::LogTest;

// Each test round writes the whole log and a selection to separate files, renders both through one
// stylesheet with one parameter set, and expects identical output; xalan_ keeps the XSLT engine
// alive for the fixture's life.
class LogSelectTest : public LogTest {
protected:
    // Stylesheet names such as "sm/xsl/smlog.xsl" are taken relative to the data directory of the
    // source tree.
    std::string xsl(const std::string& name) { return testsupport::sourceDir() + "/data/" + name; }

    std::string render(const std::string& stylesheet, const std::string& doc,
                       const XSLTParameters& params) {
        // A fresh transform per call, so parameters from one render never carry into the next.
        XSLTTransform transform;
        transform.setStylesheet(uString(stylesheet));
        transform.setParameters(params);
        std::ostringstream out;
        // A failed transform is reported with its stylesheet, and its partial output is still
        // returned, so the comparison that follows fails as well.
        EXPECT_TRUE(transform.applyTransform(doc, &out)) << stylesheet;
        return out.str();
    }
    // docs_ is incremented before use, so the names run doc1.xml, doc2.xml, and a selection never
    // overwrites the whole-log document of the same round.
    std::string next() { return root_.under("/doc" + std::to_string(++docs_) + ".xml"); }
    static int entries(const std::string& path) {
        const std::string text = testsupport::readFile(path);
        int n = 0;
        // Counts start tags by the "<entry " prefix; ++p moves the search past each hit so it is
        // not counted twice.
        for (size_t p = 0; (p = text.find("<entry ", p)) != std::string::npos; ++p) ++n;
        return n;
    }

    // Entries as the agent writes them, and records in forms it never writes.
    void fill(ktLog& log) {
        // Names that differ only by case, trailing whitespace, a newline, a prefix or escaping, so
        // a loose match would pull in a neighbour's entries.
        const char* tasks[] = {"T",  "T&U", "<a>", "q\"uote'", "\xc3\xbcn\xc3\xaf",
                               "T ", "t",   "TT",  "&amp;",    "T\n"};
        // Round 1 writes no end event, so those tasks stay started and unfinished; rounds 0 and 2
        // end with result codes 0 and 2.
        for (int round = 0; round < 3; ++round) {
            for (const char* task : tasks) {
                KTALog::TaskEvent start(20, task, "data");
                log.Write(start);
                KTALog::TaskEvent step(8, task, uString());
                step.args.push_back("step");
                step.data = "<taskid>T</taskid>";  // text, not an element
                log.Write(step);
                if (round != 1) {
                    KTALog::TaskEvent end(24, task, uString());
                    end.resultCode = round;
                    log.Write(end);
                }
            }
            log.Write(KTALog::Event(7));  // the type name as its task
        }
        // Hand-made records spelling the task element through character references, CDATA,
        // attributes, an empty tag, a child element, a second copy, a near-miss name, or leaving
        // it out.
        const char* bodies[] = {
            "<taskid a=\"1\">T</taskid><msgid>8</msgid>",
            "<taskid>&#84;</taskid><msgid>8</msgid>",
            "<taskid>&#x54;&#x26;U</taskid><msgid>24</msgid>",
            "<taskid><![CDATA[T]]></taskid><msgid>20</msgid>",
            "<taskid/><msgid>8</msgid>",
            "<taskid>T<b/></taskid><msgid>8</msgid>",
            "<taskid>U</taskid><taskid>T</taskid><msgid>8</msgid>",
            "<data><![CDATA[<taskid>T</taskid>]]></data><taskid>U</taskid><msgid>8</msgid>",
            "<taskid>T\r\n</taskid><msgid>8</msgid>",
            "<taskid >T</taskid ><msgid>24</msgid>",
            "<taskids>T</taskids><msgid>8</msgid>",
            "<taskid>&quot;&apos;&lt;a&gt;</taskid><msgid>8</msgid>",
            "<msgid>8</msgid>",
        };
        int n = 0;
        for (const char* body : bodies) {
            char id[16];
            // "%010d" pads 100+n to ten digits, so the first body gets "KTA0000000100".
            std::snprintf(id, sizeof id, "KTA%010d", 100 + n++);
            log.AppendRecord("entry", body, true, id, uString());
        }
        // Ids that read differently as an attribute, and one id twice.
        log.AppendRecord("entry", "<taskid>T</taskid><msgid>8</msgid>", true, "KTA00000&#65;",
                         uString());
        // Read as an attribute, the tab normalizes to a space and "&#65;" to "A", so these ids
        // match the queries "KTA0000 00001" and "KTA00000A".
        log.AppendRecord("entry", "<taskid>T</taskid><msgid>8</msgid>", true, "KTA0000\t00001",
                         uString());
        // One id on two records with different tasks, "first" and "second".
        log.AppendRecord("entry", "<taskid>first</taskid><msgid>8</msgid>", true, "KTA0000000777",
                         uString());
        log.AppendRecord("entry", "<taskid>second</taskid><msgid>8</msgid>", true, "KTA0000000777",
                         uString());
        for (int i = 0; i < 3; ++i) log.Write(KTALog::TaskEvent(8, "T", uString()));
    }

    // Every task query through the three task stylesheets, whole log beside the selection.
    void compareTasks(ktLog& log) {
        // Every written task name, plus names only the hand-made records hold, names no entry
        // holds, a quoted form and the empty query.
        const char* queries[] = {
            "T",     "T&U", "<a>", "q\"uote'", "\xc3\xbcn\xc3\xaf", "T ",   "t",         "TT",
            "&amp;", "T\n", "U",   "'T'",      "kt_agent_task",     "none", "\"'<a>'\"", "",
            "first"};
        for (const char* q : queries) {
            SCOPED_TRACE(std::string("task [") + q + "]");
            const std::string all = next(), chosen = next();
            log.WriteAllEntries(all);
            // The same query goes to the writer through xslParamText and to the stylesheets
            // through xslParamLiteral.
            log.WriteTaskEntries(chosen, xslParamText(q));
            // A non-empty query must keep fewer than half the entries, so the selection really
            // narrows the log; the empty query is exempt.
            if (*q != '\0') {
                EXPECT_LT(entries(chosen), entries(all) / 2);
            }

            XSLTParameters page;
            page.add(XslParam::kTaskId, xslParamLiteral(q));
            page.add(u"showTaskIds", XslParam::kTrueLiteral);
            page.add(XslParam::kShowRefresh, xslParamLiteral("5"));
            page.add(u"from", u"'kta'");
            EXPECT_EQ(render(xsl("sm/xsl/smlog.xsl"), chosen, page),
                      render(xsl("sm/xsl/smlog.xsl"), all, page));

            XSLTParameters status;
            status.add(XslParam::kTaskId, xslParamLiteral(q));
            status.add(XslParam::kStartMsgId, XslParam::kTaskStartMsgIdLiteral);
            status.add(XslParam::kEndMsgId, XslParam::kTaskEndMsgIdLiteral);
            status.add(XslParam::kCallerTaskId, xslParamLiteral("caller"));
            status.add(XslParam::kLogHref, xslParamLiteral("https://h/log?x=1&y=2"));
            status.add(XslParam::kMsgNoEntries, xslParamLiteral("none"));
            const std::string statusOut = render(xsl("sm/xsl/taskstatus.xsl"), chosen, status);
            EXPECT_EQ(statusOut, render(xsl("sm/xsl/taskstatus.xsl"), all, status));

            // Starts from the status parameters, so the event stylesheet sees the task and message
            // ids as well.
            XSLTParameters event = status;
            event.add(XslParam::kEventId, XslParam::kInstallCompleteLiteral);
            event.add(XslParam::kTimeStamp, xslParamLiteral("2026-01-01T00:00:00"));
            event.add(XslParam::kEventDesc, xslParamLiteral("done"));
            event.add(XslParam::kMachine, xslParamLiteral("host"));
            EXPECT_EQ(render(xsl("sm/xsl.en/jyevent.xsl"), chosen, event),
                      render(xsl("sm/xsl.en/jyevent.xsl"), all, event));
            // For "T" a completed status must appear, so the equality above is not merely two
            // empty renders.
            if (std::string(q) == "T") {
                EXPECT_NE(statusOut.find("status=\"completed\""), std::string::npos) << statusOut;
            }
        }
    }

    void compareIds(ktLog& log, const std::vector<std::string>& written) {
        std::vector<std::string> queries = {"KTA00000A",
                                            "KTA0000 00001",
                                            "KTA0000000777",
                                            "KTA00000&#65;",
                                            "KTA9999999999",
                                            "'KTA0000000777'",
                                            ""};
        // The ids returned by Write follow the fixed queries, so entries the agent wrote are
        // looked up too.
        queries.insert(queries.end(), written.begin(), written.end());
        for (const std::string& q : queries) {
            SCOPED_TRACE("entry [" + q + "]");
            const std::string all = next(), chosen = next();
            log.WriteAllEntries(all);
            log.WriteEntriesWithId(chosen, xslParamText(q));
            if (!q.empty()) {
                EXPECT_LE(entries(chosen), 4);  // the two odd ids and the twice-used one
            }
            XSLTParameters params;
            params.add(XslParam::kEntryId, xslParamLiteral(q));
            params.add(u"showTaskIds", XslParam::kTrueLiteral);
            const std::string out = render(xsl("sm/xsl/ktlogentry.xsl"), chosen, params);
            EXPECT_EQ(out, render(xsl("sm/xsl/ktlogentry.xsl"), all, params));
            // These two match only through attribute normalization of the hand-made ids, so the
            // render must find an entry rather than report none.
            if (q == "KTA00000A" || q == "KTA0000 00001") {
                EXPECT_EQ(out.find("The log holds no entry"), std::string::npos) << out;
            }
        }
    }

    Xml::XalanScope xalan_;
    int docs_ = 0;
};

TEST_F(LogSelectTest, TaskAndEntryDocumentsRenderAsTheWholeLog) {
    processLog();
    std::vector<std::string> written;
    {
        ktLog log(logPath + "2", "", "ktalog", "1.0", "KTA");
        log.SetPageSize(10);  // the whole log's pager is kept too
        fill(log);
        // Write returns the new entry's id; both are kept for compareIds.
        written.push_back(log.Write(KTALog::TaskEvent(8, "last", uString())).str());
        written.push_back(log.Write(KTALog::TaskEvent(8, "last", uString())).str());
        // Entries appended since the log was opened.
        compareTasks(log);
        compareIds(log, written);
        // Entries after a selection was taken are keyed too.
        log.Write(KTALog::TaskEvent(24, "T", uString()));
        compareTasks(log);
    }
    // The same log opened again: entries as indexed from the file.
    ktLog reopened(logPath + "2", "", "ktalog", "1.0", "KTA");
    reopened.SetPageSize(10);
    compareTasks(reopened);
    compareIds(reopened, written);
}

TEST(LogTaskKey, FormsOfTheTaskElement) {
    // t is the key of the one-byte text "T"; none is the key of empty text, which the cases expect
    // when there is no taskid element.
    const std::uint64_t t = logTextKey("T", 1);
    const std::uint64_t none = logTextKey("", 0);
    // Plain text and numeric references key as their decoded text; duplicates, attributes, empty
    // tags, CDATA, a carriage return, unknown, zero or empty references and cut-off records all
    // key as kAnyTaskKey.
    struct Case {
        const char* record;
        std::uint64_t key;
    } cases[] = {
        {"<entry><taskid>T</taskid></entry>", t},
        {"<entry><taskid>&#84;</taskid></entry>", t},
        {"<entry><taskid>&#x54;</taskid></entry>", t},
        {"<entry><taskids>T</taskids></entry>", none},
        {"<entry></entry>", none},
        {"<entry><taskid>T</taskid><taskid>T</taskid></entry>", kAnyTaskKey},
        {"<entry><taskid x='1'>T</taskid></entry>", kAnyTaskKey},
        {"<entry><taskid/></entry>", kAnyTaskKey},
        {"<entry><taskid><![CDATA[T]]></taskid></entry>", kAnyTaskKey},
        {"<entry><taskid>T\r</taskid></entry>", kAnyTaskKey},
        {"<entry><taskid>&bogus;</taskid></entry>", kAnyTaskKey},
        {"<entry><taskid>&#0;</taskid></entry>", kAnyTaskKey},
        {"<entry><taskid>&#x;</taskid></entry>", kAnyTaskKey},
        {"<entry><taskid>T", kAnyTaskKey},
        {"<entry><taskid", kAnyTaskKey},
    };
    for (const Case& c : cases) {
        const std::string record = c.record;
        EXPECT_EQ(logTaskKey(record.data(), record.size()), c.key) << record;
    }
    const std::string refs = "<taskid>a&amp;&lt;&gt;&quot;&apos;</taskid>";
    // The five predefined entity references decode before keying: the record keys as the six bytes
    // a&<>"'.
    EXPECT_EQ(logTaskKey(refs.data(), refs.size()), logTextKey("a&<>\"'", 6));
    // Keys are case-sensitive, which is what keeps "t" apart from "T".
    EXPECT_NE(logTextKey("T", 1), logTextKey("t", 1));
}

}  // namespace
