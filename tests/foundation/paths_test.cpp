/*
 * Exercises the path and file helpers against a temporary root set up by the fixture, so every
 * fixed location the helpers compute lands under that root rather than in the real file system.
 * The tests cover computed locations and which calls create folders, file tests and sizes,
 * deletion, copying and moving, resolving a path inside a served folder, CR LF conversion,
 * temporary files, file handles and descriptor flags. Paths are built with r(), which places an
 * absolute path inside the current root.
 */
#include "foundation/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "foundation/osexception.h"
#include "foundation/root.h"
#include "tests/support/nofileaccessoverride.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Keeps only the low twelve permission bits; 0 when stat fails, so a missing path matches no
// expected mode.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// r() is shorthand for root_.under, spelling an absolute path inside the fixture's temporary root.
class Paths : public testsupport::TempRootTest {
protected:
    std::string r(const char* abs) const { return root_.under(abs); }
};

TEST_F(Paths, FixedLocationsLieUnderTheRoot) {
    EXPECT_EQ(OsUtil::getInstallDir().str(), r("/opt/qv/ktagent/"));
    EXPECT_EQ(OsUtil::getEtcDir().str(), r("/opt/qv/ktagent/etc/"));
    EXPECT_EQ(OsUtil::getWebAppDataDir().str(), r("/opt/qv/qvwrx/data/webapp-data/ktagent/"));
    EXPECT_EQ(OsUtil::getVersion().str(), "7.3.2-0");
    EXPECT_FALSE(exists(r("/opt/qv/ktagent/etc")));  // plain locations create nothing

    // Asking for the config file path is what creates the etc folder, and with mode 0700.
    EXPECT_EQ(OsUtil::getConfigFilePath().str(), r("/opt/qv/ktagent/etc/ktagent.conf"));
    EXPECT_EQ(modeOf(r("/opt/qv/ktagent/etc")), 0700u);
    EXPECT_EQ(OsUtil::getMessageFilePath().str(), r("/opt/qv/ktagent/etc/ktagent.msg"));
    EXPECT_EQ(OsUtil::getIniFilePath().str(), r("/opt/qv/ktagent/etc/ktagent.ini"));

    const std::string exe = OsUtil::getExecutablePath().str();
    // The program name is the part after the last slash of the executable path.
    const std::string program = exe.substr(exe.rfind('/') + 1);
    EXPECT_EQ(program, "foundation_tests");
    EXPECT_EQ(OsUtil::getLogFilePath().str(),
              r("/var/spool/daltrix/ktagent/log/") + program + ".log");
    // The log path likewise makes its folder.
    EXPECT_TRUE(OsUtil::isDirectory(r("/var/spool/daltrix/ktagent/log")));

    EXPECT_EQ(OsUtil::getTempDir().str(), r("/var/spool/daltrix/ktagent/temp/"));
    // rmdir succeeds only on an empty folder, so this also shows getTempDir left nothing in it.
    ASSERT_EQ(rmdir(r("/var/spool/daltrix/ktagent/temp").c_str()), 0);
    OsUtil::getTempDir();  // made again on every call
    EXPECT_TRUE(OsUtil::isDirectory(r("/var/spool/daltrix/ktagent/temp")));
}

// Remembered locations follow whichever root is current: inside the block they use the nested
// TempRoot's spelling, after it the first one again.
TEST_F(Paths, CachedLocationsFollowANewRoot) {
    const std::string first = OsUtil::getConfigFilePath().str();
    {
        testsupport::TempRoot other;
        EXPECT_EQ(OsUtil::getConfigFilePath().str(),
                  other.under("/opt/qv/ktagent/etc/ktagent.conf"));
        EXPECT_EQ(OsUtil::getEtcDir().str(), other.under("/opt/qv/ktagent/etc/"));
    }
    EXPECT_EQ(OsUtil::getConfigFilePath().str(), first);
}

TEST_F(Paths, FileTestsSizesAndDeletion) {
    const std::string file = r("/f.txt"), dir = r("/d"), missing = r("/missing");
    writeFile(file, std::string(3000, 'x'));
    ASSERT_TRUE(mkdirRecursive(dir));
    ASSERT_EQ(symlink(file.c_str(), r("/link").c_str()), 0);

    EXPECT_TRUE(OsUtil::isFile(file));
    // isFile follows the symbolic link to the regular file it points at.
    EXPECT_TRUE(OsUtil::isFile(r("/link")));
    EXPECT_FALSE(OsUtil::isFile(dir));
    EXPECT_FALSE(OsUtil::isFile(""));
    EXPECT_TRUE(OsUtil::isDirectory(dir));
    EXPECT_FALSE(OsUtil::isDirectory(file));
    EXPECT_FALSE(OsUtil::isDirectory(""));

    EXPECT_EQ(OsUtil::getFileSize(file), 3000u);
    // A folder, a missing path and the empty string all give 0, so 0 cannot tell an empty file
    // from a failure.
    EXPECT_EQ(OsUtil::getFileSize(dir), 0u);
    EXPECT_EQ(OsUtil::getFileSize(missing), 0u);
    EXPECT_EQ(OsUtil::getFileSize(""), 0u);

    // Nothing to delete counts as done.
    EXPECT_TRUE(OsUtil::deleteFile(""));
    // A folder counts as done but is left in place.
    EXPECT_TRUE(OsUtil::deleteFile(dir));
    EXPECT_TRUE(OsUtil::isDirectory(dir));
    EXPECT_TRUE(OsUtil::deleteFile(missing));
    EXPECT_TRUE(OsUtil::deleteFile(file));
    EXPECT_FALSE(exists(file));
}

TEST_F(Paths, DeleteFileReportsAFailedRemoval) {
    const std::string dir = r("/ro"), file = r("/ro/f");
    writeFile(file, "x");
    testsupport::NoFileAccessOverride likeAnyUser;  // so the folder's mode binds root too
    if (geteuid() == 0 && !likeAnyUser.active()) GTEST_SKIP() << "cannot drop root's override";
    // With the folder at 0500 an entry inside it cannot be unlinked; the mode is restored
    // afterwards so the fixture can remove the tree.
    chmod(dir.c_str(), 0500);
    EXPECT_FALSE(OsUtil::deleteFile(file));
    EXPECT_TRUE(exists(file));
    chmod(dir.c_str(), 0700);
}

TEST_F(Paths, MkdirRecursive) {
    ASSERT_EQ(mkdir(r("/a").c_str(), 0755), 0);
    EXPECT_TRUE(mkdirRecursive(r("/a/b/c/")));
    // New levels get 0700 while the existing /a keeps its 0755; the trailing slash is accepted.
    EXPECT_EQ(modeOf(r("/a/b")), 0700u);
    EXPECT_EQ(modeOf(r("/a/b/c")), 0700u);
    EXPECT_TRUE(mkdirRecursive(r("/a/b/c")));  // exists already
    EXPECT_TRUE(OsUtil::createDirectory(r("/x/y")));

    writeFile(r("/plain"), "x");
    // An existing plain file at the target counts as failure, not as a folder already there.
    EXPECT_FALSE(mkdirRecursive(r("/plain")));
    // A file in the way: the directory cannot be made, and that is reported.
    EXPECT_FALSE(mkdirRecursive(r("/plain/sub/dir")));
    EXPECT_FALSE(mkdirRecursive(""));
}

TEST_F(Paths, RemoveDirectoryContentsKeepsLinkTargets) {
    const std::string target = r("/keep"), tree = r("/tree");
    writeFile(target + "/precious", "p");
    writeFile(tree + "/one", "1");
    writeFile(tree + "/sub/deeper/two", "2");
    // The link inside the tree points at a folder outside it; clearing the tree must remove the
    // link itself, not what it points to.
    ASSERT_EQ(symlink(target.c_str(), (tree + "/sub/link").c_str()), 0);

    EXPECT_TRUE(removeDirectoryContents(tree));
    EXPECT_TRUE(OsUtil::isDirectory(tree));
    EXPECT_FALSE(exists(tree + "/sub"));
    EXPECT_EQ(readFile(target + "/precious"), "p");

    writeFile(tree + "/again", "a");
    // false empties the folder and keeps it; true removes the folder as well.
    EXPECT_TRUE(OsUtil::removeDirectory(tree, false));
    EXPECT_TRUE(OsUtil::isDirectory(tree));
    EXPECT_TRUE(OsUtil::removeDirectory(tree, true));
    EXPECT_FALSE(exists(tree));

    EXPECT_FALSE(removeDirectoryContents(""));
    // A missing folder is a failure for both helpers, unlike deleteFile on a missing file.
    EXPECT_FALSE(removeDirectoryContents(r("/missing")));
    EXPECT_FALSE(OsUtil::removeDirectory(r("/missing"), true));
}

TEST_F(Paths, RealPathInsideAFolder) {
    const std::string folder = r("/served"), outside = r("/secret");
    writeFile(folder + "/page.htm", "p");
    writeFile(folder + "/sub/deep.css", "d");
    writeFile(outside, "s");
    // A sibling whose name begins with the folder's name, so only a whole-component comparison
    // keeps it out.
    writeFile(r("/servedtwin/page.htm"), "t");
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/toSecret.htm").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (folder + "/passwd.htm").c_str()), 0);
    ASSERT_EQ(symlink(r("/").c_str(), (folder + "/up").c_str()), 0);
    ASSERT_EQ(symlink("sub/deep.css", (folder + "/inner.css").c_str()), 0);
    // The folder reachable under another name; since both sides are resolved, its page still maps
    // into the folder.
    ASSERT_EQ(symlink(folder.c_str(), r("/alias").c_str()), 0);

    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {folder + "/page.htm", folder + "/page.htm"},
        {folder + "/./sub/../page.htm", folder + "/page.htm"},
        {folder + "/inner.css", folder + "/sub/deep.css"},  // a link that stays inside
        {r("/alias/page.htm"), folder + "/page.htm"},       // the folder reached by a link
        {folder + "/toSecret.htm", ""},                     // a link to a file outside
        {folder + "/passwd.htm", ""},                       // a link out of the root
        {folder + "/up/secret", ""},                        // a folder link leading out
        {folder + "/../secret", ""},                        // dot-dot out
        {folder + "/../servedtwin/page.htm", ""},           // a sibling sharing the prefix
        {folder + "/sub", ""},                              // a folder, not a file
        {folder + "/missing.htm", ""},
        {"", ""},
    };
    // Each case runs with and without a trailing slash on the folder; the result is the resolved
    // path of a regular file inside the resolved folder, otherwise empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(OsUtil::realPathInside(c.path, folder), c.expected);
        EXPECT_EQ(OsUtil::realPathInside(c.path, folder + "/"), c.expected);
    }
    // A folder that cannot be resolved, missing or empty, refuses every path.
    EXPECT_EQ(OsUtil::realPathInside(folder + "/page.htm", r("/missing")), "");
    EXPECT_EQ(OsUtil::realPathInside(folder + "/page.htm", ""), "");
}

TEST_F(Paths, CopyAndMove) {
    const std::string big(10000, 'b');
    const std::string src = r("/src"), dst = r("/dst");
    writeFile(src, big);
    writeFile(dst, "old");

    // errno is cleared first so the EEXIST seen next can only come from the refused copy with the
    // no-overwrite flag set.
    errno = 0;
    EXPECT_FALSE(CopyFile(src.c_str(), dst.c_str(), true));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(dst), "old");
    EXPECT_TRUE(CopyFile(src.c_str(), dst.c_str(), false));
    EXPECT_EQ(readFile(dst), big);
    EXPECT_FALSE(CopyFile(r("/missing").c_str(), dst.c_str(), false));
    EXPECT_FALSE(CopyFile(src.c_str(), r("/no/such/dir/f").c_str(), false));

    // The source is removed after the copy, so a second move of the now missing source fails.
    EXPECT_TRUE(moveFileByCopy(src, r("/bycopy")));
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(readFile(r("/bycopy")), big);
    EXPECT_FALSE(moveFileByCopy(src, r("/again")));

    // moveFile makes the target's directories and replaces an existing file on request.
    writeFile(r("/m1"), "new");
    writeFile(r("/deep/dir/m2"), "old");
    // With replace set, the existing target is overwritten and the source removed.
    EXPECT_TRUE(OsUtil::moveFile(r("/m1"), r("/deep/dir/m2"), true));
    EXPECT_EQ(readFile(r("/deep/dir/m2")), "new");
    EXPECT_FALSE(exists(r("/m1")));
    writeFile(r("/m3"), "3");
    EXPECT_TRUE(OsUtil::moveFile(r("/m3"), r("/fresh/a/b/m3"), false));
    // Missing target folders are made with mode 0700.
    EXPECT_EQ(modeOf(r("/fresh/a")), 0700u);
    EXPECT_EQ(readFile(r("/fresh/a/b/m3")), "3");
    EXPECT_FALSE(OsUtil::moveFile("", r("/x"), false));
    EXPECT_FALSE(OsUtil::moveFile(r("/x"), "", false));
    EXPECT_FALSE(OsUtil::moveFile(r("/missing"), r("/x"), true));
}

TEST_F(Paths, FullPath) {
    // The working directory is saved and restored at the end, since chdir changes it for the whole
    // test process.
    char* cwdBefore = getcwd(nullptr, 0);
    ASSERT_TRUE(mkdirRecursive(r("/a")));
    ASSERT_EQ(chdir(r("/a").c_str()), 0);
    char* cwd = getcwd(nullptr, 0);  // the real spelling of the folder
    const std::string here(cwd);
    std::free(cwd);

    // With a null buffer the result is allocated and the caller frees it.
    char* p = fullpath(nullptr, "b", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), here + "/b");
    std::free(p);

    char buf[600];
    EXPECT_EQ(fullpath(buf, "b", sizeof buf), buf);
    EXPECT_EQ(std::string(buf), here + "/b");
    // An empty relative path yields the working directory itself, with no trailing slash.
    EXPECT_EQ(fullpath(buf, "", sizeof buf), buf);
    EXPECT_EQ(std::string(buf), here);

    p = fullpath(buf, "/abs/path", sizeof buf);  // always a new copy
    ASSERT_NE(p, nullptr);
    // The result differs from buf, so here the caller owns it and must free it.
    EXPECT_NE(p, buf);
    EXPECT_STREQ(p, "/abs/path");
    std::free(p);

    char small[4];
    errno = 0;
    // Four bytes cannot hold the working directory plus "/b", so the call fails with ERANGE
    // instead of writing a cut-off path.
    EXPECT_EQ(fullpath(small, "b", sizeof small), nullptr);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    // A 600-character relative path is refused with ERANGE even though no buffer size was imposed.
    EXPECT_EQ(fullpath(nullptr, std::string(600, 'x').c_str(), 0), nullptr);
    EXPECT_EQ(errno, ERANGE);

    ASSERT_EQ(chdir(cwdBefore), 0);
    std::free(cwdBefore);
}

TEST_F(Paths, ConvertCrLfToLf) {
    // 100 bytes with 2 pairs: 2 > 100 / 80, converted; a lone CR stays, also at the very end.
    std::string small = "ab\r\ncd\rx\r\n";
    small += std::string(100 - small.size() - 1, 'z') + "\r";
    ASSERT_EQ(small.size(), 100u);
    const std::string f1 = r("/script1");
    writeFile(f1, small);
    chmod(f1.c_str(), 0600);
    // The second argument is the mode the file ends up with: 0755 instead of its 0600.
    EXPECT_TRUE(OsUtil::convertCrLfToLf(f1, 0755));
    // The first 10 bytes lose their 2 CRs, so 100 bytes become 98: 8 bytes, 89 z's and the final
    // CR.
    std::string expected = "ab\ncd\rx\n" + std::string(100 - 10 - 1, 'z') + "\r";
    EXPECT_EQ(readFile(f1), expected);
    EXPECT_EQ(modeOf(f1), 0755u);

    // 800 bytes in ten lines of 80 with CR LF: 10 > 10 is false, not converted.
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += std::string(78, 'l') + "\r\n";
    const std::string f2 = r("/script2");
    writeFile(f2, lines);
    chmod(f2.c_str(), 0640);
    // Mode 0 leaves the file's mode as it was, here 0640.
    EXPECT_TRUE(OsUtil::convertCrLfToLf(f2, 0));
    EXPECT_EQ(readFile(f2), lines);
    EXPECT_EQ(modeOf(f2), 0640u);
    EXPECT_TRUE(OsUtil::convertCrLfToLf(f2, 0700));  // only the mode changes
    EXPECT_EQ(readFile(f2), lines);
    EXPECT_EQ(modeOf(f2), 0700u);

    // Many pairs early: converted, and no temporary file is left beside it.
    std::string dense;
    // 200 pairs in 1200 bytes, far above 1200 / 80 = 15.
    for (int i = 0; i < 200; ++i) dense += "echo\r\n";
    const std::string f3 = r("/dir3/script3");
    writeFile(f3, dense);
    EXPECT_TRUE(OsUtil::convertCrLfToLf(f3, 0));
    std::string lf;
    for (int i = 0; i < 200; ++i) lf += "echo\n";
    EXPECT_EQ(readFile(f3), lf);
    EXPECT_TRUE(removeDirectoryContents(r("/dir3")));

    // An empty path and a missing file both fail.
    EXPECT_FALSE(OsUtil::convertCrLfToLf("", 0));
    EXPECT_FALSE(OsUtil::convertCrLfToLf(r("/missing"), 0));
}

TEST_F(Paths, TempFileLivesInTheTemporaryDirectory) {
    std::string made;
    {
        OsUtil::TempFile temp;
        made = temp.path.str();
        ASSERT_FALSE(made.empty());
        // The made path begins with the temp folder's resolved spelling, so the expected prefix is
        // taken from realpath rather than r().
        char* real = realpath(r("/var/spool/daltrix/ktagent/temp").c_str(), nullptr);
        const std::string tempDir = std::string(real) + "/";
        std::free(real);
        EXPECT_EQ(made.substr(0, tempDir.size()), tempDir);
        EXPECT_EQ(made.substr(tempDir.size(), 11), "DTXTempFile");
        // The name after the folder is 17 characters: the 11-character prefix checked above plus 6
        // more.
        EXPECT_EQ(made.size(), tempDir.size() + 17);
        EXPECT_TRUE(OsUtil::isFile(made));
        EXPECT_EQ(modeOf(made), 0600u);
    }
    // Leaving the scope deletes the file.
    EXPECT_FALSE(exists(made));

    const std::string own = r("/own/");
    ASSERT_TRUE(mkdirRecursive(own));
    {
        OsUtil::TempFile temp(own.c_str());
        EXPECT_NE(temp.path.str().find("/own/DTXTempFile"), std::string::npos);
    }
    // A folder that does not exist leaves the path empty rather than throwing.
    OsUtil::TempFile failed(r("/no/such/dir/").c_str());
    EXPECT_TRUE(failed.path.isEmpty());
}

TEST_F(Paths, FileHandle) {
    const std::string p = r("/log.txt");
    {
        // The handle both appends and reads; seeking to 0 makes the reads start at the beginning.
        OsUtil::FileHandle h(p, OsUtil::FileHandle::kAppendRead);
        ASSERT_TRUE(h.isOpen());
        EXPECT_EQ(h.append("hello ", 6), 6);
        EXPECT_EQ(h.append(uString("world")), 5);
        EXPECT_EQ(h.seek(0, SEEK_SET), 0);
        uString text;
        EXPECT_EQ(h.readText(text, 5), 5);
        EXPECT_EQ(text.str(), "hello");
        char buf[16] = {};
        EXPECT_EQ(h.read(buf, sizeof buf), 6);
        EXPECT_STREQ(buf, " world");
        EXPECT_EQ(h.readText(text, 4), 5);  // nothing left: the text stays
        EXPECT_EQ(text.str(), "hello");
    }
    EXPECT_EQ(readFile(p), "hello world");

    writeFile(p, std::string("ab\0cd", 5));
    {
        OsUtil::FileHandle h(p, OsUtil::FileHandle::kRead);
        uString text;
        // The text ends at the first NUL byte, so of the five bytes only "ab" arrives, and the
        // count returned is the text's length, 2.
        EXPECT_EQ(h.readText(text, 100), 2);
        EXPECT_EQ(text.str(), "ab");
    }
    {
        // kWrite truncates: the 5-byte file is replaced by the single byte written.
        OsUtil::FileHandle h(p, OsUtil::FileHandle::kWrite);
        EXPECT_EQ(h.append("z", 1), 1);
    }
    EXPECT_EQ(readFile(p), "z");

    // Closed handles: an unknown mode or a path that cannot be opened.
    for (OsUtil::FileHandle* h : {new OsUtil::FileHandle(p, 3),
                                  new OsUtil::FileHandle(r("/missing"), OsUtil::FileHandle::kRead),
                                  new OsUtil::FileHandle(r("/no/dir/f"), 0)}) {
        EXPECT_FALSE(h->isOpen());
        char buf[4];
        uString text("kept");
        // Every operation on a closed handle returns 0 and touches no file.
        EXPECT_EQ(h->append("x", 1), 0);
        EXPECT_EQ(h->read(buf, 4), 0);
        EXPECT_EQ(h->seek(0, SEEK_SET), 0);
        // readText on a closed handle leaves the text as is and returns its length, 4 for "kept".
        EXPECT_EQ(h->readText(text, 4), 4);
        delete h;
    }
    EXPECT_EQ(readFile(p), "z");
    // The failed read open created no file.
    EXPECT_FALSE(exists(r("/missing")));

    try {
        OsUtil::FileHandle h(p, 3);
        // A failed open throws OsUtil::Exception with code 0 and the fixed message checked below,
        // whatever the mode string.
        h.open(r("/no/dir/f"), "rb");
        FAIL() << "no exception";
    } catch (const OsUtil::Exception& e) {
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.message.str(), "Error: Unable to open log file for writing.");
    }

    // A wrapped stream stays open after the handle goes.
    FILE* f = std::fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    { OsUtil::FileHandle h(f); }
    EXPECT_EQ(std::fgetc(f), 'z');
    std::fclose(f);
}

TEST_F(Paths, DescriptorPathsAndCloseOnExec) {
    const std::string p = r("/fd.txt");
    writeFile(p, "x");
    const int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char* real = realpath(p.c_str(), nullptr);
    // The path returned is the resolved spelling, so it is compared against realpath; an invalid
    // descriptor gives an empty string.
    EXPECT_EQ(getPathOfFd(fd), real);
    std::free(real);
    EXPECT_EQ(getPathOfFd(-1), "");

    // In a child, so this test process keeps its own descriptors as they are.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Every open descriptor is marked close-on-exec, standard input and standard error
        // included, as checked.
        OsUtil::setCloseOnExecAll();
        const bool all = (fcntl(fd, F_GETFD) & FD_CLOEXEC) && (fcntl(0, F_GETFD) & FD_CLOEXEC) &&
                         (fcntl(2, F_GETFD) & FD_CLOEXEC);
        // _exit ends the child without running the test framework's exit handlers; the exit code
        // carries the result.
        _exit(all ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's descriptor still lacks the flag, showing the change stayed in the child.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

}  // namespace
