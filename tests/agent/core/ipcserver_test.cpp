#include <gtest/gtest.h>

#include "agent/core/ecb.h"
#include "agent/core/ipclibserver.h"
#include "agent/core/ipcprotocol.h"
#include "tests/agent/core/agentfixture.h"
#include "tools/cgifront/frontend.h"

namespace {

using agenttest::document;

class IpcServerTest : public agenttest::ServerTest {};

TEST_F(IpcServerTest, AnswersAnInlineRequest) {
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* block) {
        CEcb ecb(block);
        ecb.SendResponse("text/html", "hello", 0, true);
        return 1u;
    });
    cgifront::FrontEnd fe;
    cgifront::Reply reply;
    ASSERT_TRUE(fe.exchange(document({{"REQUEST_METHOD", "GET"}}), reply, 5000)) << fe.error();
    EXPECT_EQ(reply.header,
              "Status: 200 OK\r\nContent-length: 5\r\nContent-type: text/html\r\n"
              "Expires: Tue, 01 Aug 2000 12:00:00 GMT\r\n\r\n");
    EXPECT_EQ(reply.body, "hello");
}

}  // namespace
