// Manifest readers on small files, and the related files fetched from the repository stand-in.
#include "agent/install/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/install/enginestate.h"
#include "tests/agent/install/repofixture.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using installtest::messageText;

class ManifestTest : public installtest::RepositoryTest {
protected:
    // Writes the body to m.xml in the cache and returns its path; each call overwrites the
    // previous file.
    std::string manifest(const std::string& body) {
        const std::string path = cache("m.xml");
        testsupport::writeFile(path, body);
        return path;
    }
    // Entry 703 written once with the manifest text, and the status.
    void expectReported(int status) {
        const auto entries = data_->entries(703);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].taskId, "KTA0000000042");
        EXPECT_EQ(entries[0].data, messageText(253, {}));
        // downloadStatus distinguishes why a manifest could not be used: 1 and 2 in the cases
        // below.
        EXPECT_EQ(task().downloadStatus, status);
    }
    // A new AgentData gives each reader call an empty log, and a default task clears any
    // downloadStatus left by the previous call.
    void freshLog() {
        data_.reset();
        data_ = std::make_unique<installtest::AgentData>();
        setTask(InstallTask());
    }
};

// The name is the first filename in document order at any depth, so "deep.vlexe" wins over
// "later". A name with path parts, "..", or the reserved names srextinv.xml, SourceClient and cgi
// is rejected and read as empty. A root element that is itself a filename does not count, and text
// that is not XML yields empty.
TEST_F(ManifestTest, Readers) {
    struct Case {
        std::string body, name, version, key;
    } cases[] = {
        {"<m><x><filename>deep.vlexe</filename></x><filename>later</filename>"
         "<version value=\"2.1\"/><sw_key name=\"k1\"/></m>",
         "deep.vlexe", "2.1", "k1"},
        {"<m><filename/><version value=\"\"/></m>", "", "", ""},
        {"<m><filename>../x</filename></m>", "", "", ""},
        {"<m><filename>a/b</filename></m>", "", "", ""},
        {"<m><filename>..</filename></m>", "", "", ""},
        {"<m><filename>srextinv.xml</filename></m>", "", "", ""},
        {"<m><filename>SourceClient</filename></m>", "", "", ""},
        {"<m><filename>cgi</filename></m>", "", "", ""},
        {"<filename>root-is-no-match</filename>", "", "", ""},
        {"not xml", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string path = manifest(c.body);
        freshLog();
        EXPECT_EQ(readManifestFileName(path), c.name);
        // Only the file-name reader is checked for reporting an empty result, with entry 703 and
        // status 1; the version and key readers are checked only for their returned value.
        if (c.name.empty()) expectReported(1);
        freshLog();
        EXPECT_EQ(readManifestVersion(path), c.version);
        freshLog();
        EXPECT_EQ(readManifestSoftwareKey(path), c.key);
    }
    freshLog();
    EXPECT_EQ(readManifestFileName(cache("missing.xml")), "");
    expectReported(1);
}

TEST_F(ManifestTest, RelatedFilesFetchedAndInstallerChosen) {
    offer("install.sh", "#!/bin/sh\n");
    offer("lib.rpm", "lib");
    offer("readme.txt", "never fetched");
    script("");
    InstallTask t;
    t.packages.resize(1);
    setTask(t);
    PackageEntry& entry = installEngine().currentInstallTask.packages[0];
    const std::string path = manifest(
        "<m><related_files><related_file><filename>readme.txt</filename></related_file>"
        "<related_file><filename>install.sh</filename></related_file></related_files>"
        "<related_files><related_file><filename>lib.rpm</filename></related_file>"
        "</related_files></m>");
    // Files from every related_files list are considered; readme.txt is never requested. The
    // install script is returned as "./install.sh". Each fetched file goes into the entry's
    // cleanup list in fetch order. Each request names the package in catref.
    EXPECT_EQ(fetchRelatedFiles(path, "p1.rpm.tar.gz", repositoryUrl(), "", entry), "./install.sh");
    EXPECT_EQ(task().packages[0].cleanupFiles,
              (std::deque<std::string>{cache("install.sh"), cache("lib.rpm")}));
    const auto requests = repositoryRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].line,
              "GET /ktrepository/repository?file=install.sh&catref=p1.rpm.tar.gz HTTP/1.0");

    // Fetched for this task and still there: not fetched again; with a suffix it comes first.
    script("");
    // Files already fetched for this task and still present are not requested again. After lib.rpm
    // is deleted, only lib.rpm is requested again. The suffix comes before catref, and catref
    // holds the base name of "/c/p2.rpm.tar.gz".
    EXPECT_EQ(
        fetchRelatedFiles(path, "/c/p2.rpm.tar.gz", repositoryUrl(), "&manufacturer=M", entry),
        "./install.sh");
    EXPECT_TRUE(repositoryRequests().empty());
    fs::remove(cache("lib.rpm"));
    EXPECT_EQ(
        fetchRelatedFiles(path, "/c/p2.rpm.tar.gz", repositoryUrl(), "&manufacturer=M", entry),
        "./install.sh");
    ASSERT_EQ(repositoryRequests().size(), 1u);
    EXPECT_EQ(repositoryRequests()[0].line,
              "GET /ktrepository/repository?file=lib.rpm&manufacturer=M&catref=p2.rpm.tar.gz "
              "HTTP/1.0");
}

// No related_files gives status 1. An empty list, an entry without a filename, or an entry with
// two filenames gives status 2. A list without an install script gives status 1. A script whose
// fetch fails writes no 703 entry and leaves status 4.
TEST_F(ManifestTest, RelatedFileListsThatCannotBeUsed) {
    offer("install.sh", "#!/bin/sh\n");
    offer("tool.rpm", "x");
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"<m/>", 1},
        {"<m><related_files/></m>", 2},
        {"<m><related_files><related_file><filename>install.sh</filename></related_file>"
         "<related_file/></related_files></m>",
         2},
        {"<m><related_files><related_file><filename>tool.rpm</filename></related_file>"
         "<related_file><filename>myinstall.sh</filename></related_file></related_files></m>",
         -1},  // myinstall.sh cannot be fetched: the fetch reports it
        {"<m><related_files><related_file><filename>tool.rpm</filename></related_file>"
         "</related_files></m>",
         1},
        {"<m><related_files><related_file><filename>install.sh</filename>"
         "<filename>x</filename></related_file></related_files></m>",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        script("myinstall.sh:404");
        freshLog();
        InstallTask t;
        t.packages.resize(1);
        setTask(t);
        PackageEntry& entry = installEngine().currentInstallTask.packages[0];
        EXPECT_EQ(fetchRelatedFiles(manifest(c.body), "p.rpm.tar.gz", repositoryUrl(), "", entry),
                  "");
        if (c.status == -1) {
            EXPECT_TRUE(data_->entries(703).empty());
            EXPECT_EQ(task().downloadStatus, 4);
        } else {
            expectReported(c.status);
        }
        // The fetched files are removed so that the next case has to fetch them again.
        fs::remove(cache("install.sh"));
        fs::remove(cache("tool.rpm"));
    }
}

}  // namespace
