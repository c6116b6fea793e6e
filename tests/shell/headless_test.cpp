#include <gtest/gtest.h>

#include "support/headless.hpp"

using namespace ravu2::test;
using nlohmann::json;

TEST(HeadlessInvoke, UnknownChannelEnvelopeKeepsKeyOrder) {
    TempDir home;
    auto r = headless_invoke(home.path(), json{{"request", {{"channel", "vpn:setError"}}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The envelope is the first (only) line of standard output, compact, ok/data/error in order.
    std::string line = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(line.rfind("{\"ok\":false,\"data\":null,\"error\":{\"code\":\"UNKNOWN_IPC_CHANNEL\",", 0), 0u) << line;
    auto env = json::parse(line);
    EXPECT_EQ(env["error"]["details"], (json{{"channel", "vpn:setError"}, {"payload", nullptr}}));
}

TEST(HeadlessSession, RepliesInOrderAndExitsOnEndOfInput) {
    TempDir home;
    auto s = headless_session(home.path(), {json{{"request", {{"channel", "a:b"}}}}, json{{"waitMs", 10}},
                                            json{{"request", {{"channel", "c:d"}, {"payload", 1}}}}});
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    auto replies = s.replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["error"]["details"]["channel"], "a:b");
    EXPECT_EQ(replies[1]["error"]["details"]["payload"], 1);
}
