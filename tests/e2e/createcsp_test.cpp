// The custom package wizard in the real agent: concurrent requests for the same pages each get
// the page rendered for them, whole, and the check frame shows the busy page while the catalog
// monitor rebuilds the catalog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using testsupport::writeFile;

const char kRoute[] = "/ktrepository/createcsp";
constexpr int kOperatingSystems = 6;

// A catalog with three packages for each of the operating systems os0 to os5.
std::string catalog() {
    std::string text = "<dtxsrcatalog>";
    for (int os = 0; os < kOperatingSystems; ++os)
        for (int p = 0; p < 3; ++p)
            text += "<dtx_package key='pkg" + std::to_string(os) + "-" + std::to_string(p) +
                    ".rpm' keyabs='/srv/repo/' os='os" + std::to_string(os) + "'/>";
    return text + "</dtxsrcatalog>";
}

// What the web host sends for a reply: the body, or the file the agent handed over, read now.
std::string pageText(const cgifront::Reply& reply) {
    return (reply.prefixFlags & 1) ? testsupport::readFile(reply.body) : reply.body;
}

class CreateCspE2e : public DaemonTest {};

TEST_F(CreateCspE2e, ConcurrentRequestsEachGetTheirOwnWholePage) {
    ASSERT_TRUE(writeFile(etc("ktrm/dtxsrcatalog.xml"), catalog()));
    start();
    constexpr int kThreads = 6;
    constexpr int kRounds = 12;
    std::atomic<int> wrong{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The creation page with this request's own name.
                const std::string name = "t" + std::to_string(t) + "r" + std::to_string(round);
                const std::string page =
                    pageText(request(getVars(kRoute, "cspname=" + name + "&pkg=pkg1-0.rpm")));
                const bool pageOk = page.find(">" + name + "<") != std::string::npos &&
                                    page.find("</html>") != std::string::npos &&
                                    page.find("Step 3") != std::string::npos;
                // The check frame for this thread's operating system: its packages only.
                const std::string os = "os" + std::to_string(t % kOperatingSystems);
                const std::string frame =
                    pageText(request(getVars(kRoute, "frame=checkcat&operatingsystem=" + os)));
                int listed = 0;
                for (std::size_t at = frame.find("class=\"key\">pkg"); at != std::string::npos;
                     at = frame.find("class=\"key\">pkg", at + 1))
                    ++listed;
                const bool frameOk =
                    listed == 3 &&
                    frame.find(">pkg" + os.substr(2) + "-0.rpm<") != std::string::npos &&
                    frame.find("</html>") != std::string::npos;
                if (!pageOk || !frameOk) {
                    ++wrong;
                    failures[t] = name + ": " + page.substr(0, 400) + " | " + frame.substr(0, 400);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST_F(CreateCspE2e, CheckFrameShowsTheBusyPageWhileTheCatalogIsRebuilt) {
    ASSERT_TRUE(writeFile(etc("ktrm/dtxsrcatalog.xml"), catalog()));
    // The lite repository on a folder; its catalog script holds while the hold file exists.
    const std::string folder = root_.under("/srv/repo");
    ASSERT_TRUE(writeFile(folder + "/.keep", ""));
    ASSERT_TRUE(writeFile(etc("ktrm.conf"), "<ktrmoptions version=\"2.0\"><settings active=\"1\">" +
                                                folder + "</settings></ktrmoptions>"));
    ASSERT_TRUE(writeFile(etc("sm/python/.keep"), ""));
    const std::string hold = root_.under("/hold");
    ASSERT_TRUE(writeFile(hold, ""));
    ASSERT_TRUE(root_.writeScript("/shim/python",
                                  "#!/bin/sh\nwhile [ -e '" + hold + "' ]; do sleep 0.05; done\n"));
    const char* path = ::getenv("PATH");
    start({{"PATH", root_.under("/shim") + ":" + (path ? path : "/usr/bin:/bin")}});

    // The installed busy stylesheet: a page for the operating system asked for, which asks
    // for the frame again.
    Vars german = getVars(kRoute, "frame=checkcat&operatingsystem=os%2526%2523x2E%3B1");
    german.push_back({"HTTP_ACCEPT_LANGUAGE", "de-de"});
    cgifront::Reply busy = request(german);
    EXPECT_EQ(busy.headerValue("Content-Type"), "text/html");
    const std::string page = pageText(busy);
    for (const char* part : {"<html lang=\"de\">", "<span class=\"os\">os.1</span>",
                             "id=\"locked\"", "Packages can be chosen when it has ended.",
                             "<meta http-equiv=\"refresh\" content=\"30;url=/ktrepository/"
                             "createcsp?frame=checkcat&amp;operatingsystem=os.1\">",
                             "</html>"})
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    EXPECT_EQ(page.find("SRExtendSoftwareInventory"), std::string::npos) << page;
    EXPECT_EQ(page.find("pkg1-"), std::string::npos) << page;
    EXPECT_EQ(testsupport::readFile(etc("sm/cache/cspcreate2.htm")), page);

    ::unlink(hold.c_str());
    std::string body;
    for (int i = 0; i < 200; ++i) {
        body = request(getVars(kRoute, "frame=checkcat&operatingsystem=os1")).body;
        if (body.find("id=\"locked\"") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(body.find(">pkg1-2.rpm<"), std::string::npos) << body;
    EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace e2e
