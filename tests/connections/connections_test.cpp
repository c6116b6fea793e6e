// The engine's connection list: record reading, the own-process filter, the
// close commands and the monitor, against the real engine with real downloads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <asio.hpp>

#include "commands/router.hpp"
#include "connections/connections.hpp"
#include "control_api/control_api.hpp"
#include "vpn_process/controller.hpp"
#include "support/engine_control_peers.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
using connections::ConnectionRecord;

TEST(Connections, ReadingTheEngineDocument) {
    json doc = {
        {"uploadTotal", -5},
        {"downloadTotal", 1.5},
        {"connections",
         {{{"upload", 1}},                                   // no id: skipped
          {{"id", true}},                                    // skipped
          {{"id", 17}, {"upload", -5}, {"download", 1.5}, {"chains", {3, "A", "B"}}, {"start", "t0"}, {"rule", "final"}},
          {{"id", ""}, {"chains", json::array()}, {"metadata", "text"}},
          {{"id", "m"},
           {"metadata",
            {{"sourceIP", "127.0.0.1"}, {"sourcePort", 51234}, {"destinationPort", ""}, {"host", ""}, {"uid", 1000},
             {"processPath", "/usr/bin/curl (root)"}, {"network", true}}}},
          {{"id", "u"}, {"metadata", {{"uid", -1}, {"destinationPort", false}}}},
          "not an object"}},
    };
    auto s = connections::normalize_connections_snapshot(doc);
    EXPECT_EQ(s.state, "connected");
    EXPECT_EQ(s.upload_total_bytes, std::optional<std::uint64_t>(0));
    EXPECT_EQ(s.download_total_bytes, std::nullopt);
    ASSERT_EQ(s.connections.size(), 4u);
    const auto& r17 = s.connections[0];
    EXPECT_EQ(r17.id, "17");
    EXPECT_EQ(r17.upload_bytes, 0u);
    EXPECT_EQ(r17.download_bytes, 0u);
    EXPECT_EQ(r17.chains, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(r17.outbound, std::optional<std::string>("A"));
    EXPECT_EQ(r17.started_at, std::optional<std::string>("t0"));
    EXPECT_EQ(s.connections[1].id, "");
    EXPECT_EQ(s.connections[1].outbound, std::nullopt);
    auto meta = connections::to_json(s.connections[1].metadata);
    EXPECT_EQ(meta.size(), 12u);
    for (auto& [k, v] : meta.items()) EXPECT_TRUE(v.is_null()) << k;
    const auto& m = s.connections[2].metadata;
    EXPECT_EQ(m.source_ip, std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(m.source_port, std::optional<std::string>("51234"));
    EXPECT_EQ(m.destination_port, std::nullopt);
    EXPECT_EQ(m.host, std::optional<std::string>(""));
    EXPECT_EQ(m.uid, std::optional<std::uint32_t>(1000));
    EXPECT_EQ(m.network, std::nullopt);
    EXPECT_EQ(s.connections[3].metadata.uid, std::nullopt);
    EXPECT_EQ(s.connections[3].metadata.destination_port, std::nullopt);
    // Declared key order of the records.
    auto rec = connections::to_json(r17);
    std::vector<std::string> keys;
    for (auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "uploadBytes", "downloadBytes", "startedAt", "outbound", "chains", "rule",
                                              "rulePayload", "metadata"}));
    // A document that is not an object.
    auto empty = connections::normalize_connections_snapshot(json::array());
    EXPECT_EQ(empty.state, "connected");
    EXPECT_TRUE(empty.connections.empty());
}

// The streaming reader used for the engine's answers gives exactly the records
// that reading the whole document gives, odd values included.
TEST(Connections, StreamingReaderMatchesTheDocumentReader) {
    const std::vector<std::string> bodies = {
        R"J({"uploadTotal":-5,"downloadTotal":1.5,"connections":[{"upload":1},{"id":true},
           {"id":17,"upload":-5,"download":1.5,"chains":[3,"A",{"x":1},["y"],"B"],"start":"t0","rule":"final"},
           {"id":"","chains":[],"metadata":"text"},
           {"id":2.5,"upload":{"a":1},"start":["s"],"rule":null,"metadata":{"sourceIP":"1.2.3.4","sourcePort":51234,
            "destinationPort":"","host":"","uid":1000,"processPath":"/usr/bin/curl (root)","network":true,
            "type":{"nested":[1,2]},"inboundName":"mixed-in","sniffHost":"h","process":"curl","destinationIP":"5.6.7.8"}},
           {"id":"u","metadata":{"uid":-1,"destinationPort":false}},
           {"id":"dup","id":[1],"chains":["a"],"chains":"x"},
           "not an object",[1,2],7]})J",
        R"J({"connections":{"id":"x"},"uploadTotal":{"n":1},"downloadTotal":18446744073709551615})J",
        R"J([{"id":"x"}])J",
        R"J("text")J",
        R"J({"connections":[{"id":"m","metadata":{"uid":1},"metadata":5}]})J",
    };
    for (const auto& body : bodies) {
        auto expected = connections::normalize_connections_snapshot(json::parse(body));
        auto streamed = connections::read_connections_snapshot(body);
        ASSERT_TRUE(streamed.has_value()) << body;
        streamed->sampled_at_ms = expected.sampled_at_ms;
        EXPECT_EQ(connections::to_json(*streamed).dump(), connections::to_json(expected).dump()) << body;
    }
    auto broken = connections::read_connections_snapshot("{\"connections\": [");
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().message.find("parse error"), std::string::npos) << broken.error().message;
}

// The poll runs on whichever thread of the runtime's pool resumes it: a large
// answer read on many long-lived threads must not leave a parser's buffers (several
// times the answer) or the freed records on each of them.
TEST(Connections, ReadingOnManyThreadsKeepsNoBuffersBehind) {
    json list = json::array();
    for (int i = 0; i < 3000; ++i)
        list.push_back({{"id", "7f0c" + std::to_string(100000 + i) + "-3a1b-4c2d-9e8f-1234567890ab"},
                        {"metadata", {{"network", "tcp"}, {"sourceIP", "127.0.0.1"}, {"sourcePort", std::to_string(40000 + i)},
                                      {"destinationPort", "443"}, {"host", "host" + std::to_string(i) + ".example.com"}}},
                        {"upload", i}, {"download", 2 * i}, {"start", "2026-12-17T03:00:00.123456789Z"},
                        {"chains", {"node", "select"}}, {"rule", "final"}});
    const std::string body = json{{"connections", list}}.dump();
    auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        std::size_t size = 0, pages = 0;
        statm >> size >> pages;
        return pages * std::size_t(sysconf(_SC_PAGESIZE));
    };
    constexpr int kThreads = 8;
    std::atomic<int> read{0};
    std::atomic<bool> measured{false};
    std::vector<std::thread> threads;
    // One read first, so what every read needs once (code, the allocator's own
    // structures) is in the baseline.
    ASSERT_TRUE(connections::read_connections_snapshot(body).has_value());
    const std::size_t before = resident();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            auto snapshot = connections::read_connections_snapshot(body);
            EXPECT_TRUE(snapshot.has_value() && snapshot->connections.size() == 3000u);
            // What the monitor does with it: the event's payload, then the memory
            // handed back before the next poll.
            { auto text = json(connections::to_json(*snapshot)).dump(); EXPECT_FALSE(text.empty()); }
            snapshot = {};
            connections::release_freed_memory();
            read.fetch_add(1);
            while (!measured.load()) std::this_thread::yield();
        });
        // One read at a time, as the monitor polls.
        while (read.load() <= i) std::this_thread::yield();
    }
    const std::size_t after = resident();
    measured.store(true);
    for (auto& t : threads) t.join();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, 2 * body.size()) << "resident memory grew by " << grown << " bytes over " << kThreads
                                      << " threads reading a " << body.size() << "-byte answer";
}

TEST(Connections, OwnProcessFilter) {
    const std::filesystem::path exe = "/opt/ravu2/bin/ravu2";
    auto record = [](std::optional<std::string> path, std::optional<std::string> process) {
        ConnectionRecord r;
        r.metadata.process_path = std::move(path);
        r.metadata.process = std::move(process);
        return r;
    };
    struct Case {
        std::string name;
        ConnectionRecord r;
        bool own;
    };
    const std::vector<Case> cases = {
        {"same path", record("/opt/ravu2/bin/ravu2", std::nullopt), true},
        {"engine's path (user) text", record("/opt/ravu2/bin/ravu2 (root)", std::nullopt), true},
        {"backslashes and long-path prefix", record("\\\\?\\\\opt\\ravu2\\bin\\ravu2", std::nullopt), true},
        {"other path decides over the name", record("/usr/bin/curl", "ravu2"), false},
        {"other path (user)", record("/usr/bin/curl (root)", std::nullopt), false},
        {"empty path present", record("", "ravu2"), false},
        {"name only", record(std::nullopt, "ravu2"), true},
        {"name ending in a slash", record(std::nullopt, "ravu2/"), false},
        {"nothing", record(std::nullopt, std::nullopt), false},
    };
    for (const auto& c : cases) EXPECT_EQ(connections::is_current_application_process(c.r, exe), c.own) << c.name;
    std::vector<ConnectionRecord> list;
    for (const auto& c : cases) list.push_back(c.r);
    connections::filter_current_application_connections(list, exe);
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(connections::process_basename("C:\\x\\y.exe"), std::optional<std::string>("y.exe"));
    EXPECT_EQ(connections::process_basename("  "), std::nullopt);
}

TEST(Connections, ProcessIconCache) {
    EXPECT_EQ(connections::process_icon_answer("   "), (json{{"dataUrl", nullptr}}));
    EXPECT_TRUE(connections::get_icon_cache().entries.empty());
    for (int i = 0; i < 301; ++i) connections::process_icon_answer(" /bin/p" + std::to_string(i) + " ");
    EXPECT_EQ(connections::get_icon_cache().entries.size(), 301u);
    connections::process_icon_answer("/bin/p5");  // cached: nothing stored
    EXPECT_EQ(connections::get_icon_cache().entries.size(), 301u);
    EXPECT_EQ(connections::process_icon_answer("/bin/new"), (json{{"dataUrl", nullptr}}));
    EXPECT_EQ(connections::get_icon_cache().entries.size(), 1u);
}

namespace {

// Accepts any number of downloads; each gets its response head and a first
// chunk, then is held open (trickling) until the server goes away.
class TrickleServer {
public:
    TrickleServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            acceptor_.non_blocking(true);
            while (!stop_) {
                asio::error_code ec;
                auto s = std::make_shared<asio::ip::tcp::socket>(acceptor_.accept(ec));
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                if (ec) return;
                s->non_blocking(false);
                workers_.emplace_back([this, s] {
                    try {
                        asio::streambuf req;
                        asio::read_until(*s, req, "\r\n\r\n");
                        asio::write(*s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n")));
                        std::string chunk(16 * 1024, 'y');
                        while (!stop_) {
                            asio::write(*s, asio::buffer(chunk));
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        }
                    } catch (...) {
                    }
                });
            }
        });
    }
    ~TrickleServer() {
        stop_ = true;
        thread_.join();
        for (auto& w : workers_) w.join();
    }
    int port() const { return port_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

std::unique_ptr<Child> curl_download(int proxy_port, int target_port) {
    return std::make_unique<Child>(std::vector<std::string>{
        "curl", "-s", "-o", "/dev/null", "-x", "http://127.0.0.1:" + std::to_string(proxy_port),
        "http://127.0.0.1:" + std::to_string(target_port) + "/big"});
}

json invoke(commands::Router& router, TestApp& app, const std::string& channel, const json& payload) {
    auto r = app.run(router.handle_invoke(app.app, "connections_inspector", {channel, payload}));
    if (r) return json{{"ok", true}, {"data", *r}};
    return json{{"ok", false}, {"code", r.error().code}, {"message", r.error().message}};
}

std::vector<std::string> ids_of(const json& snapshot) {
    std::vector<std::string> ids;
    for (const auto& c : snapshot["connections"]) ids.push_back(c["id"]);
    return ids;
}

}  // namespace

TEST(Connections, SnapshotsAndClosingAgainstTheRealEngine) {
    NodeServer node;
    TrickleServer target;
    ClientEngine engine({.secret = control_api::control_api_secret(), .nodes = {{"node-1", node.port()}}});
    engine.use_as_control_endpoint();
    ASSERT_TRUE(wait_for_port(engine.control_port()));
    ASSERT_TRUE(wait_for_port(engine.mixed_port()));
    TestApp app;
    commands::Router router;
    commands::register_all_channels(router);

    // Not connected: no request, a "disconnected" snapshot.
    auto snap = invoke(router, app, "connections:getSnapshot", nullptr);
    EXPECT_EQ(snap["data"]["state"], "disconnected");
    EXPECT_EQ(snap["data"]["connections"], json::array());
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);

    // Three downloads by another program, one by this process (filtered out as our own).
    // The engine names a connection's process from a socket look-up that now and
    // then finds only the owner's uid ("0"); such a round is closed and started again.
    auto all_named = [](const json& snapshot_data) {
        for (const auto& c : snapshot_data["connections"])
            if (c["metadata"]["processPath"].get<std::string>().find("curl (") == std::string::npos) return false;
        return true;
    };
    json data;
    std::vector<std::unique_ptr<Child>> downloads;
    asio::io_context io;
    std::unique_ptr<asio::ip::tcp::socket> own;
    for (int round = 0; round < 10; ++round) {
        downloads.clear();
        own.reset();
        ASSERT_TRUE(invoke(router, app, "connections:closeAll", nullptr)["ok"]);
        for (int i = 0; i < 3; ++i) downloads.push_back(curl_download(engine.mixed_port(), target.port()));
        own = std::make_unique<asio::ip::tcp::socket>(io);
        own->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(engine.mixed_port())});
        std::string own_req = "GET http://127.0.0.1:" + std::to_string(target.port()) + "/own HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::write(*own, asio::buffer(own_req));
        char first[16];
        own->read_some(asio::buffer(first));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            data = invoke(router, app, "connections:getSnapshot", nullptr)["data"];
            if (data["connections"].size() >= 3) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        if (all_named(data) && data["connections"].size() == 3) break;
    }
    ASSERT_EQ(data["state"], "connected");
    ASSERT_EQ(data["connections"].size(), 3u) << data.dump(1);
    for (const auto& c : data["connections"]) {
        // Under load the engine's socket look-up may still find only the uid after
        // every round, or another process that held the same loopback port a moment
        // before (parallel suites run engines of their own); where it named a
        // process, the "path (user)" text is kept.
        const auto path = c["metadata"]["processPath"].get<std::string>();
        if (path.find('/') != std::string::npos) {
            EXPECT_TRUE(path.starts_with("/") && path.ends_with(")") && path.find(" (") != std::string::npos)
                << c.dump();
        }
        EXPECT_EQ(c["outbound"], "node-1");  // the engine lists the node first, then its selectors
        EXPECT_EQ(c["chains"], (json{"node-1", "auto", "selectorMain"}));
    }
    EXPECT_TRUE(data["downloadTotalBytes"].is_number_unsigned());
    auto ids = ids_of(data);

    // 101 ids: refused, nothing closed.
    std::vector<std::string> many(101, ids[0]);
    auto refused = invoke(router, app, "connections:closeMany", json{{"ids", many}});
    EXPECT_EQ(refused["code"], "VALIDATION_ERROR");
    EXPECT_EQ(refused["message"], "ids must contain at most 100 items");
    auto refused_long = invoke(router, app, "connections:closeMany", json{{"ids", {ids[0], std::string(257, 'a')}}});
    EXPECT_EQ(refused_long["message"], "each connection id must contain between 1 and 256 characters");
    EXPECT_EQ(invoke(router, app, "connections:getSnapshot", nullptr)["data"]["connections"].size(), 3u);

    // Two ids (one with blanks around it, one twice): exactly those two end.
    auto closed = invoke(router, app, "connections:closeMany", json{{"ids", {" " + ids[0] + " ", ids[1], ids[0]}}});
    ASSERT_TRUE(closed["ok"]) << closed.dump();
    EXPECT_EQ(closed["data"], (json{{"closedIds", {ids[0], ids[1]}}, {"failed", json::array()}}));
    auto rest = ids_of(invoke(router, app, "connections:getSnapshot", nullptr)["data"]);
    EXPECT_EQ(rest, (std::vector<std::string>{ids[2]}));

    // One live connection beside another: exactly that one ends, on the engine.
    downloads.push_back(curl_download(engine.mixed_port(), target.port()));
    std::vector<std::string> live;
    ASSERT_TRUE(wait_until([&] {
        live = ids_of(invoke(router, app, "connections:getSnapshot", nullptr)["data"]);
        return live.size() == 2;
    })) << ::testing::PrintToString(live);
    const std::string other = live[0] == ids[2] ? live[1] : live[0];
    EXPECT_EQ(invoke(router, app, "connections:close", json{{"id", ids[2]}}), (json{{"ok", true}, {"data", {{"closed", true}}}}));
    EXPECT_EQ(ids_of(invoke(router, app, "connections:getSnapshot", nullptr)["data"]), std::vector<std::string>{other});

    // An id the engine no longer knows counts as closed; then close everything.
    EXPECT_EQ(invoke(router, app, "connections:close", json{{"id", ids[0]}})["data"], (json{{"closed", true}}));
    EXPECT_EQ(invoke(router, app, "connections:closeAll", nullptr)["data"], (json{{"closed", true}}));
    EXPECT_TRUE(ids_of(invoke(router, app, "connections:getSnapshot", nullptr)["data"]).empty());

    // An engine that refuses our secret: an "error" snapshot with the status.
    ClientEngine stranger({.secret = "not-ours"});
    stranger.use_as_control_endpoint();
    ASSERT_TRUE(wait_for_port(stranger.control_port()));
    auto refused_snapshot = invoke(router, app, "connections:getSnapshot", nullptr)["data"];
    EXPECT_EQ(refused_snapshot["state"], "error");
    EXPECT_EQ(refused_snapshot["errorCode"], "HTTP_401");
    EXPECT_EQ(refused_snapshot["uploadTotalBytes"], nullptr);
}

TEST(Connections, PayloadValidation) {
    TestApp app;
    commands::Router router;
    commands::register_all_channels(router);
    struct Case {
        std::string channel;
        json payload;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"connections:closeMany", json{{"id", "x"}}, "invalid request payload: missing field `ids`"},
        {"connections:closeMany", json{{"ids", "x"}}, "invalid request payload: invalid type: string \"x\", expected a sequence"},
        {"connections:closeMany", json{{"ids", {1}}}, "invalid request payload: invalid type: integer `1`, expected a string"},
        {"connections:closeMany", json{{"ids", {"a", " "}}}, "each connection id must contain between 1 and 256 characters"},
        {"connections:close", json::object(), "invalid request payload: missing field `id`"},
        {"app:getProcessIcon", json{{"path", 5}}, "invalid request payload: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = invoke(router, app, c.channel, c.payload);
        EXPECT_EQ(r["code"], "VALIDATION_ERROR") << c.channel << " " << c.payload.dump();
        EXPECT_EQ(r["message"], c.message) << c.channel << " " << c.payload.dump();
    }
    // An empty list and an extra key: nothing to close, no engine needed.
    EXPECT_EQ(invoke(router, app, "connections:closeMany", json{{"ids", json::array()}, {"extra", 1}})["data"],
              (json{{"closedIds", json::array()}, {"failed", json::array()}}));
    EXPECT_EQ(invoke(router, app, "process:listRunningApps", nullptr)["data"], (json{{"apps", json::array()}}));
}

// The monitor's pace is read from the snapshots' arrival times: a gap is never
// shorter than the loop's interval, whatever the machine's load. The loop's
// start and end are seen in its debug lines.
TEST(Connections, MonitorPushesSnapshotsAtItsInterval) {
    LogCapture logs;
    LogLevel debug_lines(spdlog::level::debug);
    TestApp app;
    commands::Router router;
    commands::register_all_channels(router);
    using Clock = std::chrono::steady_clock;
    auto line = [&](const std::string& text) {
        return wait_until([&] { return logs.count("[connections] monitor " + text + "\n") > 0; }, std::chrono::seconds(30));
    };
    // Starts a loop; answers its generation once it announced `interval_ms`.
    auto start = [&](int requested_ms, int interval_ms) {
        EXPECT_EQ(invoke(router, app, "connections:start", json{{"intervalMs", requested_ms}})["data"],
                  (json{{"started", true}}));
        const auto generation = app.state.connections_monitor_generation.load();
        EXPECT_TRUE(line("started generation=" + std::to_string(generation) + " intervalMs=" + std::to_string(interval_ms)));
        return generation;
    };
    // Waits for `count` snapshots that arrived after `since`, and checks their spacing.
    auto paced = [&](Clock::time_point since, std::size_t count, std::chrono::milliseconds interval) {
        std::vector<RecordingShell::Event> seen;
        auto collect = [&] {
            seen.clear();
            for (auto& e : app.shell.events("connections:onSnapshot"))
                if (e.at > since) seen.push_back(std::move(e));
            return seen.size() >= count;
        };
        ASSERT_TRUE(wait_until(collect, std::chrono::seconds(30)));
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].window, "connections_inspector");
            EXPECT_EQ(seen[i].payload["state"], "disconnected");
            if (i > 0) {
                EXPECT_GE(seen[i].at - seen[i - 1].at, interval) << "snapshot " << i;
            }
        }
    };

    // 499 is raised to 1000.
    const auto slow = start(499, 1000);
    paced(Clock::time_point{}, 3, std::chrono::milliseconds(1000));
    // A second start replaces the first loop; from the first loop's end on, only the new pace is seen.
    const auto fast = start(500, 500);
    ASSERT_TRUE(line("ended generation=" + std::to_string(slow)));
    paced(Clock::now(), 3, std::chrono::milliseconds(500));
    // A stop ends the loop, and no other takes its place.
    EXPECT_EQ(invoke(router, app, "connections:stop", nullptr)["data"], (json{{"stopped", true}}));
    EXPECT_TRUE(line("ended generation=" + std::to_string(fast)));
    EXPECT_FALSE(app.state.connections_monitor_running.load());
}

// The page stops the monitor and starts it again at a new interval; the worker
// threads may run those calls in any order. Each case lists the calls in the
// order they ran, with the position the shell delivered them at, and whether a
// monitor must be left running.
TEST(Connections, MonitorIgnoresCallsOlderThanOneAlreadyApplied) {
    struct Call {
        std::string channel;
        std::uint64_t arrival;
    };
    struct Case {
        std::string name;
        std::vector<Call> ran;
        bool running;
    };
    const std::vector<Case> cases = {
        {"in delivery order", {{"connections:start", 1}, {"connections:stop", 2}, {"connections:start", 3}}, true},
        {"the stop runs after the start sent next",
         {{"connections:start", 1}, {"connections:start", 3}, {"connections:stop", 2}},
         true},
        {"a stop delivered last ends the monitor", {{"connections:start", 3}, {"connections:stop", 4}}, false},
        {"a start older than an applied stop does not revive it",
         {{"connections:start", 1}, {"connections:stop", 4}, {"connections:start", 3}},
         false},
        {"a repeated position is not applied twice", {{"connections:stop", 2}, {"connections:start", 2}}, false},
        {"calls from outside the pages always apply",
         {{"connections:start", 5}, {"connections:stop", 0}, {"connections:start", 0}},
         true},
    };
    for (const auto& c : cases) {
        TestApp app;
        commands::Router router;
        commands::register_all_channels(router);
        for (const auto& call : c.ran) {
            const json payload = call.channel == "connections:start" ? json{{"intervalMs", 500}} : json(nullptr);
            auto r = app.run(router.handle_invoke(app.app, "connections_inspector", {call.channel, payload, call.arrival}));
            ASSERT_TRUE(r) << c.name;
            // An ignored call answers like an applied one: the payloads are unchanged.
            const json answer = call.channel == "connections:start" ? json{{"started", true}} : json{{"stopped", true}};
            EXPECT_EQ(*r, answer) << c.name;
        }
        EXPECT_EQ(app.state.connections_monitor_running.load(), c.running) << c.name;
        if (!c.running) continue;
        // The monitor left running is a live one: it keeps pushing snapshots.
        app.shell.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (app.shell.events("connections:onSnapshot").size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(app.shell.events("connections:onSnapshot").size(), 2u) << c.name;
    }
}

// Closing the inspector stops the monitor; a start its page sent before the
// window went away, run only afterwards, must not bring the monitor back.
TEST(Connections, AClosedInspectorKeepsItsMonitorStopped) {
    TestApp app;
    commands::Router router;
    commands::register_all_channels(router);
    auto call = [&](const std::string& channel, std::uint64_t arrival) {
        return app.run(router.handle_invoke(app.app, "connections_inspector",
                                            {channel, json{{"intervalMs", 1000}}, arrival}));
    };
    app.state.ipc_arrival_sequence.store(2);  // the shell has delivered two calls
    ASSERT_TRUE(call("connections:start", 1));
    connections::stop_monitor_now(app.state);
    ASSERT_TRUE(call("connections:start", 2));  // delivered before the close, run after it
    EXPECT_FALSE(app.state.connections_monitor_running.load());
    // A page opened afterwards starts it again.
    ASSERT_TRUE(call("connections:start", 3));
    EXPECT_TRUE(app.state.connections_monitor_running.load());
}
