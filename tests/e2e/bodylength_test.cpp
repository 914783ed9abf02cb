// The body length a request states (CONTENT_LENGTH), true or lying, on every road that reads a
// body, through the real ktagent: each request gets the answer its road gives that body and the
// daemon stays alive. That no claim sizes its memory is measured in bodylength_cost_test.cpp.
#include "tests/e2e/bodylength.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using bodylength::BodyLengthTest;

// Roads that read the body that arrived and no length: every claim is answered as the true one.
TEST_F(BodyLengthTest, XmlMethodsCimAndFormsReadTheBodyThatArrived) {
    start();
    expectBodiesThatArrivedRead();
    expectServing();
}

// The lite repository's inventory method reads the length: a body shorter than it says, or a
// length that is no 32-bit number, is refused with status 500 and stores nothing; a length at
// or below what arrived takes the whole body.
TEST_F(BodyLengthTest, LiteRepositoryMethodsTakeOnlyAWholeBody) {
    startLite();
    expectLiteAnswers(false);
    expectServing();
}

// The request document through the datagram protocol's file form: the same claims, and a file
// larger than a request may be, refused unread.
TEST_F(BodyLengthTest, RequestDocumentsThroughAFile) {
    startLite();
    expectLiteAnswers(true);
    expectOversizedFileRefused();
    expectServing();
}

}  // namespace
}  // namespace e2e
