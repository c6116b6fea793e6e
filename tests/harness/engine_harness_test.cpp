// Proves the test harness: the real engine and the HTTPS test server.
#include <gtest/gtest.h>

#include "http/http_client.hpp"
#include "support/engine.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

using namespace ravu2::test;
using nlohmann::json;

// Two checks of the support code that other tests build on. An engine started from a generated
// config must answer its control API only when the request carries the configured secret, and a
// client must accept the local HTTPS server's certificate.
TEST(EngineHarness, ControlApiRequiresTheBearerSecret) {
    const int mixed = free_tcp_port();
    const int control = free_tcp_port();
    const json config = mixed_runtime_config(mixed, control, "s3cret");
    ASSERT_EQ(engine_check(config.dump()), "");
    EngineInstance engine(config);
    // The process needs time to bind its port, so the first request has to wait; on a timeout the
    // engine's own output becomes the failure text.
    ASSERT_TRUE(wait_for_port(control)) << engine.output();

    ravu2::HttpClient http;
    ravu2::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(control) + "/version";
    auto without = http.send(req);
    ASSERT_TRUE(without.has_value()) << without.error().message;
    EXPECT_EQ(without->status, 401);

    req.headers = {{"Authorization", "Bearer s3cret"}};
    auto with = http.send(req);
    ASSERT_TRUE(with.has_value()) << with.error().message;
    EXPECT_EQ(with->status, 200);
    EXPECT_NE(json::parse(with->body).value("version", ""), "");
}

TEST(EngineHarness, HttpsTestServerIsTrustedThroughTheBuildCaSetting) {
    // Comes before the client is built, because a later CA setting would not reach it.
    test_ca();
    TestHttpServer server;
    server.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server.start();
    ravu2::HttpClient http;  // reads the CA setting when built
    ravu2::HttpRequest req;
    req.url = server.base_url() + "/ping";
    auto r = http.send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, "pong");
}
