// Reading the repository's dependency list walks its tree in work linear in its size: four
// times the elements, about four times the work (a walk that starts again at every element
// costs sixteen times). Counted on the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "agent/handlers/dependencylist.h"
#include "tests/support/growth.h"

namespace {

// A list of `pairs` selected packages with one dependent each: twice as many elements.
std::string answer(std::size_t pairs) {
    std::string text = "<xml>";
    for (std::size_t i = 0; i < pairs; ++i)
        text += "<selected key=\"s" + std::to_string(i) +
                ".rpm\" dependency=\"1\"><dependent key=\"d" + std::to_string(i) +
                ".rpm\"/></selected>";
    return text + "</xml>";
}

TEST(DependencyListCost, ReadingGrowsLinearlyWithTheList) {
    const auto meter = testsupport::WorkMeter::thisThread();
    const std::string small = answer(10000), large = answer(40000);  // 20,000 and 80,000
    std::vector<std::string> selection;
    std::string smallDeps, largeDeps;
    const testsupport::Growth g = testsupport::growthOf(
        *meter,
        [&] {
            selection = {"s0.rpm", "s9999.rpm"};
            smallDeps = DepList::readDependencyList(small, selection);
        },
        [&] {
            selection = {"s0.rpm", "s39999.rpm"};
            largeDeps = DepList::readDependencyList(large, selection);
        });
    // The same list as ever: every dependent in answer order, each selection entry its own.
    EXPECT_EQ(std::count(smallDeps.begin(), smallDeps.end(), ','), 10000);
    EXPECT_EQ(largeDeps.rfind("d39998.rpm,d39999.rpm,"), largeDeps.size() - 22);
    EXPECT_EQ(selection, (std::vector<std::string>{"s0.rpm;d0.rpm;", "s39999.rpm;d39999.rpm;"}));
    EXPECT_LT(g.ratio, meter->allowance(4 * 1.5, 8.0)) << g;
    std::cout << "[ figures  ] " << meter->road() << "\n20,000, then 80,000 elements: " << g
              << "\n";
}

}  // namespace
