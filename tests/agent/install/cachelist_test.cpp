// Cache listings and the clean-up on a real cache folder.
#include "agent/install/cachelist.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/install/instthrd.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace fs = std::filesystem;

namespace {

// Each test starts from an existing cache folder made in SetUp and checks what the code under test
// finds or leaves there.
class CacheListTest : public testsupport::TempRootTest {
protected:
    void SetUp() override { fs::create_directories(cache()); }
    // The name is appended to the cache path as is, so a subpath such as "qvlod/a" or
    // "cgi/socket0" lands inside the cache, and an empty name gives the folder itself.
    std::string cache(const std::string& name = "") const { return getInstallCacheDir() + name; }
    void put(const std::string& name) { testsupport::writeFile(cache(name), "x"); }
    // Lists only the top-level names, sorted so that comparisons do not depend on the order the
    // directory iterator yields.
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(cache())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// With nothing cached every finder answers with an empty string, and the clean-up runs on the
// empty folder without leaving anything behind.
TEST_F(CacheListTest, EmptyCacheListsNothing) {
    EXPECT_EQ(findCachedInstallScript(), "");
    EXPECT_EQ(findCachedDeploymentPackage(), "");
    EXPECT_EQ(findCachedUpdateToolPackage(), "");
    EXPECT_EQ(findUnpackedUpdateTool(), "");
    cleanCacheDir();
    EXPECT_TRUE(left().empty());
}

TEST_F(CacheListTest, Listings) {
    for (const char* name : {"install1.sh", "install2.sh", "qvbavo-2.0.linux.tar.gz",
                             "qvbavo-1.0.linux.tar.gz", "qvlod-1.0.rpm", "qvlod"})
        put(name);
    EXPECT_EQ(findCachedInstallScript(), "install2.sh");
    EXPECT_EQ(findCachedDeploymentPackage(), "qvbavo-1.0.linux.tar.gz");
    EXPECT_EQ(findCachedUpdateToolPackage(), "");  // .rpm packages are never listed
    EXPECT_EQ(findUnpackedUpdateTool(), "qvlod");
    put("qvlod-2.0.vlexe");
    // In byte order "qvlod-10.0.vlexe" sorts before "qvlod-2.0.vlexe" because '1' is less than
    // '2', so the expected answer shows the names are compared bytewise, not as versions.
    put("qvlod-10.0.vlexe");
    EXPECT_EQ(findCachedUpdateToolPackage(), "qvlod-10.0.vlexe");  // LC_ALL=C order

    // A folder named qvlod lists its entries in reverse.
    fs::remove(cache("qvlod"));
    put("qvlod/a");
    put("qvlod/b");
    // With entries a and b in the folder, the reversed listing puts b first.
    EXPECT_EQ(findUnpackedUpdateTool(), "b");
}

TEST_F(CacheListTest, CleanUpKeepsCachesFoldersAndNamesWithCgiOrEn) {
    for (const char* name :
         {"loclinv.xml", "srextinv.xml", "vertbls.xml", "SourceClient", "qvlod", "qvlod-2.0.vlexe",
          "install.sh", "depinstall.out", "two words.rpm", ".hidden", "opt/qv/qvlod/bin/qvlod"})
        put(name);
    // The folder gets a file of its own, so the check below shows a kept folder keeps its contents
    // too.
    fs::create_directories(cache("cgi"));
    put("cgi/socket0");
    // The clean-up must leave the process's working directory as it found it, which the last check
    // compares.
    const std::string ownDir = fs::current_path();
    cleanCacheDir();
    EXPECT_EQ(left(),
              (std::vector<std::string>{".hidden", "SourceClient", "cgi", "loclinv.xml", "opt",
                                        "srextinv.xml", "two words.rpm", "vertbls.xml"}));
    EXPECT_TRUE(fs::exists(cache("cgi/socket0")));
    EXPECT_EQ(fs::current_path(), ownDir);
}

}  // namespace
