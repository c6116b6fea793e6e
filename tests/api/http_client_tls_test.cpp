// The HTTP client's TLS checks: a server of the trusted test CA is accepted
// only under a host name its certificate gives.

#include <gtest/gtest.h>

#include "http/http_client.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

using namespace ravu2;

namespace {

TEST(HttpClientTls, TheRequestedHostMustBeNamedByTheCertificate) {
    test::test_ca();
    // The certificate names named.example and 127.0.0.1, nothing else.
    const auto cert = test::issue_server_cert({"named.example"});
    test::TestHttpServer server(cert.cert.string(), cert.key.string());
    server.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server.start();
    const std::string port = std::to_string(server.port());
    // Both names are sent to the server on loopback.
    const nlohmann::json overrides{
        {"connectTo", {"named.example:443:127.0.0.1:" + port, "other.example:443:127.0.0.1:" + port}}};
    test::ScopedEnv env("RAVU2_TEST_OVERRIDES", overrides.dump());
    const HttpClient client;

    struct Case {
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://named.example/", true},
        {"https://127.0.0.1:" + port + "/", true},
        {"https://other.example/", false},
        {"https://localhost:" + port + "/", false},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.url = c.url;
        req.timeout = std::chrono::seconds(10);
        auto r = client.send(req);
        if (c.accepted) {
            ASSERT_TRUE(r) << c.url << ": " << r.error().message;
            EXPECT_EQ(r->status, 200) << c.url;
            EXPECT_EQ(r->body, "hello") << c.url;
        } else {
            ASSERT_FALSE(r) << c.url << " was accepted";
            EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << c.url << ": " << r.error().message;
        }
    }
}

}  // namespace
