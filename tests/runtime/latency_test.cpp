// Latency tests: engine delay tests against a loopback HTTPS 204 server, TCP
// tests against loopback listeners, and the answer rules.
#include <gtest/gtest.h>

#include <atomic>

#include <asio.hpp>

#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "control_api/control_api.hpp"
#include "control_api/engine_control_config.hpp"
#include "runtime/latency.hpp"
#include "runtime/control_inputs.hpp"
#include "vpn_process/controller.hpp"
#include "support/engine_control_peers.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "support/test_ca.hpp"

using namespace ravu2;
using namespace ravu2::test;

// Checks latency measurement from its parsing rules up to whole requests. The table cases here
// cover how a delay answer and a node's TCP target are read. The later tests call
// test_node_latency with nodes from a stored login: with the status set to Connected it measures
// through a real engine, otherwise by connecting to the node's address and port. The login and the
// status therefore have to be in place before the call. The delay URL and timeout are set through
// shared runtime accessors, not per app.
TEST(Latency, DelayAnswerAndTcpTargetRules) {
    struct DelayCase {
        json answer;
        std::optional<std::uint64_t> delay;
    };
    // A delay that is zero or not a number gives way to another key: {"delay":0,"latency":"87.9"}
    // skips the 0, reads the string and cuts it to 87. Fractions are cut, not rounded, so 12.7
    // gives 12. With no usable value the result is empty, not 0.
    const std::vector<DelayCase> delays = {
        {{{"delay", 0}, {"latency", "87.9"}}, 87}, {{{"delay", -5}}, std::nullopt}, {{{"value", 120}}, 120},
        {{{"delay", 12.7}}, 12},                   {{{"delay", "abc"}, {"value", 3}}, 3}, {json::array(), std::nullopt},
    };
    for (const auto& c : delays) EXPECT_EQ(runtime::delay_from_answer(c.answer), c.delay) << c.answer.dump();

    using T = std::optional<std::pair<std::string, std::uint16_t>>;
    struct TargetCase {
        json node;
        T target;
    };
    // Spaces around the address and inside its brackets are removed, so "[ ::1 ]" gives "::1". The
    // Hysteria2 row gets port 2333 although client_port says 443. A port may be a number or a
    // string, even "+443", but must lie in 1 to 65535; 0, 65536, -1 and a bare "+" give no target,
    // and neither does an address that is blank once trimmed.
    const std::vector<TargetCase> targets = {
        {{{"address", " h.example "}, {"client_port", 443}}, T{{"h.example", 443}}},
        {{{"address", "h"}, {"type", " Hysteria2 "}, {"client_port", 443}}, T{{"h", 2333}}},
        {{{"address", "[ ::1 ]"}, {"client_port", "+443"}}, T{{"::1", 443}}},
        {{{"address", "h"}, {"client_port", "0"}}, std::nullopt},
        {{{"address", "h"}, {"client_port", "65536"}}, std::nullopt},
        {{{"address", "h"}, {"client_port", "-1"}}, std::nullopt},
        {{{"address", "h"}, {"client_port", "+"}}, std::nullopt},
        {{{"address", "h"}, {"client_port", 0}}, std::nullopt},
        {{{"address", "  "}, {"client_port", 80}}, std::nullopt},
        {{{"address", "[]"}, {"client_port", 80}}, std::nullopt},
    };
    for (const auto& c : targets) EXPECT_EQ(runtime::resolve_tcp_test_target(c.node), c.target) << c.node.dump();
}

namespace {

// A 204 server that records how many requests overlap, which is how the test sees the batch size.
struct DelayServer {
    TestHttpServer server{true};
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    std::atomic<int> requests{0};
    DelayServer() {
        server.server().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
            int now = ++in_flight;
            int seen = max_in_flight.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so a thread
            // holding 4 stops once another has stored 5 and cannot overwrite it.
            while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
            }
            ++requests;
            // The pause makes the requests of a batch overlap and sets the 150 ms floor that the
            // results are checked against.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            // The count drops before the answer leaves, so a request sent in response to it is not
            // counted as overlapping.
            --in_flight;
            res.status = 204;
        });
        server.start();
    }
    std::string url() const { return server.base_url() + "/generate_204"; }
};

json login_for(const std::vector<json>& nodes) { return json{{"packages", {{{"sid", 1}, {"node", nodes}}}}}; }

// The helper is void because ASSERT_TRUE leaves the enclosing function with a plain return.
void use_login(TestApp& app, const json& login) {
    ASSERT_TRUE(store::persist_login_state(app.app, "user@example.test", "secret", login));
}

void use_chain_mode(TestApp& app, const std::string& mode) {
    auto settings = settings::default_settings();
    settings.proxy_chain_mode = mode;
    ASSERT_TRUE(store::save_settings(app.app, settings));
}

}  // namespace

TEST(Latency, ConnectModeThroughTheEngineInBatchesOfFive) {
    // This comes before the ClientEngine is built, so the variable is already set when the engine
    // starts.
    test_ca();  // the engine trusts the test CA through SSL_CERT_FILE
    DelayServer delay;
    runtime::engine_control_endpoints().delay_test_url = delay.url();
    NodeServer node;
    std::vector<std::pair<std::string, int>> tags;
    std::vector<json> nodes;
    // Six nodes are one more than a batch holds. The engine tags equal the login ids, and all six
    // lead to the same NodeServer.
    for (int i = 1; i <= 6; ++i) {
        tags.emplace_back("n" + std::to_string(i), node.port());
        nodes.push_back({{"id", "n" + std::to_string(i)}});
    }
    ClientEngine engine({.secret = control_api::control_api_secret(), .nodes = tags});
    engine.use_as_control_endpoint();
    ASSERT_TRUE(wait_for_port(engine.control_port()));
    TestApp app;
    use_login(app, login_for(nodes));
    // The Connected status is what selects "connect" mode; the TCP test below leaves it unset and
    // gets "tcp".
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);

    // Eight ids go in and six come out: " n3" is trimmed, the second "n1" and the empty id are
    // dropped, and the rest is sorted.
    auto answer = app.run(runtime::test_node_latency(app.app, json{{"nodeIds", {" n3", "n1", "n2", "n4", "n5", "n6", "n1", ""}}}));
    ASSERT_TRUE(answer.has_value()) << to_debug_string(answer.error());
    EXPECT_EQ((*answer)["mode"], "connect");
    const auto& results = (*answer)["results"];
    ASSERT_EQ(results.size(), 6u);
    std::vector<std::string> order;
    for (const auto& r : results) order.push_back(r["nodeId"]);
    EXPECT_EQ(order, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5", "n6"}));
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]["latencyMs"].is_number_unsigned()) << results[i].dump();
        // The measured milliseconds: a 150 ms answer is never scaled down.
        EXPECT_GE(results[i]["latencyMs"].get<std::uint64_t>(), 150u);
    }
    EXPECT_EQ(delay.max_in_flight.load(), 5);  // the first five ran together, the sixth after them
    EXPECT_EQ(app.state.node_latency_cache.get()->count("n6"), 1u);
    // An id found in neither the login nor the engine still gets a result with null, and the call
    // as a whole succeeds.
    auto ghost = app.run(runtime::test_node_latency(app.app, json{{"nodeIds", {"ghost"}}}));
    ASSERT_TRUE(ghost.has_value());
    EXPECT_EQ((*ghost)["results"], json::array({{{"nodeId", "ghost"}, {"latencyMs", nullptr}}}));

    // The proxy-chain test: main measured, no chain configured.
    use_chain_mode(app, "none");
    auto chain = app.run(runtime::test_proxy_chain_latency(app.app));
    ASSERT_TRUE(chain.has_value());
    EXPECT_TRUE((*chain)["mainLatencyMs"].is_number_unsigned());
    EXPECT_EQ((*chain)["chainLatencyMs"], nullptr);
    // A chain configured but no "proxy-chain-out" in the engine: main only.
    use_chain_mode(app, "custom");
    chain = app.run(runtime::test_proxy_chain_latency(app.app));
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ((*chain)["chainLatencyMs"], nullptr);

    // A stopped 204 server gives null, and the chain test then has nothing.
    delay.server.stop();
    // The shorter limit keeps the failing measurements below to about a second each.
    runtime::engine_control_timings().delay_test_timeout_ms = 1000;
    answer = app.run(runtime::test_node_latency(app.app, json{{"nodeIds", {"n1"}}}));
    ASSERT_TRUE(answer.has_value());
    // n1 had a number earlier in this test, so a failed measurement is not covered by an older
    // value.
    EXPECT_EQ((*answer)["results"][0]["latencyMs"], nullptr);
    chain = app.run(runtime::test_proxy_chain_latency(app.app));
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().code, "PROXY_CHAIN_LATENCY_UNAVAILABLE");
}

TEST(Latency, TcpModeWhenNotConnected) {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The system completes connects to a listening
    // socket by itself, so no accept call is needed.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int open_port = listener.local_endpoint().port();
    const int closed_port = free_tcp_port();
    TestApp app;
    // "down" has a valid port, given as a string, with nothing listening there; "bad" has port 0
    // and so no target at all. Both end as null.
    use_login(app, login_for({{{"id", "up"}, {"address", "127.0.0.1"}, {"client_port", open_port}},
                         {{"id", "down"}, {"address", "127.0.0.1"}, {"client_port", std::to_string(closed_port)}},
                         {{"id", "bad"}, {"address", "127.0.0.1"}, {"client_port", "0"}}}));
    auto answer = app.run(runtime::test_node_latency(app.app, json{{"nodeIds", {"up", "down", "bad"}}}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["mode"], "tcp");
    const auto& r = (*answer)["results"];
    ASSERT_EQ(r.size(), 3u);
    // The answer is sorted by node id, not in the order asked: bad, down, up.
    EXPECT_EQ(r[0]["nodeId"], "bad");
    EXPECT_EQ(r[0]["latencyMs"], nullptr);
    EXPECT_EQ(r[1]["nodeId"], "down");
    EXPECT_EQ(r[1]["latencyMs"], nullptr);
    EXPECT_EQ(r[2]["nodeId"], "up");
    ASSERT_TRUE(r[2]["latencyMs"].is_number_unsigned());
    EXPECT_GE(r[2]["latencyMs"].get<std::uint64_t>(), 1u);  // a sub-millisecond connect reads 1

    // Without a signed-in user, and without a connection for the chain test.
    ASSERT_TRUE(store::clear_login_cache(app.app));
    auto none = app.run(runtime::test_node_latency(app.app, json::object()));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, "AUTH_REAUTH_REQUIRED");
    EXPECT_EQ(none.error().message, "Please login again to continue");
    // The login is gone too, yet the error names the connection, so the chain test checks the
    // status first.
    auto chain = app.run(runtime::test_proxy_chain_latency(app.app));
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().code, "VPN_NOT_CONNECTED");
}
