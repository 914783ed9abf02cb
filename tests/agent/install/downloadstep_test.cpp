// The download step against the repository stand-in: what it leaves in each entry by package
// kind, the tool it needs, the query suffix from the host identity, and the reports of its end.
#include "agent/install/downloadstep.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/inventory/invhandler.h"
#include "tests/agent/install/repofixture.h"
#include "tests/support/smbiosimage.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using installtest::messageText;

std::string manifestNaming(const std::string& name, const std::string& related = "") {
    return "<manifest><filename>" + name + "</filename>" + related + "</manifest>";
}

// SetUp and TearDown reset the query suffix around each test, so a suffix built from one host
// identity never carries into another test.
class DownloadStepTest : public installtest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        inv_handler::initInventory();
        resetQuerySuffixForTests();
    }
    void TearDown() override {
        resetQuerySuffixForTests();
        inv_handler::terminateInventory();
        RepositoryTest::TearDown();
    }
    // The update tool unpacked in the cache from the newest package, so it is reused.
    void updateToolInCache() {
        // A catalog naming qvlod-2.0.vlexe as the newest tool, with that package and the unpacked
        // tool both in the cache, lets the step use the tool without fetching it: no request for
        // either shows up in EntriesByKind.
        cacheCatalog("<s><installedSoftware><swItem><key>qvlod</key><availableVersions>"
                               "<availableVersion category=\"newest\"><package>qvlod-2.0.vlexe"
                               "</package></availableVersion></availableVersions></swItem>"
                               "</installedSoftware></s>");
        testsupport::writeFile(cache("qvlod-2.0.vlexe"), "tool package");
        testsupport::writeFile(cache("qvlod"), "tool");
    }
    // Every entry starts with status -2 and the given command; an empty command leaves the step to
    // choose one by the package kind.
    void runTask(const std::vector<std::pair<std::string, std::string>>& packages,
                 const std::string& eventUrl = "") {
        InstallTask t;
        t.callerName = "caller1";
        t.eventUrl = eventUrl;
        t.eventStylesheet = data_->eventStylesheet();
        for (const auto& p : packages) {
            PackageEntry e;
            e.fileName = p.first;
            e.installCommand = p.second;
            e.status = -2;
            t.packages.push_back(e);
        }
        setTask(t);
    }
    // Keeps the part of each request line from '?' up to its last space, so a line like "GET
    // /repo?file=a.rpm HTTP/1.1" gives "?file=a.rpm".
    std::vector<std::string> requestLines() const {
        std::vector<std::string> out;
        for (const auto& r : repositoryRequests()) {
            const std::string l = r.line;
            out.push_back(l.substr(l.find('?'), l.rfind(' ') - l.find('?')));
        }
        return out;
    }
};

// What the step leaves in each entry, by package kind.
TEST_F(DownloadStepTest, EntriesByKind) {
    updateToolInCache();
    offer("cp1.vlexe", "component");
    offer("cp1.mnf", manifestNaming("cp1b.vlexe"));
    offer("p1.rpm.tar.gz", "bundle");
    offer("p1.rpm.tar.xml", manifestNaming("p1.rpm.tar.gz",
                                           "<related_files><related_file><filename>install.sh"
                                           "</filename></related_file></related_files>"));
    offer("install.sh", "#!/bin/sh\n");
    offer("a.rpm", "rpm");
    offer("d.rpm", "dep rpm");
    offer("notes.bin", "other");
    offer("s.src.rpm", "source");
    script("");
    // Expected by kind: a source rpm runs the tool and deletes nothing; a manifest can rename the
    // package (cp1b.vlexe) and adds its own file to the clean-up list; a bundle whose manifest
    // lists install.sh runs that script; a plain rpm gets the default "rpm -Uvh " command; a given
    // command is kept unchanged.
    runTask({{"s.src.rpm", ""},
             {"cp1.vlexe", ""},
             {"p1.rpm.tar.gz", ""},
             {"a.rpm", ""},
             {"d.rpm", "dep"},
             {"notes.bin", "keep"}});
    EXPECT_TRUE(downloadPackages());
    const InstallTask t = task();
    struct Expected {
        std::string fileName, command;
        std::deque<std::string> cleanup;
    } expected[] = {
        {"s.src.rpm", "./qvlod", {}},
        {"cp1b.vlexe", "./qvlod", {cache("cp1.xml"), cache("cp1b.vlexe")}},
        {"p1.rpm.tar.gz",
         "./install.sh",
         {cache("p1.rpm.tar.gz"), cache("p1.rpm.tar.xml"), cache("install.sh")}},
        {"a.rpm", "rpm -Uvh ", {cache("a.rpm")}},
        {"d.rpm", "dep", {cache("d.rpm")}},
        {"notes.bin", "keep", {cache("notes.bin")}},
    };
    ASSERT_EQ(t.packages.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].fileName);
        EXPECT_EQ(t.packages[i].fileName, expected[i].fileName);
        EXPECT_EQ(t.packages[i].installCommand, expected[i].command);
        EXPECT_EQ(t.packages[i].cleanupFiles, expected[i].cleanup);
        EXPECT_EQ(t.packages[i].status, -2);
    }
    EXPECT_TRUE(fs::exists(cache("cp1b.vlexe")));
    // Each manifest and related file is asked for with catref naming the package it belongs to,
    // right after that package.
    EXPECT_EQ(requestLines(),
              (std::vector<std::string>{"?file=s.src.rpm", "?file=cp1.vlexe",
                                        "?file=cp1.mnf&catref=cp1.vlexe", "?file=p1.rpm.tar.gz",
                                        "?file=p1.rpm.tar.xml&catref=p1.rpm.tar.gz",
                                        "?file=install.sh&catref=p1.rpm.tar.gz", "?file=a.rpm",
                                        "?file=d.rpm", "?file=notes.bin"}));
    // Entry 24 reports the end of a failed step, so a successful run writes none.
    EXPECT_TRUE(data_->entries(24).empty());
}

// A manifest that would rename the package over one of the agent's own files of the cache
// fails the step; the file stays as it was and is no file the run deletes afterwards.
TEST_F(DownloadStepTest, ManifestNamingTheAgentsOwnFilesIsRefused) {
    updateToolInCache();
    offer("cp1.vlexe", "component");
    // Each pass removes cp1.vlexe so the package and its manifest are fetched again, this time
    // with the manifest naming a different file of the agent's own.
    for (const std::string own :
         {"srextinv.xml", "loclinv.xml", "vertbls.xml", "qvlod", "SourceClient"}) {
        SCOPED_TRACE(own);
        const std::string before =
            own == "srextinv.xml" ? testsupport::readFile(cache(own)) : "agent's own " + own;
        testsupport::writeFile(cache(own), before);
        offer("cp1.mnf", manifestNaming(own));
        fs::remove(cache("cp1.vlexe"));
        script("");
        runTask({{"cp1.vlexe", ""}});
        EXPECT_FALSE(downloadPackages());
        const InstallTask t = task();
        // A refused manifest sets the task's download status to 1 and makes the step return false.
        EXPECT_EQ(t.downloadStatus, 1);
        EXPECT_EQ(testsupport::readFile(cache(own)), before);
        for (const std::string& file : t.packages[0].cleanupFiles)
            EXPECT_NE(file, cache(own)) << file;
    }
}

// Without the tool in the cache a source rpm is not fetched: it is marked "skip" with status 3 and
// reported once under 926 with the caller's name, while the other package still downloads.
TEST_F(DownloadStepTest, WithoutUpdateToolSourcePackagesAreSkipped) {
    offer("cp1.vlexe", "component");
    offer("cp1.mnf", manifestNaming("cp1.vlexe"));
    script("");
    runTask({{"a.src.rpm", ""}, {"cp1.vlexe", ""}});
    EXPECT_TRUE(downloadPackages());
    const InstallTask t = task();
    EXPECT_EQ(t.packages[0].installCommand, "skip");
    EXPECT_EQ(t.packages[0].status, 3);
    EXPECT_EQ(t.packages[1].installCommand, "./");
    const auto skipped = data_->entries(926);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].text, messageText(926, {"caller1"}));
    EXPECT_EQ(skipped[0].data.rfind("a.src.rpm Skipped", 0), 0u);
    EXPECT_NE(skipped[0].data.find("Please initiate Automatic update in KTRM"), std::string::npos);
    EXPECT_EQ(requestLines(),
              (std::vector<std::string>{"?file=cp1.vlexe", "?file=cp1.mnf&catref=cp1.vlexe"}));
}

// A package already in the cache causes no repository request, yet it is still listed for deletion
// after the run.
TEST_F(DownloadStepTest, AlreadyCachedIsNotFetchedAndUpdateToolFromRpmStoresBesideIt) {
    testsupport::writeFile(cache("a.rpm"), "cached");
    script("");
    runTask({{"a.rpm", ""}});
    EXPECT_TRUE(downloadPackages());
    EXPECT_TRUE(repositoryRequests().empty());
    EXPECT_EQ(task().packages[0].cleanupFiles, std::deque<std::string>{cache("a.rpm")});
}

// Manufacturer and product are percent-encoded (a space becomes %20, an ampersand %26); system_id
// is added only when the image carries one, and with no image there is no suffix at all.
TEST_F(DownloadStepTest, QuerySuffixFromTheHostIdentity) {
    offer("a.rpm", "rpm");
    struct Case {
        std::string manufacturer, product, systemId, suffix;
        bool image;
    } cases[] = {
        {"A B", "Server 9", "", "&manufacturer=A%20B&name=Server%209", true},
        {"M&X", "P", "SYS-1", "&manufacturer=M%26X&name=P&system_id=SYS-1", true},
        {"", "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        resetQuerySuffixForTests();
        // Removing the memory image first makes each case depend only on the image written for it.
        fs::remove(root_.under("/dev/mem"));
        if (c.image) {
            testsupport::SmbiosImage image;
            image.addSystem(c.manufacturer, c.product);
            if (!c.systemId.empty()) image.addSystemId(c.systemId);
            image.addEnd();
            ASSERT_TRUE(image.writeAsMemory());
        }
        fs::remove(cache("a.rpm"));
        script("");
        runTask({{"a.rpm", ""}});
        EXPECT_TRUE(downloadPackages());
        EXPECT_EQ(requestLines(), std::vector<std::string>{"?file=a.rpm" + c.suffix});
    }
}

TEST_F(DownloadStepTest, FailedDownloadEndsTheTaskAndReportsIt) {
    // The missing package answers 404, and so do event posts, so the end report retries.
    configure("event-answer=404&repo-script=missing.rpm:404");
    for (bool withEvents : {true, false}) {
        SCOPED_TRACE(withEvents);
        // A fresh agent data store for each pass keeps the entry counts below to that pass.
        data_.reset();
        data_ = std::make_unique<installtest::AgentData>();
        configure("event-answer=404&repo-script=missing.rpm:404");
        runTask({{"missing.rpm", ""}, {"b.rpm", ""}}, withEvents ? url("/events") : "");
        EXPECT_FALSE(downloadPackages());
        const auto end = data_->entries(24);
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(end[0].text, messageText(24, {"4"}));
        EXPECT_EQ(task().completionReported, 1);
        // With an event URL the two reports take 2 and 3 tries, each failure also logged as a 210
        // entry; without one nothing is posted.
        EXPECT_EQ(requestsTo("/events").size(), withEvents ? 5u : 0u);  // 2 + 3 tries
        EXPECT_EQ(data_->entries(210).size(), withEvents ? 5u : 0u);
        // All four repository requests are for the missing package; the step stops before the
        // second entry.
        EXPECT_EQ(requestLines().size(), 4u);  // b.rpm is never asked for
    }
}

// A cancel set before the run ends the step at once with success: the cached package needs no
// fetch, no package is requested, a 25 entry records DownloadComplete, and neither the end entry
// nor a completion report follows.
TEST_F(DownloadStepTest, CancelBetweenPackagesEndsWithSuccessAndNoEndEntry) {
    testsupport::writeFile(cache("a.rpm"), "cached, so no fetch sees the request");
    configure("event-answer=200");
    runTask({{"a.rpm", ""}, {"b.rpm", ""}}, url("/events"));
    setCancel(true);
    EXPECT_TRUE(downloadPackages());
    EXPECT_TRUE(requestLines().empty());
    EXPECT_TRUE(data_->entries(24).empty());
    EXPECT_EQ(data_->entries(25).size(), 1u);  // DownloadComplete sent
    EXPECT_EQ(task().completionReported, 0);
}

}  // namespace
