/*
 * Tests the log writer by what it leaves on disk: each test opens a ktLog on the fixture's
 * logPath, writes events, then reads the file back with splitLog and element to check the header,
 * the created record, each entry's bytes and the index offsets and sizes. Tests that need a
 * process-wide limit (address space, file size) or a second writer fork a child, so the limit
 * touches only the child; the parent waits and checks the exit status and the file. Defect tests
 * damage a written file and expect the next opening to archive it whole, read back through
 * archivedFiles, and to start a new log with one notice entry. The last tests read the bounds on
 * long texts through cutNote, which splits a cut field into its kept start and the byte count its
 * note gives.
 */
#include "foundation/ktlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "foundation/hostinfo.h"
#include "foundation/root.h"
#include "tests/foundation/logtestutil.h"

namespace fs = std::filesystem;
using logtest::element;
using logtest::LogTest;
using logtest::splitLog;

namespace {

std::string readLog(const std::string& path) { return testsupport::readFile(path); }

// The archive folder is the executable's path placed under the root plus the archive suffix; the
// defect tests clear it first and then count what lands in it.
std::string archiveDir() {
    return OsUtil::underRoot(OsUtil::getExecutablePath().str()) + LogConst::kArchiveSuffix;
}

std::vector<std::string> archivedFiles() {
    std::vector<std::string> out;
    // With the error_code overload a folder that does not exist gives an empty list instead of
    // throwing, so "nothing archived" reads as empty.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(archiveDir(), ec)) out.push_back(e.path().string());
    return out;
}

// Makes a folder refuse new entries for the object's lifetime: immutable when that is
// possible (as root), else without write permission.
class FrozenFolder {
public:
    // Tries the immutable flag first, then permission bits; if neither works, frozen() reports
    // false and the caller skips its test.
    explicit FrozenFolder(const std::string& dir) : dir_(dir) {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // The current flags are read first so that only the immutable bit is added and the
        // folder's other flags are written back as they were.
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        // The descriptor is closed whether or not the flag calls succeeded.
        if (fd >= 0) close(fd);
        // Skipped as root because root is not held back by a folder's write permission; 0500 keeps
        // read and search for the owner, so the log can still be opened but no new name can be
        // made.
        if (!immutable_ && geteuid() != 0) chmoded_ = chmod(dir.c_str(), 0500) == 0;
    }
    // Undoes only what the constructor did: clears the immutable bit if it set it, and gives the
    // owner write permission back if it removed it.
    ~FrozenFolder() {
        if (immutable_) {
            int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) close(fd);
        }
        // This sets 0700, the owner's full rights, rather than any mode the folder had before.
        if (chmoded_) chmod(dir_.c_str(), 0700);
    }
    bool frozen() const { return immutable_ || chmoded_; }

private:
    std::string dir_;
    bool immutable_ = false;
    bool chmoded_ = false;
};

}  // namespace

// A new log is a 64-byte XML header followed by one created record, with no closing tag and no
// entries.
TEST_F(LogTest, NewLogIsHeaderAndCreatedRecordOnly) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    const std::string text = readLog(logPath);
    const std::string header =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ktalog version=\"1.0\">\r\n";
    // Every later offset counts from this 64-byte header, so its length is pinned here.
    ASSERT_EQ(header.size(), 64u);
    EXPECT_EQ(text.substr(0, 64), header);
    auto parts = splitLog(text);
    EXPECT_EQ(parts.created.substr(0, 22), "<created><size value=\"");
    // The created record carries its own length as eight hex digits at offset 22, right after
    // `<size value="`.
    EXPECT_EQ(logtest::hexValue(parts.created.substr(22, 8)),
              static_cast<long>(parts.created.size()));
    EXPECT_NE(parts.created.find("<onMachine name=\""), std::string::npos);
    EXPECT_NE(parts.created.find("\" /><when utcDateTime=\""), std::string::npos);
    // Nothing follows the created record, not even `</ktalog>`, so entries can be appended
    // straight to the end of the file.
    EXPECT_EQ(text.size(), 64 + parts.created.size());
    EXPECT_TRUE(parts.entries.empty());
    EXPECT_EQ(log.GetEntryCount(), 0);
    EXPECT_EQ(log.GetCreated().str(), parts.created);
}

// Checks one entry byte by byte. The fixed head is `<entry id="` (11), the 13-character id, `"
// timestamp="` (13), the 23-character timestamp and `"><size value="` (15): 11+13+13+23+15 = 75,
// then eight hex size digits end at 83 and `" />` at 87.
TEST_F(LogTest, EntryRecordIsByteExact) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    KTALog::DataEvent ev(99, "detail");
    ev.text = "own text %1";
    ev.args.push_back("x");
    ev.userId = "bob";
    const uString id = log.Write(ev);
    auto parts = splitLog(readLog(logPath));
    ASSERT_EQ(parts.entries.size(), 1u);
    const std::string& e = parts.entries[0];
    ASSERT_EQ(id.length(), 13u);
    const std::string head = e.substr(0, 83);
    EXPECT_EQ(head.substr(0, 11), "<entry id=\"");
    EXPECT_EQ(head.substr(11, 13), id.str());
    EXPECT_EQ(head.substr(24, 13), "\" timestamp=\"");
    EXPECT_TRUE(ktLog::MatchPicture("dddd-dd-dd dd:dd:dd.ddd", head.substr(37, 23).c_str(), 0));
    EXPECT_EQ(head.substr(60, 15), "\"><size value=\"");
    // The size is that of the whole record, `</entry>` included, in the same eight-hex-digit form
    // as the created record.
    EXPECT_EQ(logtest::hexValue(head.substr(75, 8)), static_cast<long>(e.size()));
    EXPECT_EQ(e.substr(83, 4), "\" />");
    // The body: start tag (62) + size (25) + body + end tag (8).
    const std::string body = e.substr(87, e.size() - 87 - 8);
    // A plain ktLog has no message table, so the severity is -1 and the event's own text fills the
    // English text with %1 replaced by its argument; a DataEvent without a task id is written with
    // kt_agent_task.
    EXPECT_EQ(body,
              "<userId>bob</userId><taskid>kt_agent_task</taskid><msgid>99</msgid>"
              "<severity>-1</severity><data><![CDATA[detail]]></data>"
              "<xlates><xlate lang=\"en\">own text x</xlate></xlates>");
    // The first entry starts right after the header and the created record, and the index holds
    // that offset together with the record's size.
    EXPECT_EQ(log.GetIndexEntry(0).offset, static_cast<int>(64 + parts.created.size()));
    EXPECT_EQ(log.GetIndexEntry(0).size, static_cast<int>(e.size()));
}

// processLog's log has a message table: id 7 carries severity 2 and an English and a Japanese
// text, each filled in with the two arguments.
TEST_F(LogTest, EntriesCarryEveryLanguageOfTheTable) {
    auto log = processLog();
    KTALog::Event ev(7);
    ev.args = {"a", "b"};
    log->Write(ev);
    KTALog::Event missing(12345);
    log->Write(missing);
    auto parts = splitLog(readLog(logPath));
    // Three entries, not two: the report about the missing language table is written before the
    // entry for the unknown id.
    ASSERT_EQ(parts.entries.size(), 3u);  // the table's missing-id report comes between
    EXPECT_EQ(element(parts.entries[0], "severity"), "2");
    EXPECT_EQ(element(parts.entries[0], "xlates"),
              "<xlate lang=\"en\">EN a and b</xlate><xlate lang=\"ja\">JA a and b</xlate>");
    // An id the table does not hold: severity -1 and one empty English text.
    const std::string& m = parts.entries[2];
    EXPECT_EQ(element(m, "msgid"), "12345");
    EXPECT_EQ(element(m, "severity"), "-1");
    EXPECT_EQ(element(m, "xlates"), "<xlate lang=\"en\"></xlate>");
    EXPECT_NE(parts.entries[1].find("There is no message table for language"), std::string::npos);
}

// Each case writes one TaskEvent and names what its data, taskData and code elements must read;
// "<missing>" marks an absent element and "" one that is present but read as empty.
TEST_F(LogTest, EventElementsAndData) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    struct Case {
        const char* data;
        const char* taskData;
        // In these cases a result of -1 leaves out the code element, while 0 and 3 write it.
        int result;
        const char* expectData;  // "<missing>" when no element
        const char* expectTaskData;
        const char* expectCode;
    } cases[] = {
        {"", "", -1, "<missing>", "<missing>", "<missing>"},
        {"a<b>\r\nc", "", 0, "<![CDATA[a&#x3C;b&#x3E;<br/>c]]>", "<missing>", ""},
        {"x\ry\r\r\nz", "<task/>", 3, "<![CDATA[x\ry<br/>z]]>", "<![CDATA[<task/>]]>", ""},
        {"\x01\x02", "", -1, "<![CDATA[??]]>", "<missing>", "<missing>"},
    };
    for (const Case& c : cases) {
        KTALog::TaskEvent ev(1, "T1", c.taskData);
        ev.data = c.data;
        ev.resultCode = c.result;
        log.Write(ev);
    }
    auto parts = splitLog(readLog(logPath));
    ASSERT_EQ(parts.entries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(element(parts.entries[i], "taskid"), "T1");
        EXPECT_EQ(element(parts.entries[i], "userId"), "");
        EXPECT_EQ(element(parts.entries[i], "data"), cases[i].expectData);
        EXPECT_EQ(element(parts.entries[i], "taskData"), cases[i].expectTaskData);
        EXPECT_EQ(element(parts.entries[i], "code"), cases[i].expectCode);
    }
    // The code element is self-closing and carries the result as an attribute, which is why
    // element() reads it as empty.
    EXPECT_NE(parts.entries[1].find("<code result=\"0\"/>"), std::string::npos);
}

// Texts from requests must never make the log ill-formed (it would be archived at the next
// opening); the texts read back as they were given.
TEST_F(LogTest, CallerTextsAreEscaped) {
    // Markup characters, a CDATA terminator, quotes, a stray UTF-8 lead byte, control bytes and an
    // encoded surrogate; every text goes into every caller field of one entry.
    const char* nasty[] = {"<script>&amp;",         "]]>",           "a]]>b]]]>c",
                           "\"quoted\" 'x' &",      "bad \xC3 byte", "ctl\x01\x1f",
                           "\xED\xA0\x80 surrogate"};
    {
        auto log = processLog();
        for (const char* t : nasty) {
            KTALog::TaskEvent ev(8, t, t);
            ev.userId = t;
            ev.args.push_back(t);
            ev.data = t;
            log->Write(ev);
        }
        // Kind 2 checks the whole file, the same check an opening makes.
        EXPECT_TRUE(log->Validate(2, ""));
    }
    const std::string before = readLog(logPath);
    // The file never ends with its closing tag, so the tag is added here before the XML check.
    EXPECT_TRUE(logtest::wellFormed(before + "</ktalog>"));
    ktLog::ResetInstanceForTests();
    ktLog reopened(logPath, "", "ktalog", "1.0", "KTA");
    // The reopening keeps all seven entries, archives nothing and leaves every byte as it was.
    EXPECT_EQ(reopened.GetEntryCount(), 7);
    EXPECT_TRUE(archivedFiles().empty());
    EXPECT_EQ(readLog(logPath), before);
    auto parts = splitLog(before);
    // The `&` of the given `&amp;` is escaped again, so the text reads back exactly as it was
    // given.
    EXPECT_EQ(element(parts.entries[0], "userId"), "&lt;script&gt;&amp;amp;");
    EXPECT_EQ(element(parts.entries[0], "xlates"),
              "<xlate lang=\"en\">Eight &lt;script&gt;&amp;amp;</xlate>");
    // `]]>` cannot appear inside a CDATA section, so it is split: the first section ends after
    // `]]`, and a new one carries the `>`.
    EXPECT_EQ(element(parts.entries[1], "taskData"), "<![CDATA[]]]]><![CDATA[>]]>");
}

TEST_F(LogTest, ExplicitIdAndTimestampAreKept) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    struct Old : ktLog::Event {
        // An event type of the test's own whose fields are all set by hand.
        uString GetTypeName() const override { return "old"; }
    } ev;
    ev.entryId = "KTA1000000001";
    // The timestamp is kept even with month 00, since the timestamp picture only checks which
    // characters are digits.
    ev.timestamp = "2009-00-09 12:49:19.250";
    ev.text = "<xlate lang=\"en\">old<br/>text</xlate>";
    // Write returns the id it was given instead of making a new one.
    EXPECT_EQ(log.Write(ev).str(), "KTA1000000001");
    auto parts = splitLog(readLog(logPath));
    ASSERT_EQ(parts.entries.size(), 1u);
    EXPECT_EQ(parts.entries[0].substr(0, 62),
              "<entry id=\"KTA1000000001\" timestamp=\"2009-00-09 12:49:19.250\">");
    EXPECT_EQ(element(parts.entries[0], "xlates"), "<xlate lang=\"en\">old<br/>text</xlate>");
}

TEST_F(LogTest, IdsAndTimestampsAreDistinct) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    KTALog::Event ev(8);
    const uString a = log.Write(ev);
    const uString b = log.Write(ev);
    // After the three-character prefix, the id is a counter that rises by one for each entry
    // written.
    EXPECT_EQ(std::stoul(b.str().substr(3)), std::stoul(a.str().substr(3)) + 1);
    // Two entries written back to back still get different timestamps.
    EXPECT_NE(log.GetIndexEntry(0).timestamp.str(), log.GetIndexEntry(1).timestamp.str());
}

// A log written by one process is validated, indexed and appended to by the next.
TEST_F(LogTest, AnotherProcessOpensIndexesAndAppends) {
    // A child process writes the first 30 entries, so the parent's writer has to read everything
    // from the file alone.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = 1;
        {
            ktLog log(logPath, "", "ktalog", "1.0", "KTA");
            KTALog::Event ev(8);
            ev.args.push_back("from child");
            for (int i = 0; i < 30; ++i) log.Write(ev);
            rc = log.GetEntryCount() == 30 ? 0 : 2;
        }
        // _exit passes rc straight to the parent without running the test framework's exit
        // handlers in the child; rc stays 1 if the scope is left any other way and is 2 on a wrong
        // count.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::string written = readLog(logPath);
    auto childParts = splitLog(written);
    ASSERT_EQ(childParts.entries.size(), 30u);
    {
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        EXPECT_EQ(log.GetEntryCount(), 30);
        const std::string lastId = childParts.entries[29].substr(11, 13);
        // FindEntry gives the entry's position in the index, and -1 for an id the file does not
        // hold.
        EXPECT_EQ(log.FindEntry(lastId.c_str()), 29);
        EXPECT_EQ(log.FindEntry("KTA0000000000"), -1);
        // The offsets chain from the end of the created record, each entry starting where the
        // previous one ended.
        int offset = static_cast<int>(64 + childParts.created.size());
        for (int i = 0; i < 30; ++i) {
            EXPECT_EQ(log.GetIndexEntry(i).offset, offset);
            offset += static_cast<int>(childParts.entries[static_cast<size_t>(i)].size());
        }
        KTALog::Event ev(8);
        ev.args.push_back("from parent");
        const uString id = log.Write(ev);
        EXPECT_EQ(log.GetEntryCount(), 31);
        // Ids of the first process ran ahead of the clock; the next one must not repeat them.
        std::set<std::string> ids;
        for (auto& e : childParts.entries) ids.insert(e.substr(11, 13));
        EXPECT_EQ(ids.count(id.str()), 0u);
    }
    ktLog third(logPath, "", "ktalog", "1.0", "KTA");
    EXPECT_EQ(third.GetEntryCount(), 31);
    EXPECT_TRUE(archivedFiles().empty());
    // The parent only appended; the child's bytes are still the file's prefix.
    EXPECT_EQ(readLog(logPath).substr(0, written.size()), written);
}

// Damaged files of several kinds are archived whole and a new log says so.
TEST_F(LogTest, DefectiveLogIsArchivedAndReplaced) {
    // Each damage takes a sound two-entry log and returns the altered text that is written back
    // before the next opening.
    struct Damage {
        const char* name;
        std::string (*apply)(std::string);
    } damages[] = {
        {"size edited",
         [](std::string t) {
             size_t p = t.find("<entry id=");
             size_t s = t.find("<size value=\"", p) + 13;
             // Flips the last hex digit of the first entry's size between 0 and 1, so the size no
             // longer matches the record.
             t[s + 7] = t[s + 7] == '0' ? '1' : '0';
             return t;
         }},
        {"size zero",
         [](std::string t) {
             size_t p = t.find("<entry id=");
             size_t s = t.find("<size value=\"", p) + 13;
             t.replace(s, 8, "00000000");
             return t;
         }},
        {"raw ampersand",
         [](std::string t) {
             size_t p = t.find("<msgid>7");
             // Eight bytes become nine: a bare `&` makes the XML ill-formed while every size is
             // left unchanged.
             t.replace(p, 8, "<msgid>&7");
             return t;
         }},
        {"truncated", [](std::string t) { return t.substr(0, t.size() - 5); }},
        {"last size past the end",
         [](std::string t) {
             size_t p = t.rfind("<entry id=");
             size_t s = t.find("<size value=\"", p) + 13;
             char hex[9];
             // The last entry's size is read as hex, raised by 16 and written back as eight
             // upper-case digits, so it claims 16 bytes beyond the end of the file.
             std::snprintf(hex, sizeof hex, "%08lX",
                           std::strtol(t.substr(s, 8).c_str(), nullptr, 16) + 16);
             t.replace(s, 8, hex);
             return t;
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // Each case starts with no archive and no log, so exactly one archive file can be
        // expected.
        fs::remove_all(archiveDir());
        OsUtil::deleteFile(logPath);
        {
            ktLog log(logPath, "", "ktalog", "1.0", "KTA");
            KTALog::Event ev(7);
            ev.args = {"x", "y"};
            log.Write(ev);
            log.Write(ev);
        }
        const std::string damaged = d.apply(readLog(logPath));
        ASSERT_TRUE(testsupport::writeFile(logPath, damaged));
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        auto files = archivedFiles();
        ASSERT_EQ(files.size(), 1u);
        // The archive holds the damaged file byte for byte, and the new log's one entry names that
        // archive in its data.
        EXPECT_EQ(testsupport::readFile(files[0]), damaged);
        auto parts = splitLog(readLog(logPath));
        ASSERT_EQ(parts.entries.size(), 1u);
        EXPECT_EQ(log.GetEntryCount(), 1);
        const std::string& e = parts.entries[0];
        EXPECT_EQ(element(e, "taskid"), "archived_log");
        EXPECT_EQ(element(e, "severity"), "4");
        EXPECT_EQ(element(e, "data"), "<![CDATA[" + files[0] + "]]>");
        EXPECT_EQ(element(e, "xlates"),
                  "<xlate lang=\"en\">Error opening log file. The prior log file has been "
                  "archived.</xlate>");
    }
}

// A created size far beyond the file is a defect found without allocating what it claims: the
// opening runs under an address-space limit far below it.
TEST_F(LogTest, CreatedSizeBeyondTheFileIsADefect) {
    // Both values are well-formed eight-digit hex, so only the comparison with the file's real
    // length can reject them.
    for (const char* size : {"7FFFFFFF", "dddddddd"}) {
        SCOPED_TRACE(size);
        fs::remove_all(archiveDir());
        OsUtil::deleteFile(logPath);
        { ktLog log(logPath, "", "ktalog", "1.0", "KTA"); }
        std::string text = readLog(logPath);
        // Offset 22 is where the created record's size digits start, as in the first test.
        text.replace(text.find("<created><size value=\"") + 22, 8, size);
        ASSERT_TRUE(testsupport::writeFile(logPath, text));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // Sanitizer runtimes reserve more address space than any such limit.
            long pages = 0;
            // The first field of /proc/self/statm is the process's current size in pages.
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            rlimit limit{};
            // The limit is the current size plus 512 MiB, far below the roughly 2 GiB that
            // 7FFFFFFF claims, so an opening that allocated the claimed size would fail.
            limit.rlim_cur = limit.rlim_max =
                static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (512L << 20);
            // The limit is set only when the size could be read; a zero limit would stop the child
            // from running at all.
            if (pages > 0) setrlimit(RLIMIT_AS, &limit);
#endif
            ktLog log(logPath, "", "ktalog", "1.0", "KTA");
            // An opening that threw and aborted would end the child by a signal, which the parent
            // reports as "opening died".
            _exit(log.GetEntryCount() == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "opening died";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        auto files = archivedFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(testsupport::readFile(files[0]), text);
    }
}

// When the archive folder cannot take the file it is kept beside the log; when that fails too,
// the defective log is left untouched rather than truncated.
TEST_F(LogTest, DefectiveLogIsNeverTruncatedWithoutACopy) {
    ASSERT_TRUE(testsupport::writeFile(logPath, "not a log"));
    fs::remove_all(archiveDir());
    // A plain file takes the archive folder's name, so the folder cannot be made and the archive
    // has to go elsewhere.
    ASSERT_TRUE(testsupport::writeFile(archiveDir(), "a file where the folder should be"));
    {
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        EXPECT_EQ(log.GetEntryCount(), 1);
    }
    std::vector<std::string> beside;
    // A copy beside the log is named with the log's path followed by ".defective-" and some
    // suffix, so it is found by that prefix.
    for (auto& e : fs::directory_iterator(fs::path(logPath).parent_path()))
        if (e.path().string().rfind(logPath + ".defective-", 0) == 0)
            beside.push_back(e.path().string());
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(testsupport::readFile(beside[0]), "not a log");

    // No new name can be made in the log's folder either: the defective log stays as it is.
    ASSERT_TRUE(testsupport::writeFile(logPath, "still not a log"));
    // With the log's folder frozen, no new name can be made in it for either the archive copy or a
    // new log.
    FrozenFolder frozen(fs::path(logPath).parent_path().string());
    if (!frozen.frozen()) GTEST_SKIP() << "cannot make a folder unwritable here";
    std::vector<std::string> syslog;
    // Syslog lines are collected here instead of being sent, so the test can count them.
    OsUtil::setSyslogSinkForTests(
        [&syslog](const std::string&, int, const std::string& line) { syslog.push_back(line); });
    {
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        KTALog::Event ev(8);
        log.Write(ev);
        log.Write(ev);
        // No new log could be started, so neither write is counted and the old text is left as it
        // was.
        EXPECT_EQ(log.GetEntryCount(), 0);
    }
    OsUtil::setSyslogSinkForTests(nullptr);
    EXPECT_EQ(readLog(logPath), "still not a log");
    ASSERT_EQ(syslog.size(), 2u);  // the failed archive, then the first lost entry
    EXPECT_NE(syslog[0].find("could not be archived"), std::string::npos);
    EXPECT_NE(syslog[1].find("entries are lost"), std::string::npos);
}

// A new log that fails its own validation is not archived and re-created again and again.
TEST_F(LogTest, ArchiveAndRecreateIsBounded) {
    struct Failing : ktLog {
        using ktLog::ktLog;
        bool fail = false;
        int wholeFileChecks = 0;
        // Fails only the whole-file check (kind 2) while fail is set; every other check goes to
        // the real Validate.
        bool Validate(int kind, const uString& text) override {
            if (kind == 2 && fail) {
                ++wholeFileChecks;
                return false;
            }
            return ktLog::Validate(kind, text);
        }
    } log(logPath, "", "ktalog", "1.0", "KTA");
    fs::remove_all(archiveDir());
    log.fail = true;
    log.Open();
    // Two whole-file checks: the old file fails and is archived, the re-created file fails too,
    // and the opening stops there instead of archiving again.
    EXPECT_EQ(log.wholeFileChecks, 2);
    EXPECT_EQ(archivedFiles().size(), 1u);
    EXPECT_EQ(log.GetEntryCount(), 1);  // the archive notice, appended to the new file
    KTALog::Event ev(8);
    log.Write(ev);
    EXPECT_EQ(log.GetEntryCount(), 2);
    log.fail = false;
    log.Open();
    // Once the checks pass, the opening keeps both entries and neither archives nor re-creates.
    EXPECT_EQ(log.GetEntryCount(), 2);
}

TEST_F(LogTest, DeletedLogIsRecreatedByTheNextUse) {
    auto log = processLog();
    KTALog::Event ev(8);
    log->Write(ev);
    // Removes the log's folder with the file in it.
    fs::remove_all(fs::path(logPath).parent_path());
    auto again = ktLog::Instance();
    // Instance() hands back the same object, which notices the missing file and starts an empty
    // log.
    EXPECT_EQ(again.get(), log.get());
    EXPECT_TRUE(OsUtil::isFile(logPath));
    EXPECT_EQ(again->GetEntryCount(), 0);
    EXPECT_TRUE(splitLog(readLog(logPath)).entries.empty());
}

TEST_F(LogTest, ClearStartsAnEmptyLog) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    KTALog::Event ev(8);
    log.Write(ev);
    // Clear starts a new empty log without putting the old one in the archive folder.
    EXPECT_TRUE(log.Clear());
    EXPECT_EQ(log.GetEntryCount(), 0);
    EXPECT_TRUE(splitLog(readLog(logPath)).entries.empty());
    EXPECT_TRUE(archivedFiles().empty());
}

TEST(LogValidate, Pictures) {
    struct Case {
        int kind;
        const char* text;
        bool ok;
    } cases[] = {
        {0, "2009-00-09 12:49:19.250", true},
        {0, "2009-00-09 12:49:19.25", false},
        {0, "2009-00-09T12:49:19.250", false},
        {0, "2009-0a-09 12:49:19.250", false},
        {0, "2009-00-09 12:49:19.250xyz", true},
        {1, "0x000000C3", true},
        {1, "0X00abcDEF", true},
        {1, "000000C3", false},
        {1, "0x0000C3", false},
        {1, "0x0000G0C3", false},
        {3, "anything", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // MatchPicture is checked directly only for the timestamp cases; every case then goes
        // through Validate.
        if (c.kind == 0) {
            EXPECT_EQ(ktLog::MatchPicture(LogConst::kTimestampPicture, c.text, 0), c.ok);
        }
    }
    // The log is made under a temporary root, outside the LogTest fixture, with an
    // Xml::XercesScope held for the rest of the test.
    testsupport::TempRoot root;
    ktLog::ResetInstanceForTests();
    Xml::XercesScope xerces;
    ktLog log(root.under("/l.log"), "", "ktalog", "1.0", "KTA");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(log.Validate(c.kind, c.text), c.ok);
    }
    // The whole-file check of a freshly made log passes.
    EXPECT_TRUE(log.Validate(2, ""));
}

// Request threads write at the same time; every entry lands whole and is indexed.
TEST_F(LogTest, ThreadsWriteConcurrently) {
    auto log = processLog();
    std::vector<std::thread> threads;
    // Four threads write 25 entries each, 100 in all, through the one shared log.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 25; ++i) {
                // The data length 50*t+i differs from entry to entry, so a record cut short or
                // overlapped would show as a size mismatch.
                KTALog::DataEvent ev(8, std::string(static_cast<size_t>(50 * t + i), 'x').c_str());
                ev.args.push_back(uString::fromInt(t, false));
                log->Write(ev);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(log->GetEntryCount(), 100);
    auto parts = splitLog(readLog(logPath));
    ASSERT_EQ(parts.entries.size(), 100u);
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        ids.insert(parts.entries[static_cast<size_t>(i)].substr(11, 13));
        // Each index size matches its record in file order, so no record was interleaved with
        // another.
        EXPECT_EQ(log->GetIndexEntry(i).size,
                  static_cast<int>(parts.entries[static_cast<size_t>(i)].size()));
    }
    EXPECT_EQ(ids.size(), 100u);
    ktLog reopened(logPath, "", "ktalog", "1.0", "KTA");
    EXPECT_EQ(reopened.GetEntryCount(), 100);
}

// Records longer than the opening's read window are hopped over like any other.
TEST_F(LogTest, LargeRecordsAreIndexed) {
    {
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        KTALog::Event small(8);
        // 700 KiB of data makes a record longer than the opening's read window; small and large
        // entries alternate.
        KTALog::DataEvent large(8, std::string(700 * 1024, 'd').c_str());
        log.Write(small);
        log.Write(large);
        log.Write(small);
        log.Write(large);
    }
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    ASSERT_EQ(log.GetEntryCount(), 4);
    auto parts = splitLog(readLog(logPath));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(log.GetIndexEntry(i).size,
                  static_cast<int>(parts.entries[static_cast<size_t>(i)].size()));
    EXPECT_TRUE(archivedFiles().empty());
}

// A disk that fills up in the middle of a record (here: a file size limit) leaves the log sound:
// the partial record is cut off again, and the next opening keeps every whole entry.
TEST_F(LogTest, PartialRecordIsCutOff) {
    {
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        KTALog::Event ev(8);
        log.Write(ev);
    }
    const std::string before = readLog(logPath);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        ktLog log(logPath, "", "ktalog", "1.0", "KTA");
        rlimit limit{};
        // The limit is set after the opening, so the opening is not affected; 300 bytes of room
        // are fewer than a 1000-byte record needs, so both writes fail.
        limit.rlim_cur = limit.rlim_max = before.size() + 300;
        setrlimit(RLIMIT_FSIZE, &limit);
        KTALog::DataEvent big(8, std::string(1000, 'x').c_str());
        log.Write(big);
        log.Write(big);
        // Neither failed write is counted, so only the one older entry remains.
        _exit(log.GetEntryCount() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The partial bytes were cut off again, so the file is exactly as it was before the child ran.
    EXPECT_EQ(readLog(logPath), before);
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    EXPECT_EQ(log.GetEntryCount(), 1);
    EXPECT_TRUE(archivedFiles().empty());
}

namespace {

const std::string kNoteHead = "[";
const std::string kNoteTail = " more bytes left out]";

// The text of a cut field without its note, and the count the note gives; -1 when the text
// ends with no note. `lineBreak` is how the note's line break reads in that field.
long cutNote(const std::string& text, const std::string& lineBreak, std::string& kept) {
    // A text that does not end with the note's tail was not cut.
    if (text.size() < kNoteTail.size() ||
        text.compare(text.size() - kNoteTail.size(), kNoteTail.size(), kNoteTail) != 0)
        return -1;
    // The last line break followed by `[` starts the note. For example, "abc<br/>[12 more bytes
    // left out]" with "<br/>" keeps "abc" and returns 12.
    const std::size_t open = text.rfind(lineBreak + kNoteHead);
    if (open == std::string::npos) return -1;
    kept = text.substr(0, open);
    // stol reads the digits after `[` and stops at the space that follows them.
    return std::stol(text.substr(open + lineBreak.size() + 1));
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

// Every text from outside is bounded where the entry is written, counted as written (escaped):
// a longer one keeps the longest start that fits with the note, after a whole character, and the
// note says how many bytes of the text were left out. What fits stays byte for byte as before.
TEST_F(LogTest, LongTextsAreCutWhereTheyAreWritten) {
    // The data bound counts bytes as written, after escaping, not bytes as given.
    const std::size_t bound = LogConst::kDataBound;
    struct Case {
        const char* name;
        std::string data;
        bool cut;
    };
    const Case cases[] = {
        {"exactly the bound", std::string(bound, 'a'), false},
        {"one byte over", std::string(bound + 1, 'a'), true},
        {"escapes six times", std::string(200000, '<'), true},
        {"escapes as it fits", repeated("x<", bound / 7), false},
        {"line breaks", repeated("x\r\n", 100000), true},
        {"two-byte characters", repeated("\xC3\xA9", 100000), true},
        // The bound falls at each offset inside a three-byte character.
        {"three-byte, offset 0", repeated("\xE6\x97\xA5", 50000), true},
        {"three-byte, offset 1", "a" + repeated("\xE6\x97\xA5", 50000), true},
        {"three-byte, offset 2", "ab" + repeated("\xE6\x97\xA5", 50000), true},
        {"carriage returns", std::string(300000, '\r') + "\n", true},
    };
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    for (const Case& c : cases) {
        KTALog::DataEvent ev(8, c.data);
        log.Write(ev);
    }
    const auto parts = splitLog(readLog(logPath));
    ASSERT_EQ(parts.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string text = element(parts.entries[i], "data");
        ASSERT_EQ(text.substr(0, 9), "<![CDATA[");
        // Drops the 9-byte `<![CDATA[` and the 3-byte `]]>`, 12 bytes in all.
        text = text.substr(9, text.size() - 12);
        EXPECT_LE(text.size(), bound);
        std::string kept;
        const long left = cutNote(text, "<br/>", kept);
        if (!c.cut) {
            EXPECT_EQ(left, -1);
            // Text that fits is exactly what logDataText would write for it.
            EXPECT_EQ(text, logDataText(c.data).str());
            continue;
        }
        ASSERT_GT(left, 0);
        ASSERT_LE(static_cast<std::size_t>(left), c.data.size());
        // The start kept is that many bytes of the data, written as ever.
        EXPECT_EQ(kept, logDataText(c.data.substr(0, c.data.size() - left)).str());
        // The kept start comes within 64 bytes of the bound, room for the note and a partial
        // character, so the cut keeps the longest start that fits.
        EXPECT_GT(kept.size() + 64, bound);
    }
    ktLog reopened(logPath, "", "ktalog", "1.0", "KTA");
    EXPECT_EQ(reopened.GetEntryCount(), static_cast<int>(std::size(cases)));
    EXPECT_TRUE(archivedFiles().empty());
}

TEST_F(LogTest, LongFieldsAndTaskDataAreCut) {
    // Each `"` escapes to the six bytes `&quot;`, and each `]]>` has to be split inside CDATA, so
    // both grow when written.
    const std::string quotes(100000, '"');
    const std::string sections = repeated("]]>", 100000);
    {
        auto log = processLog();  // with the message table, for the argument's text
        KTALog::TaskEvent ev(8, quotes, sections);
        ev.userId = quotes;
        ev.args.push_back(quotes);
        log->Write(ev);
        KTALog::TaskEvent small(8, "T\"1", "<task/>");
        small.userId = "u&1";
        small.args.push_back("a<1");
        log->Write(small);
    }
    const auto parts = splitLog(readLog(logPath));
    ASSERT_EQ(parts.entries.size(), 2u);
    const std::string& e = parts.entries[0];
    const std::string xlate = element(e, "xlates");
    const std::string prefix = "<xlate lang=\"en\">Eight ";
    ASSERT_EQ(xlate.substr(0, prefix.size()), prefix);
    const std::string fields[] = {element(e, "userId"), element(e, "taskid"),
                                  xlate.substr(prefix.size(), xlate.size() - prefix.size() - 8)};
    for (const std::string& field : fields) {
        EXPECT_LE(field.size(), LogConst::kFieldBound);
        std::string kept;
        // In these fields the note's line break is CR LF, not `<br/>` as in data.
        const long left = cutNote(field, "\r\n", kept);
        ASSERT_GT(left, 0);
        EXPECT_EQ(kept, logEscapeText(quotes.substr(0, quotes.size() - left)).str());
    }
    // Task data is cut outside a split "]]>", so the section still closes where it should.
    const std::string taskData = element(e, "taskData");
    // Task data is bounded like data, plus the 12 bytes of the CDATA markers.
    EXPECT_LE(taskData.size(), LogConst::kDataBound + 12);
    std::string kept;
    // The final `]]>` closes the section and is removed before the note is read.
    const long left = cutNote(taskData.substr(0, taskData.size() - 3), "\r\n", kept);
    ASSERT_GT(left, 0);
    EXPECT_EQ("<![CDATA[" + logEscapeCdata(sections.substr(0, sections.size() - left)).str(), kept);
    // Texts that fit are written as ever.
    EXPECT_EQ(element(parts.entries[1], "userId"), "u&amp;1");
    EXPECT_EQ(element(parts.entries[1], "taskid"), "T&quot;1");
    EXPECT_EQ(element(parts.entries[1], "xlates"), "<xlate lang=\"en\">Eight a&lt;1</xlate>");
    EXPECT_EQ(element(parts.entries[1], "taskData"), "<![CDATA[<task/>]]>");
    // The whole file is still well-formed once the closing tag is added.
    EXPECT_TRUE(logtest::wellFormed(readLog(logPath) + "</ktalog>"));
}

// A cut field's note counts bytes of the text, whatever its characters: the bytes kept and the
// count left out add up to the text's bytes.
TEST_F(LogTest, ACutFieldCountsTheBytesOfTheTextItLeftOut) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"two-byte", repeated("\xC3\xA9", 10000)},
        {"three-byte", repeated("\xE6\x97\xA5", 7000)},
        {"three-byte, offset 1", "a" + repeated("\xE6\x97\xA5", 7000)},
        {"three-byte, offset 2", "ab" + repeated("\xE6\x97\xA5", 7000)},
        {"mixed", repeated("a\xC3\xA9\xE6\x97\xA5", 4000)},
    };
    {
        auto log = processLog();  // with the message table, for the argument's text
        for (const Case& c : cases) {
            KTALog::TaskEvent ev(8, c.text, "");
            ev.userId = c.text;
            ev.args.push_back(c.text);
            log->Write(ev);
        }
    }
    const auto parts = splitLog(readLog(logPath));
    ASSERT_EQ(parts.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& e = parts.entries[i];
        const std::string xlate = element(e, "xlates");
        const std::string prefix = "<xlate lang=\"en\">Eight ";
        ASSERT_EQ(xlate.substr(0, prefix.size()), prefix);
        const std::string fields[] = {
            element(e, "userId"), element(e, "taskid"),
            xlate.substr(prefix.size(), xlate.size() - prefix.size() - 8)};
        for (const std::string& field : fields) {
            std::string kept;
            const long left = cutNote(field, "\r\n", kept);
            ASSERT_GT(left, 0);
            // The kept bytes plus the bytes the note counts give the text's full length in bytes,
            // not in characters.
            EXPECT_EQ(kept.size() + static_cast<std::size_t>(left), c.text.size());
            // The kept part is a byte-exact start of the text, so the cut fell between characters.
            EXPECT_EQ(kept, c.text.substr(0, kept.size()));
        }
    }
}
