#include <gtest/gtest.h>

#include "support/headless.hpp"
#include "support/standin.hpp"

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

// Bytes that are not UTF-8 in the argument: the refusal quotes the bad byte,
// written as U+FFFD so that the line stays JSON, and the process ends as usual.
// The same texts as session lines each get their line too.
TEST(HeadlessInvoke, ArgumentThatIsNotUtf8GetsItsRefusalLine) {
    struct BadText {
        const char* where;
        std::string text;
    };
    const BadText cases[] = {
        {"channel", "{\"request\":{\"channel\":\"vpn:\xff\"}}"},
        {"payload text", "{\"request\":{\"channel\":\"vpn:start\",\"payload\":{\"profileId\":\"p\xc3\x28\"}}}"},
        {"cut sequence", "{\"request\":[\"app:openExternal\",[\"https://x/\xe2\x82\"]]}"},
        {"payload key", "{\"request\":{\"channel\":\"vpn:stop\",\"payload\":{\"\xc0\xaf\":1}}}"},
    };
    std::string session_input;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        session_input += c.text + "\n";
        TempDir home;
        auto r = headless_invoke_text(home.path(), c.text, {}, std::chrono::seconds(30));
        ASSERT_FALSE(r.timed_out) << "no reply line: " << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string line = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(r.out, line + "\n");
        const json reply = json::parse(line, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << r.out;
        const std::string refusal = reply.value("rejected", "");
        EXPECT_EQ(refusal.rfind("invalid args `request` for command `ipc_invoke`: ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find("ill-formed UTF-8 byte"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("\uFFFD"), std::string::npos) << refusal;
    }

    TempDir home;
    RunOptions opts;
    opts.env = isolated_env(home.path());
    opts.input = session_input;
    opts.timeout = std::chrono::seconds(30);
    auto r = run({headless_path().string(), "session"}, opts);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) expected += "{\"sessionError\":\"line is not a JSON object\"}\n";
    EXPECT_EQ(r.out, expected);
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

TEST(HeadlessSession, LineAndParagraphSeparatorsAreEscapedInEveryLine) {
    // JSON allows U+2028 and U+2029 raw inside strings, but line-based readers split on them.
    TempDir home;
    const std::string channel = "a\u2028b\u2029c";
    auto s = headless_session(home.path(), {json{{"request", {{"channel", channel}, {"payload", "p\u2028"}}}}});
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    EXPECT_EQ(s.run.out.find("\u2028"), std::string::npos);
    EXPECT_EQ(s.run.out.find("\u2029"), std::string::npos);
    EXPECT_NE(s.run.out.find("\\u2028"), std::string::npos) << s.run.out;
    auto replies = s.replies();
    ASSERT_EQ(replies.size(), 1u) << s.run.out;
    EXPECT_EQ(replies[0]["error"]["details"], (json{{"channel", channel}, {"payload", "p\u2028"}}));
}

TEST(HeadlessInstances, ASecondInstanceOnTheSameDataFolderEndsWithoutTouchingIt) {
    TempDir home;
    LiveSession first(home.path(), {});
    ASSERT_EQ(first.invoke("vpn:getStatus")["ok"], true);
    // What the first instance's start-up left alone stays as it is: a guard file that
    // is no record (a second start-up would remove it) and a pid file.
    const auto runtime = home.path() / ".local/share/com.ravu2.desktop/runtime";
    write_file(runtime / "system-proxy-guard.json", "not a guard record");
    write_file(runtime / "linux-sing-box.pid", "999999");

    // A smoke-test instance too: it skips the start-up clean-ups, but its
    // requests (a status read among them) act on the guard.
    const std::map<std::string, std::string> envs[] = {
        {}, {{"MIRQ_STARTUP_SMOKE_TEST", "1"}, {"MIRQ_STARTUP_SMOKE_MARKER", (home.path() / "smoke.json").string()}}};
    for (const auto& env : envs) {
        auto second = headless_invoke(home.path(), json{{"request", {{"channel", "vpn:getStatus"}}}}, env);
        EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
        EXPECT_NE(second.err.find("Another RAVU2 instance is already running with the data folder"), std::string::npos)
            << second.err;
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(read_file(runtime / "system-proxy-guard.json"), "not a guard record");
        EXPECT_EQ(read_file(runtime / "linux-sing-box.pid"), "999999");
        EXPECT_TRUE(first.running());
    }

    // Once the first has ended, the next one starts normally.
    first.close_input();
    ASSERT_TRUE(first.wait_exit(std::chrono::seconds(20)));
    auto third = headless_invoke(home.path(), json{{"request", {{"channel", "vpn:getStatus"}}}});
    EXPECT_EQ(third.exit_code, 0) << third.err;
}
