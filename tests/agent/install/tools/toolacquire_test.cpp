// Tool acquisition against the repository stand-in with real tool packages (built once per
// test run) and the real tar, rpm2cpio and cpio.
#include "agent/install/toolacquire.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/oskey.h"
#include "tests/agent/install/repofixture.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Directory of tool packages built under the build tree; SetUp copies each of its regular files
// into the repository directory, and the rpm test copies one more from it under another name.
std::string packages() { return testsupport::binaryDir() + "/tests/install-tool-packages"; }

// A version written into the catalog: category becomes the availableVersion attribute. Versions
// are written in the order given, so the later of two "newest" entries is also later in the text.
struct Version {
    std::string category, package;  // package "-" : no package element
};
struct Item {
    std::string key;  // "-" : no key element
    std::vector<Version> versions;
};

// Writes the items without escaping anything, so a name holding a quote must be passed already
// escaped, as the rpm test does with &apos;. For example, {"qvlod", {{"newest", "a.bin"}}} gives
// <swItem><key>qvlod</key><availableVersions><availableVersion
// category="newest"><package>a.bin</package></availableVersion></availableVersions></swItem>
// inside the two wrapper elements.
std::string extendedInventory(const std::vector<Item>& items) {
    std::string xml = "<softwareInventory><installedSoftware>";
    for (const Item& item : items) {
        xml += "<swItem>";
        if (item.key != "-") xml += "<key>" + item.key + "</key>";
        xml += "<availableVersions>";
        for (const Version& v : item.versions) {
            xml += "<availableVersion category=\"" + v.category + "\">";
            if (v.package != "-") xml += "<package>" + v.package + "</package>";
            xml += "</availableVersion>";
        }
        xml += "</availableVersions></swItem>";
    }
    return xml + "</installedSoftware></softwareInventory>";
}

class ToolAcquisitionTest : public installtest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        inv_handler::initInventory();
        // Each regular file of the package directory is offered by the repository under its own
        // file name; subdirectories are skipped.
        for (const auto& e : fs::directory_iterator(packages()))
            if (e.is_regular_file())
                fs::copy_file(e.path(), repoDir_ + "/" + e.path().filename().string());
    }
    void TearDown() override {
        inv_handler::terminateInventory();
        RepositoryTest::TearDown();
    }
    // The tool's key comes second, after an unrelated item that has its own newest, and its newest
    // follows an older version. A pass therefore needs lookup by key and by category, not by
    // position.
    void newest(const std::string& key, const std::string& package) {
        cacheCatalog(extendedInventory({{"other", {{"newest", "x.rpm"}}},
                                                  {key, {{"older", "old"}, {"newest", package}}}}));
    }
    // The file query parameter of each repository request, in order; an empty result means nothing
    // was downloaded.
    std::vector<std::string> requestedFiles() const {
        std::vector<std::string> out;
        for (const auto& r : repositoryRequests()) out.push_back(r.query("file"));
        return out;
    }
    // Permission bits including setuid, setgid and sticky, or 0 when stat fails, so a missing file
    // reads as mode 0. For example, 0500 is owner read and execute only.
    static unsigned mode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

TEST_F(ToolAcquisitionTest, ChoosingThePackage) {
    // requested lists the files the tool search must ask for. In "a newest without package"
    // nothing is asked for, because the later newest, which has no package, wins over the earlier
    // one.
    struct Case {
        std::string what;
        bool deployment;
        std::vector<Item> items;  // empty: no srextinv.xml
        std::vector<std::string> requested;
    } cases[] = {
        {"no extended inventory", false, {}, {}},
        {"the later newest wins",
         false,
         {{"qvlod", {{"newest", "qvlod-1.0.bin"}, {"newest", "qvlod-9.bin"}}}},
         {"qvlod-9.bin"}},
        {"a newest without package",
         false,
         {{"qvlod", {{"newest", "qvlod-1.0.bin"}, {"newest", "-"}}}},
         {}},
        {"an item without key first",
         false,
         {{"-", {}}, {"qvlod", {{"newest", "qvlod-2.0.vlexe"}}}},
         {}},
        {"only the first item of the key",
         false,
         {{"qvlod", {{"older", "qvlod-1.0.bin"}}}, {"qvlod", {{"newest", "qvlod-2.0.vlexe"}}}},
         {}},
        {"deployment name not ending in .tar.gz",
         true,
         {{"qvbavo", {{"newest", "qvbavo-1.0.linux.tar.gz.old"}}}},
         {}},
        {"climbing name refused by the download",
         true,
         {{"qvbavo", {{"newest", "../qvbavo-1.0.linux.tar.gz"}}}},
         {}},
    };
    // The repository serves qvlod-9.bin with text that is no tool package, so every call returns
    // "", and only the request list shows whether it was chosen.
    offer("qvlod-9.bin", "not unpacked");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script("");
        // Any catalog left by an earlier case is removed, so a case with no items runs without
        // srextinv.xml.
        fs::remove(cache("srextinv.xml"));
        if (!c.items.empty()) cacheCatalog(extendedInventory(c.items));
        // Deployment cases take getDeploymentUtility. A name that does not end in .tar.gz, or that
        // climbs with "..", leads to no request.
        const std::string got = c.deployment ? getDeploymentUtility(repositoryUrl(), "")
                                             : getUpdateTool(repositoryUrl(), "");
        EXPECT_EQ(got, "");
        EXPECT_EQ(requestedFiles(), c.requested);
    }
    // A catalog cached for another repository than the task's is not read.
    script("");
    // The last argument caches the catalog for another host. The same text cached next for the
    // task's own repository does lead to a request, so the first call found nothing only because
    // of the host.
    cacheCatalog(extendedInventory({{"qvlod", {{"newest", "qvlod-9.bin"}}}}), "10.9.8.7");
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "");
    EXPECT_EQ(requestedFiles(), std::vector<std::string>());
    cacheCatalog(extendedInventory({{"qvlod", {{"newest", "qvlod-9.bin"}}}}));
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "");
    EXPECT_EQ(requestedFiles(), std::vector<std::string>{"qvlod-9.bin"});
}

// Items nested in items, read in one walk: an item's keys are all those below it, as before.
TEST_F(ToolAcquisitionTest, NestedItemsCountTheKeysBelowThem) {
    // A complete item for the tool's key with a newest package; each case wraps it in another item
    // or places it after one.
    const std::string inner =
        "<swItem><key>qvlod</key><availableVersions><availableVersion category=\"newest\">"
        "<package>qvlod-9.bin</package></availableVersion></availableVersions></swItem>";
    struct Case {
        std::string what, items;
        std::vector<std::string> requested;
    } cases[] = {
        {"an outer item of two keys ends the search",
         "<swItem><key>other</key>" + inner + "</swItem>",
         {}},
        {"an outer item whose one key is its inner item's is the tool's",
         "<swItem><x>" + inner + "</x></swItem>",
         {"qvlod-9.bin"}},
        {"a later item after a nested one",
         "<swItem><key>other</key></swItem>" + inner,
         {"qvlod-9.bin"}},
    };
    offer("qvlod-9.bin", "not unpacked");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script("");
        cacheCatalog("<softwareInventory><installedSoftware>" + c.items +
                                   "</installedSoftware></softwareInventory>");
        // The result is not checked: the served body is no package, so only the requests tell the
        // cases apart.
        getUpdateTool(repositoryUrl(), "");
        EXPECT_EQ(requestedFiles(), c.requested);
    }
}

TEST_F(ToolAcquisitionTest, DeploymentUtilityFetchedUnpackedReusedAndReplaced) {
    // Kept to check at the end that unpacking the archive leaves the process in the directory it
    // started in.
    const std::string ownDir = fs::current_path();
    newest("qvbavo", "qvbavo-1.0.linux.tar.gz");
    script("");
    // The second argument is added to the request's query, as the manufacturer check shows; the
    // result is the unpacked script's path relative to the cache.
    EXPECT_EQ(getDeploymentUtility(repositoryUrl(), "&manufacturer=M"), "./install.sh");
    EXPECT_EQ(requestedFiles(), std::vector<std::string>{"qvbavo-1.0.linux.tar.gz"});
    EXPECT_EQ(repositoryRequests()[0].query("manufacturer"), "M");
    EXPECT_TRUE(fs::exists(cache("install.sh")));

    script("");
    // Same newest as before: the unpacked utility is found and no request is made.
    EXPECT_EQ(getDeploymentUtility(repositoryUrl(), ""), "./install.sh");
    EXPECT_TRUE(requestedFiles().empty());

    // Another newest: the cache is cleaned, the new archive lists install.sh, then uninstall.sh.
    newest("qvbavo", "qvbavo-2.0.linux.tar.gz");
    script("");
    EXPECT_EQ(getDeploymentUtility(repositoryUrl(), ""), "./install.sh");
    EXPECT_EQ(requestedFiles(), std::vector<std::string>{"qvbavo-2.0.linux.tar.gz"});
    // The older archive is gone from the cache, and the new archive's uninstall.sh is present.
    EXPECT_FALSE(fs::exists(cache("qvbavo-1.0.linux.tar.gz")));
    EXPECT_TRUE(fs::exists(cache("uninstall.sh")));
    EXPECT_EQ(fs::current_path(), ownDir);
}

TEST_F(ToolAcquisitionTest, UpdateToolFromVlexe) {
    // A package of an older version is left in the cache to show that it is removed before the new
    // one is fetched.
    testsupport::writeFile(cache("qvlod-1.0.vlexe"), "old");
    newest("qvlod", "qvlod-2.0.vlexe");
    script("");
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "./qvlod");
    EXPECT_EQ(requestedFiles(), std::vector<std::string>{"qvlod-2.0.vlexe"});
    EXPECT_FALSE(fs::exists(cache("qvlod-1.0.vlexe")));  // cleaned first
    // The tool, SourceClient and the package itself each end up with owner read and execute only.
    for (const char* f : {"qvlod", "SourceClient", "qvlod-2.0.vlexe"})
        EXPECT_EQ(mode(cache(f)), 0500u) << f;

    script("");
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "./qvlod");
    EXPECT_TRUE(requestedFiles().empty());

    // The package stays but the tool is gone: nothing is fetched again.
    fs::remove(cache("qvlod"));
    script("");
    // The package is still cached but the tool is not: the call returns "" and fetches nothing, so
    // the cached package alone counts as already fetched.
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "");
    EXPECT_TRUE(requestedFiles().empty());
}

TEST_F(ToolAcquisitionTest, UpdateToolFromRpmAndANameWithBlankAndQuote) {
    newest("qvlod", "qvlod-3.0-1.noarch.rpm");
    script("");
    // The rpm is unpacked with its directory tree into the cache, so the returned path keeps
    // opt/qv/qvlod/bin.
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "./opt/qv/qvlod/bin/qvlod");
    EXPECT_EQ(mode(cache("opt/qv/qvlod/bin/qvlod")), 0500u);
    EXPECT_EQ(mode(cache("opt/qv/qvlod/bin/SourceClient")), 0500u);

    // The cache is emptied so that the next package is fetched again.
    fs::remove_all(cache());
    fs::create_directories(cache());
    // A repository file whose name has a blank and an apostrophe. The catalog carries the
    // apostrophe as &apos;, and the request must carry the decoded name.
    const std::string odd = "qvlod 2.0's.vlexe";
    fs::copy_file(packages() + "/qvlod-2.0.vlexe", repoDir_ + "/" + odd);
    cacheCatalog(extendedInventory({{"qvlod", {{"newest", "qvlod 2.0&apos;s.vlexe"}}}}));
    script("");
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "./qvlod");
    EXPECT_EQ(requestedFiles(), std::vector<std::string>{odd});
}

// cpio keeps every member inside the cache, whatever names the archive holds.
TEST_F(ToolAcquisitionTest, ExtractionNeverLeavesTheCache) {
    testsupport::TempDir bin("kta-bin");
    // An rpm2cpio script, placed first on PATH, prints the prepared evil.cpio from the package
    // directory instead of converting the package, so cpio receives member names that point
    // outside the cache.
    testsupport::writeFile(bin.sub("rpm2cpio"), "#!/bin/sh\ncat '" + packages() + "/evil.cpio'\n");
    chmod(bin.sub("rpm2cpio").c_str(), 0755);
    const std::string path = getenv("PATH");
    setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    newest("qvlod", "qvlod-3.0-1.noarch.rpm");
    script("");
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "");
    // PATH is put back before the checks, so a failed expectation cannot leave the script in use.
    setenv("PATH", path.c_str(), 1);
    // Neither the member named by an absolute path nor the one climbing with ../ lands outside;
    // the climbing member shows up inside the cache instead.
    EXPECT_FALSE(fs::exists(packages() + "/abs/escaped-abs"));
    EXPECT_FALSE(fs::exists(fs::path(cache()).parent_path().parent_path() / "escaped-up"));
    EXPECT_TRUE(fs::exists(cache("escaped-up")));
}

TEST_F(ToolAcquisitionTest, ReadingTheInventoryWaitsForTheInventoryLock) {
    newest("qvlod", "qvlod-9.bin");
    script("");
    // The holder marks its release before the lock goes: a call that waited for the lock sees
    // the mark, one that did not returns during the holder's pause.
    std::atomic<bool> held{false}, releasing{false};
    std::thread holder([&] {
        InventoryLock lock;
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        releasing = true;
    });
    while (!held) std::this_thread::yield();
    EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "");
    EXPECT_TRUE(releasing) << "the tool was sought while the inventory lock was held";
    // Joined only after the checks, while releasing is read as it stood when the call returned.
    holder.join();
}

// Every refusal of the update tool's package says why, in each try's entry 925 and in the last
// one, 201: too slow, in the chunked coding, cut short without a length, from a server whose
// certificate is of an unknown CA or has expired. No tool comes of it, and no body is left. The
// trickled body is too slow by the rate window; a loaded machine's slow head is not.
TEST_F(ToolAcquisitionTest, ARefusedToolPackageSaysWhy) {
    // The rate window given here is the one by which the trickled body counts as too slow.
    const clienttest::ScopedLimits limits(30000, clienttest::kRateWindowMs);
    const struct {
        const char* what;
        const char* switches;
        const char* reason;
    } rows[] = {
        {"too slow", "repo-script=qvlod-2.0.vlexe:trickle-body",
         "HTTP_STATUS: 200, answer too slow"},
        {"chunked", "repo-script=qvlod-2.0.vlexe:chunked",
         "HTTP_STATUS: 200, answer malformed: refused coding"},
        {"cut short", "repo-script=qvlod-2.0.vlexe:cut-unframed",
         "HTTP_STATUS: 200, answer cut short"},
        {"unknown CA", "https-cert=unknownca", "HTTP_STATUS: none, certificate of an unknown CA"},
        {"expired", "https-cert=expired", "HTTP_STATUS: none, certificate expired"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row's switches follow a good-certificate setting in one configuration string.
        configure(std::string("https-cert=good&") + row.switches);
        data_.reset();  // a fresh log; the old one is dropped first
        data_ = std::make_unique<installtest::AgentData>();
        newest("qvlod", "qvlod-2.0.vlexe");
        EXPECT_EQ(getUpdateTool(repositoryUrl(), ""), "");
        // Three tries each log entry 925, and the final refusal logs 201 once.
        const auto tries = data_->entries(925);
        const auto last = data_->entries(201);
        EXPECT_EQ(tries.size(), 3u);
        ASSERT_EQ(last.size(), 1u);
        // rfind with position 0 checks that the entry starts with the reason, so further text may
        // follow it.
        for (const auto& e : tries) EXPECT_EQ(e.data.rfind(row.reason, 0), 0u) << e.data;
        EXPECT_EQ(last[0].data.rfind(row.reason, 0), 0u) << last[0].data;
        EXPECT_TRUE(data_->entries(21).empty());
        EXPECT_FALSE(fs::exists(cache("qvlod-2.0.vlexe")));
        EXPECT_FALSE(fs::exists(cache("qvlod")));
        // No partial body from any try remains among the cache files.
        EXPECT_TRUE(clienttest::cacheFiles().empty());
    }
}

TEST(UpdateToolOsName, ByKey) {
    for (auto c : {std::make_pair("1137", "SUSE_Linux_Enterprise_Server_10"),
                   std::make_pair("2951", "SUSE_Linux_Enterprise_Server_11_64"),
                   std::make_pair("9999", ""), std::make_pair("", "")}) {
        // The key is read from QVKTAUNITYOSKEY. resetOsKeyForTests follows each change so the new
        // value is used; an unknown or empty key maps to "".
        setenv("QVKTAUNITYOSKEY", c.first, 1);
        resetOsKeyForTests();
        EXPECT_EQ(osKeyToUpdateToolOsName(), c.second) << c.first;
    }
    // The variable and the cached key are cleared so later tests do not see the last key.
    unsetenv("QVKTAUNITYOSKEY");
    resetOsKeyForTests();
}

}  // namespace
