#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ktlog.h"
#include "foundation/root.h"
#include "foundation/strutil.h"
#include "tests/foundation/logtestutil.h"

using logtest::element;
using logtest::LogTest;
using logtest::splitLog;

namespace {

class LogPagesTest : public LogTest {
protected:
    // Writes n entries whose argument is their number 0..n-1.
    void fill(ktLog& log, int n) {
        for (int i = 0; i < n; ++i) {
            struct Numbered : KTALog::Event {
                Numbered(int i, std::time_t when) : KTALog::Event(8) {
                    args.push_back(uString::fromInt(i, false));
                    timestamp = OsUtil::formatTime(1, &when);
                }
            } ev(i, base + i);
            log.Write(ev);
        }
    }
    // The entry numbers in a page document, and the rest after the last entry.
    std::vector<int> numbers(const std::string& doc, std::string* tail = nullptr) {
        std::vector<int> out;
        size_t pos = 0, end = 0;
        while ((pos = doc.find("<xlate lang=\"en\">Eight ", pos)) != std::string::npos) {
            pos += 23;
            out.push_back(std::stoi(doc.substr(pos)));
            end = doc.find("</entry>", pos) + 8;
        }
        if (tail) *tail = doc.substr(end ? end : doc.find("</created>") + 10);
        return out;
    }
    std::vector<int> range(int from, int to) {
        std::vector<int> v;
        for (int i = from; i <= to; ++i) v.push_back(i);
        return v;
    }
    std::string page(ktLog& log, int p) {
        const std::string target = root_.under("/page.xml");
        EXPECT_EQ(log.WritePage(target, p).str(), target);
        std::string doc = testsupport::readFile(target);
        EXPECT_TRUE(logtest::wellFormed(doc));
        return doc;
    }

    std::time_t base = std::time(nullptr) - 3600;
};

}  // namespace

TEST_F(LogPagesTest, EmptyLogWithPaging) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    log.SetPageSize(25);
    EXPECT_EQ(log.GetPageCount(), 0);
    const std::string doc = page(log, 3);
    EXPECT_EQ(doc, log.GetHeader().str() + log.GetCreated().str() +
                       "<total_entries>0</total_entries></ktalog>");
}

TEST_F(LogPagesTest, PagesRunFromTheNewest) {
    processLog();
    ktLog log(logPath + "2", "", "ktalog", "1.0", "KTA");
    fill(log, 60);
    log.SetPageSize(25);
    EXPECT_EQ(log.GetPageCount(), 3);
    struct Case {
        int asked;
        std::vector<int> entries;
        const char* pager;
    } cases[] = {
        {1, range(35, 59),
         "<total_entries>60</total_entries><pages><page active=\"true\">1</page><page>2</page>"
         "<page>3</page><next>2</next><last>3</last></pages></ktalog>"},
        {0, range(35, 59), nullptr},
        {-5, range(35, 59), nullptr},
        {2, range(10, 34),
         "<total_entries>60</total_entries><pages><first>1</first><previous>1</previous>"
         "<page>1</page><page active=\"true\">2</page><page>3</page><next>3</next>"
         "<last>3</last></pages></ktalog>"},
        {3, range(0, 9),
         "<total_entries>60</total_entries><pages><first>1</first><previous>2</previous>"
         "<page>1</page><page>2</page><page active=\"true\">3</page></pages></ktalog>"},
        {9, range(0, 9), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        std::string tail;
        const std::string doc = page(log, c.asked);
        EXPECT_EQ(numbers(doc, &tail), c.entries);
        if (c.pager) {
            EXPECT_EQ(tail, c.pager);
        }
        EXPECT_EQ(doc.substr(0, log.GetHeader().length() + log.GetCreated().length()),
                  log.GetHeader().str() + log.GetCreated().str());
    }
    // The entries are the log's bytes, copied unchanged.
    auto parts = splitLog(testsupport::readFile(logPath + "2"));
    const std::string doc = page(log, 3);
    EXPECT_NE(doc.find(parts.entries[0] + parts.entries[1]), std::string::npos);

    // Without paging every entry is written and there is no pager.
    log.SetPageSize(0);
    std::string tail;
    EXPECT_EQ(numbers(page(log, 2), &tail), range(0, 59));
    EXPECT_EQ(tail, "<total_entries>60</total_entries></ktalog>");

    // A page size as large as an int (the settings file is edited by hand too): one page.
    log.SetPageSize(INT_MAX);
    EXPECT_EQ(log.GetPageCount(), 1);
    EXPECT_EQ(numbers(page(log, 1), &tail), range(0, 59));
    EXPECT_EQ(tail, "<total_entries>60</total_entries></ktalog>");

    // All entries with paging on: a pager for page 1.
    log.SetPageSize(25);
    const std::string target = root_.under("/all.xml");
    log.WriteAllEntries(target);
    const std::string all = testsupport::readFile(target);
    EXPECT_EQ(numbers(all, &tail), range(0, 59));
    EXPECT_EQ(tail.substr(0, 53), "<total_entries>60</total_entries><pages><page active=");
}

TEST_F(LogPagesTest, PagerWindowOfTwentyFiveLinks) {
    processLog();
    ktLog log(logPath + "2", "", "ktalog", "1.0", "KTA");
    fill(log, 40);
    log.SetPageSize(1);
    struct Case {
        int page, first, last;
    } cases[] = {{1, 1, 25}, {14, 2, 26}, {30, 16, 40}, {40, 16, 40}};
    for (const Case& c : cases) {
        const std::string doc = page(log, c.page);
        const std::string pages = element(doc, "pages");
        std::vector<int> shown;
        size_t pos = 0;
        while ((pos = pages.find("<page", pos)) != std::string::npos) {
            pos = pages.find('>', pos) + 1;
            shown.push_back(std::stoi(pages.substr(pos)));
        }
        EXPECT_EQ(shown, range(c.first, c.last)) << c.page;
    }
}

// A page uses one page size throughout, while other page requests set theirs: the entries it
// holds and its pager agree with one of the sizes.
TEST_F(LogPagesTest, OnePageSizePerPageWhileAnotherRequestSetsIt) {
    processLog();
    ktLog log(logPath + "2", "", "ktalog", "1.0", "KTA");
    fill(log, 60);
    log.SetPageSize(10);
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; !done; ++i) log.SetPageSize(i % 2 ? 7 : 10);
    });
    int mixed = 0;
    for (int i = 0; i < 400 && mixed == 0; ++i) {
        // Page 6 is the last of 10 entries (0-9) or a full page of 7 (18-24) of nine.
        const std::string doc = page(log, 6);
        const std::string pages = element(doc, "pages");
        const std::vector<int> entries = numbers(doc);
        const bool bySix = entries == range(0, 9) && pages.find("<page>9</page>") == pages.npos &&
                           pages.find("<last>") == pages.npos;
        const bool byNine = entries == range(18, 24) && pages.find("<last>9</last>") != pages.npos;
        if (!bySix && !byNine) ++mixed;
        EXPECT_TRUE(bySix || byNine) << doc;
    }
    done = true;
    setter.join();
}

TEST_F(LogPagesTest, ReadRecordsRuns) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    fill(log, 5);
    auto parts = splitLog(testsupport::readFile(logPath));
    struct Case {
        int start, count;
        int first, n;  // expected run; n = 0 for nothing
    } cases[] = {{0, -1, 0, 5}, {1, 2, 1, 2}, {3, 10, 3, 2}, {0, 0, 0, 0},
                 {0, -2, 0, 0}, {5, 1, 0, 0}, {-1, 2, 0, 0}};
    for (const Case& c : cases) {
        BufSmartPtr_t<char> buf(nullptr);
        const int got = log.ReadRecords(buf, c.start, c.count);
        std::string expect;
        for (int i = c.first; i < c.first + c.n; ++i)
            expect += parts.entries[static_cast<size_t>(i)];
        EXPECT_EQ(got, static_cast<int>(expect.size())) << c.start << "," << c.count;
        if (got > 0) {
            EXPECT_EQ(std::string(buf.get(), static_cast<size_t>(got)), expect);
        }
    }
}

// Expired entries are cut from the front when pages are counted; the rest stay byte for byte.
TEST_F(LogPagesTest, RetentionPurgesFromTheFront) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    base = std::time(nullptr) - 40 * 86400;  // entries 0..2 are 40 days old
    fill(log, 3);
    base = std::time(nullptr) - 10 * 86400 - 3;  // entries 3..5 are 10 days old
    fill(log, 3);
    base = std::time(nullptr) - 50 * 86400 - 6;  // an old entry behind newer ones stays
    fill(log, 1);
    const auto before = splitLog(testsupport::readFile(logPath));

    struct Case {
        unsigned int days;
        int left;
    } cases[] = {{0, 7}, {100000, 7}, {60, 7}, {30, 4}, {5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        log.SetRetentionDays(c.days);
        if (c.days == 5) {
            EXPECT_EQ(log.GetRetentionDays(), 5u);
        }
        log.SetPageSize(-1);
        EXPECT_EQ(log.GetPageCount(), 1);
        EXPECT_EQ(log.GetEntryCount(), c.left);
        auto after = splitLog(testsupport::readFile(logPath));
        ASSERT_EQ(after.entries.size(), static_cast<size_t>(c.left));
        EXPECT_EQ(after.created, before.created);
        for (int i = 0; i < c.left; ++i)
            EXPECT_EQ(after.entries[static_cast<size_t>(i)],
                      before.entries[static_cast<size_t>(7 - c.left + i)]);
    }
    // The purged log is appended to as before.
    KTALog::Event ev(8);
    log.Write(ev);
    ktLog reopened(logPath, "", "ktalog", "1.0", "KTA");
    EXPECT_EQ(reopened.GetEntryCount(), 1);
}

// A log driven past its size bound loses its oldest entries by the purge's road, never the
// whole log: the file stays under the bound, the newest entries and the created record stay
// byte for byte, and the index, the ids and the pages follow the cut file.
TEST_F(LogPagesTest, SizeBoundCutsTheOldestEntries) {
    const long bound = 64 * 1024;
    processLog();
    ktLog log(logPath + "2", "", "ktalog", "1.0", "KTA");
    log.SetMaxBytesForTests(bound);
    const std::string created = log.GetCreated().str();
    std::vector<std::string> ids;
    std::vector<std::string> written;  // each entry's record as it was written
    int cuts = 0;
    long size = 0;
    for (int i = 0; i < 100; ++i) {
        KTALog::DataEvent ev(8, std::string(2000 + 37 * i, 'd'));
        ev.args.push_back(uString::fromInt(i, false));
        ids.push_back(log.Write(ev).str());
        const auto parts = splitLog(testsupport::readFile(logPath + "2"));
        ASSERT_FALSE(parts.entries.empty());
        written.push_back(parts.entries.back());
        const long now = static_cast<long>(OsUtil::getFileSize(logPath + "2"));
        ASSERT_LE(now, bound) << "entry " << i;
        if (now < size) {
            ++cuts;
            // Down to three quarters, so that the next entries need no cut of their own.
            EXPECT_LE(now, bound * LogConst::kCutToPercent / 100 +
                               static_cast<long>(written.back().size()));
        }
        size = now;
    }
    EXPECT_GE(cuts, 2);
    EXPECT_LE(cuts, 20);

    const auto parts = splitLog(testsupport::readFile(logPath + "2"));
    const int n = static_cast<int>(parts.entries.size());
    ASSERT_EQ(log.GetEntryCount(), n);
    EXPECT_EQ(parts.created, created);
    {
        ktLog reopened(logPath + "2", "", "ktalog", "1.0", "KTA");
        EXPECT_EQ(reopened.GetEntryCount(), n);
        int offset = static_cast<int>(parts.header.size() + parts.created.size());
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const std::size_t from = static_cast<std::size_t>(100 - n + i);
            EXPECT_EQ(parts.entries[static_cast<std::size_t>(i)], written[from]);
            EXPECT_EQ(log.GetIndexEntry(i).offset, offset);
            EXPECT_EQ(log.GetIndexEntry(i).size, reopened.GetIndexEntry(i).size);
            EXPECT_EQ(reopened.FindEntry(ids[from].c_str()), i);
            offset += static_cast<int>(parts.entries[static_cast<std::size_t>(i)].size());
        }
        EXPECT_EQ(reopened.FindEntry(ids.front().c_str()), -1);
    }
    log.SetPageSize(5);
    EXPECT_EQ(numbers(page(log, 1)), range(95, 99));
    EXPECT_FALSE(std::filesystem::exists(OsUtil::underRoot(OsUtil::getExecutablePath().str()) +
                                         LogConst::kArchiveSuffix));

    // An entry larger than the whole bound leaves only itself.
    log.SetMaxBytesForTests(4096);
    KTALog::DataEvent big(8, std::string(8000, 'b'));
    big.args.push_back("100");
    log.Write(big);
    EXPECT_EQ(log.GetEntryCount(), 1);
    ktLog reopened(logPath + "2", "", "ktalog", "1.0", "KTA");
    EXPECT_EQ(reopened.GetEntryCount(), 1);
    EXPECT_EQ(numbers(page(reopened, 1)), range(100, 100));
}
