// The presence worker and its two commands, against a stand-in for the local
// Discord application (the real one cannot run here; see fake_discord.hpp).

#include <gtest/gtest.h>

#include "commands/router.hpp"
#include "discord_presence/discord_presence.hpp"
#include "fake_discord.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {

// Drives the presence worker through router calls and checks the frames that arrive at a fake
// Discord socket in a temporary directory. XDG_RUNTIME_DIR points to that directory, so a
// FakeDiscord opened on socket() is the peer the worker connects to. A test builds the PresenceApp
// first, sends activities with sync() and reads back the recorded frames. The destructor stops the
// worker and waits for it while the directory and the environment variable are still in place,
// because members are destroyed only after its body has run.
struct PresenceApp : TestApp {
    TempDir dir{"ravu2-presence"};
    ScopedEnv xdg{"XDG_RUNTIME_DIR", dir.path().c_str()};
    ScopedEnv snap{"SNAP", nullptr};
    commands::Router router;
    PresenceApp() { commands::register_all_channels(router); }
    ~PresenceApp() {
        (void)discord_presence::stop_presence(state);
        (void)wait_until([&] { return worker_finished(); }, std::chrono::seconds(30));
    }
    std::filesystem::path socket() const { return dir.path() / "discord-ipc-0"; }
    // Flattens the router's result: success keeps the data, failure keeps only the error code, so
    // tests compare codes and not messages.
    json invoke(const std::string& channel, json payload = nullptr) {
        auto r = run(router.handle_invoke(app, "main", commands::IpcInvokeRequest{channel, std::move(payload)}));
        return r ? json{{"ok", true}, {"data", *r}} : json{{"ok", false}, {"code", r.error().code}};
    }
    json sync(const std::string& id, const std::string& activity) {
        return invoke("discord:syncPresence", {{"applicationId", id}, {"activityJson", activity}});
    }
    // A missing or empty thread slot counts as finished, so the destructor's wait ends at once
    // when no worker was started.
    bool worker_finished() {
        auto t = state.presence_thread.get();
        return !t || !*t || (*t)->finished->load();
    }
};

// Keeps opcode 1 frames only, which drops the handshake with its client_id and the closing frame
// with opcode 2.
std::vector<json> activities(FakeDiscord& d) {
    std::vector<json> out;
    for (auto& f : d.frames())
        if (f.opcode == 1) out.push_back(f.json()["args"]["activity"]);
    return out;
}

}  // namespace

TEST(PresenceWorker, SendsEachNewActivityOnceAndClearsOnStop) {
    PresenceApp t;
    FakeDiscord discord(t.socket());
    // The outer ok comes from invoke(), the inner one is the command's own answer. The escaped
    // quotes and backslash must arrive unchanged.
    EXPECT_EQ(t.sync("111", R"({"details":"Node \"Tokyo\" \\ 1","state":"Connected"})"), (json{{"ok", true}, {"data", {{"ok", true}}}}));
    ASSERT_TRUE(discord.wait_frames(2));
    EXPECT_EQ(discord.frames()[0].json()["client_id"], "111");
    // The same text again sends nothing; another application id goes to the running worker.
    t.sync("222", R"({"details":"Node \"Tokyo\" \\ 1","state":"Connected"})");
    t.sync("222", R"({"state":"Idle"})");
    ASSERT_TRUE(discord.wait_frames(3));
    EXPECT_EQ(t.invoke("discord:stop")["ok"], true);
    ASSERT_TRUE(discord.wait_closed());
    ASSERT_TRUE(wait_until([&] { return t.worker_finished(); }));
    auto frames = discord.frames();
    // Handshake, Connected, Idle, the empty activity that clears, and the close make five; the
    // repeated text added none.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(activities(discord), (std::vector<json>{{{"details", "Node \"Tokyo\" \\ 1"}, {"state", "Connected"}},
                                                      {{"state", "Idle"}},
                                                      json::object()}));
    EXPECT_EQ(frames[4].opcode, 2u);
    // One connection in all: the change from 111 to 222 did not make the worker reconnect.
    EXPECT_EQ(discord.connections(), 1);

    // After a stop the next sync starts a new worker with its own application id.
    t.sync("333", R"({"state":"Again"})");
    // Five old frames plus a new handshake and activity make seven, so index 5 is the second
    // handshake.
    ASSERT_TRUE(discord.wait_frames(7));
    EXPECT_EQ(discord.frames()[5].json()["client_id"], "333");
}

TEST(PresenceWorker, StopWithoutWorkerAndBadPayloads) {
    PresenceApp t;
    EXPECT_EQ(t.invoke("discord:stop")["ok"], true);
    EXPECT_EQ(t.invoke("discord:stop")["ok"], true);
    EXPECT_EQ(t.invoke("discord:syncPresence", {{"applicationId", "1"}})["code"], "VALIDATION_ERROR");
    // No worker has run at this point, so both commands meet the poisoned sender lock itself.
    t.state.presence_sender.poison();
    EXPECT_EQ(t.invoke("discord:stop")["code"], "DISCORD_PRESENCE_STATE_LOCK_FAILED");
    EXPECT_EQ(t.sync("1", "{}")["code"], "DISCORD_PRESENCE_STATE_LOCK_FAILED");
}

TEST(PresenceWorker, OnlyTheNewestActivityWaitsForDiscord) {
    PresenceApp t;
    for (const char* s : {R"({"state":"one"})", R"({"state":"two"})", R"({"state":"three"})"}) t.sync("1", s);
    // Discord starts only once the worker has taken all three while it could not connect.
    ASSERT_TRUE(wait_until([&] { return (*t.state.presence_sender.get())->channel->queued() == 0; }));
    FakeDiscord discord(t.socket());
    // The handshake and a single activity: "three" replaced the two before it.
    ASSERT_TRUE(discord.wait_frames(2));
    EXPECT_EQ(activities(discord), (std::vector<json>{{{"state", "three"}}}));
}

TEST(PresenceWorker, UnreadableActivityIsRetriedOnceAfterReconnecting) {
    PresenceApp t;
    LogCapture logs;
    FakeDiscord discord(t.socket());
    t.sync("1", R"({"state":"ok"})");
    ASSERT_TRUE(discord.wait_frames(2));
    t.sync("1", R"({"type":3})");
    ASSERT_TRUE(logs.wait_for("[discord-presence] Failed to set activity: expected value"));
    // The reconnect must be seen before "next" is sent; the four frames are then two handshakes
    // and two readable activities.
    ASSERT_TRUE(wait_until([&] { return discord.connections() == 2; }));
    t.sync("1", R"({"state":"next"})");
    ASSERT_TRUE(discord.wait_frames(4));
    EXPECT_EQ(logs.count("Failed to set activity"), 1u);
    EXPECT_EQ(activities(discord), (std::vector<json>{{{"state", "ok"}}, {{"state", "next"}}}));
}

TEST(PresenceWorker, SilentDiscordNeverHoldsTheWorker) {
    PresenceApp t;
    FakeDiscord silent(t.socket(), FakeDiscord::Answer::Silent);
    t.sync("1", R"({"state":"x"})");
    ASSERT_TRUE(silent.wait_frames(1));
    // The clock starts once the handshake has arrived, so it measures only how long the stop takes
    // while no answer comes.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.invoke("discord:stop")["ok"], true);
    ASSERT_TRUE(wait_until([&] { return t.worker_finished(); }, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, presence_ipc::kSocketTimeout * 3);
}
