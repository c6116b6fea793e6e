// Traffic totals: the accounting rules on engine documents, and real bytes
// through the real engine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio.hpp>

#include "control_api/control_api.hpp"
#include "runtime/traffic.hpp"
#include "vpn_process/controller.hpp"
#include "support/engine_control_peers.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
using asio::ip::tcp;

TEST(Traffic, AccountingPasses) {
    struct Pass {
        json connections;  // the engine's "connections" value (or a whole odd document)
        std::uint64_t up, down;
    };
    const json proxied_a = {{"id", "a"}, {"upload", 100}, {"download", 300}, {"chains", {"node-1", "selectorMain"}}};
    const std::vector<Pass> passes = {
        {json::array({proxied_a}), 100, 300},
        {json::array({{{"id", "a"}, {"upload", 150}, {"download", 300}, {"chains", {"node-1"}}}}), 150, 300},
        {json::array(), 150, 300},  // gone: forgotten, totals kept
        // Counters that go down add nothing; later growth counts from the lower value.
        {json::array({{{"id", 42}, {"upload", "100"}, {"download", -5}, {"outbound", nullptr}}}), 250, 300},
        {json::array({{{"id", "42"}, {"upload", 40}, {"download", 0}, {"outbound", nullptr}}}), 250, 300},
        {json::array({{{"id", "42"}, {"upload", 90}, {"download", 0}, {"outbound", nullptr}}}), 300, 300},
        // Not proxied: direct chains, DIRECT outbound, empty chains, no outbound key; a float id is skipped.
        {json::array({{{"id", "42"}, {"upload", 90}, {"outbound", nullptr}},
                      {{"id", "d1"}, {"download", 1000}, {"chains", {"direct"}}},
                      {{"id", "d2"}, {"download", 1000}, {"outbound", "DIRECT"}},
                      {{"id", "d3"}, {"download", 1000}, {"chains", json::array()}},
                      {{"id", "d4"}, {"download", 1000}},
                      {{"id", 1.5}, {"download", 1000}, {"chains", {"node-1"}}}}),
         300, 300},
    };
    BridgeState state;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        auto snap = runtime::account_connections_document(state, json{{"connections", passes[i].connections}}, 77);
        EXPECT_EQ(snap.upload_total, passes[i].up) << "pass " << i;
        EXPECT_EQ(snap.download_total, passes[i].down) << "pass " << i;
        EXPECT_EQ(snap.timestamp_ms, 77u);
    }
    // A document without a "connections" array changes nothing but the time stamp.
    auto snap = runtime::account_connections_document(state, json("not an object"), 99);
    EXPECT_EQ(snap.upload_total, 300u);
    EXPECT_EQ(snap.timestamp_ms, 99u);
    EXPECT_EQ(state.connection_byte_counters.get()->size(), 1u);
    // After a reset, open connections count from zero again.
    runtime::reset_traffic_snapshot(state);
    snap = runtime::account_connections_document(state, json{{"connections", json::array({proxied_a})}}, 1);
    EXPECT_EQ(snap.download_total, 300u);
    // A broken per-connection map adds nothing.
    state.connection_byte_counters.poison();
    snap = runtime::account_connections_document(
        state, json{{"connections", json::array({{{"id", "b"}, {"download", 50}, {"chains", {"n"}}}})}}, 2);
    EXPECT_EQ(snap.download_total, 300u);
}

namespace {

// Serves one HTTP response of `size` bytes (with one byte still to come), then
// holds the connection open until released, so the engine keeps listing it.
class HoldOpenServer {
public:
    explicit HoldOpenServer(std::size_t size) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), size_(size) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            try {
                tcp::socket s = acceptor_.accept();
                asio::streambuf request;
                asio::read_until(s, request, "\r\n\r\n");
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_ + 1) + "\r\n\r\n";
                asio::write(s, asio::buffer(head));
                std::string chunk(64 * 1024, 'x');
                for (std::size_t sent = 0; sent < size_; sent += chunk.size())
                    asio::write(s, asio::buffer(chunk.data(), std::min(chunk.size(), size_ - sent)));
                while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } catch (...) {
            }
        });
    }
    ~HoldOpenServer() {
        released_ = true;
        acceptor_.close();
        thread_.join();
    }
    int port() const { return port_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::size_t size_;
    int port_ = 0;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// Reads `size` body bytes of a GET through the engine's HTTP proxy; keeps the socket open.
std::unique_ptr<tcp::socket> download_through(asio::io_context& io, int proxy_port, int target_port, std::size_t size) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy_port)});
    std::string target = "127.0.0.1:" + std::to_string(target_port);
    std::string req = "GET http://" + target + "/file HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    asio::write(*s, asio::buffer(req));
    asio::streambuf buf;
    std::size_t header_end = asio::read_until(*s, buf, "\r\n\r\n");
    std::size_t body = buf.size() - header_end;
    std::vector<char> scratch(64 * 1024);
    while (body < size) body += s->read_some(asio::buffer(scratch));
    return s;
}

}  // namespace

TEST(Traffic, RealBytesThroughANodeAndNothingForDirect) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    NodeServer node;
    HoldOpenServer proxied(10 * MiB);
    HoldOpenServer direct(3 * MiB);
    TestApp app;
    ClientEngine engine({.secret = control_api::control_api_secret(),
                         .nodes = {{"node-1", node.port()}},
                         .direct_ports = {direct.port()}});
    engine.use_as_control_endpoint();
    ASSERT_TRUE(wait_for_port(engine.control_port())) << engine.engine().output();
    ASSERT_TRUE(wait_for_port(engine.mixed_port()));
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);

    auto download_total = [&] { return app.run(runtime::get_traffic_snapshot(app.app))["downloadTotalBytes"].get<std::uint64_t>(); };
    EXPECT_EQ(download_total(), 0u);

    asio::io_context io;
    auto direct_socket = download_through(io, engine.mixed_port(), direct.port(), 3 * MiB);
    auto proxied_socket = download_through(io, engine.mixed_port(), proxied.port(), 10 * MiB);
    // The engine's counters catch up with the bytes already read.
    std::uint64_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((total = download_total()) < 10 * MiB && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(total, 10 * MiB);
    EXPECT_LE(total, 11 * MiB);  // the 3 MiB of direct traffic are not in it

    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
    auto after = app.run(runtime::get_traffic_snapshot(app.app));
    EXPECT_EQ(after["downloadTotalBytes"], 0);
    EXPECT_EQ(after["uploadTotalBytes"], 0);
    EXPECT_EQ(app.state.traffic_snapshot.get()->download_total, 0u);
}
