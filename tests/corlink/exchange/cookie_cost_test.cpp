// What a flood of Set-Cookie lines costs the client, counted on the calling thread (the library
// reads the answer and keeps its cookies there; the server answers on a thread of its own).
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "corlink/constants.h"
#include "tests/corlink/exchange/cookiefixture.h"
#include "tests/support/growth.h"

namespace corlinktest {
namespace {

using corlink::kMaxCookieTextBytes;

// Answer after answer of new cookies, the host at its bound: each answer costs what one answer
// at the bound costs, so four times the answers cost about four times the work, sixteen when a
// cost grows with the cookies ever received.
TEST_F(CorlinkCookies, FloodCostsEachAnswerAlike) {
    constexpr size_t kLinesPerAnswer = 10;
    size_t next = 0;
    auto flood = [&](int answers) {
        for (int a = 0; a < answers; ++a) {
            Lines values;
            for (size_t i = 0; i < kLinesPerAnswer; ++i) {
                std::string v = " c" + std::to_string(next++) + "=";
                values.push_back(v + std::string(kMaxCookieTextBytes - v.size() - 8, 'v') +
                                 "; path=/");
            }
            get(0, "/flood", values);
        }
    };
    flood(10);  // the host's store reaches its bound
    const auto meter = testsupport::WorkMeter::thisThread();
    const testsupport::Growth g = testsupport::growthOf(
        *meter, [&] { flood(10); }, [&] { flood(40); });
    std::cout << "[ figures  ] " << meter->road() << "; 10, then 40 answers: " << g << "\n";
    EXPECT_LT(g.ratio, meter->allowance(4 * 1.3, 8.0)) << g;
}

}  // namespace
}  // namespace corlinktest
