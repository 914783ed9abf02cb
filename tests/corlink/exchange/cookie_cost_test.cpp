// What a flood of Set-Cookie lines costs the client, counted on the calling thread (the library
// reads the answer and keeps its cookies there; the server answers on a thread of its own).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "corlink/constants.h"
#include "tests/corlink/exchange/cookiefixture.h"
#include "tests/support/growth.h"

namespace corlinktest {
namespace {

using corlink::kMaxCookieTextBytes;

// Answer after answer of new cookies, the host soon at its bound: each answer costs at most what
// one answer at the bound costs, so four times the answers cost about four times the work,
// sixteen when a cost grows with the cookies received.
TEST_F(CorlinkCookies, FloodCostsEachAnswerAlike) {
    size_t next = 0;
    // Each flood starts from no cookies, so that one run's store weighs nothing on the next.
    auto flood = [&](int answers) {
        std::filesystem::remove(cookies_ + "/COOKIE.DAT");
        CorlinkCookies::flood(answers, next);
    };
    const auto meter = testsupport::WorkMeter::thisThread();
    const testsupport::Growth g = testsupport::growthOf(
        *meter, [&] { flood(10); }, [&] { flood(40); });
    std::cout << "[ figures  ] " << meter->road() << "; 10, then 40 answers: " << g << "\n";
    // The first answers of each flood, below the bound, cost less than the rest: the linear ratio
    // lies above 4 (5.5 in CPU time here); an unbounded store reaches 32.
    EXPECT_LT(g.ratio, meter->allowance(8.0, 10.0)) << g;
}

}  // namespace
}  // namespace corlinktest
