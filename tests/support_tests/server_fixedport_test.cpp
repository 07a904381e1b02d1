// The recording server on the loopback ports that the client has built in.
#include "pkg/http/client.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

TEST(RecordingServer, ListensOnAGivenPort) {
    for (int port : {8904, 8202}) {
        RecordingServer srv({.port = port});
        ASSERT_EQ(srv.port(), port);
        EXPECT_EQ(srv.url(), "http://127.0.0.1:" + std::to_string(port));
        srv.otherwise(Reply{.body = "fixed"});
        http::Client client;
        auto r = client.send({.method = "GET", .url = "http://localhost:" + std::to_string(port) + "/"});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->body, "fixed");
    }
}

} // namespace
} // namespace qv::test
