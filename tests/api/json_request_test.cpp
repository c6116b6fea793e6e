// The shared JSON request helper and the URL check.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http/json_request.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"

using namespace ravu2;
using nlohmann::json;

namespace {

// Each row with a non-empty out pins one or more rewrites. The first is trimmed, its scheme and
// host are lowercased and an empty path becomes "/". The second loses port 80, the default for
// http, and the space in its path becomes %20, while 8443 in the fourth is kept because it isn't
// the https default.
TEST(ValidateHttpUrl, NormalisesHttpAndRefusesOtherSchemes) {
    struct Case {
        std::string in;
        std::string out;  // empty: error below
        std::string message;
    };
    const std::vector<Case> cases = {
        {" HTTPS://Example.COM ", "https://example.com/", ""},
        {"http://Example.com:80/a b?q=1", "http://example.com/a%20b?q=1", ""},
        {"https://example.com:443/x", "https://example.com/x", ""},
        {"https://example.com:8443", "https://example.com:8443/", ""},
        {"javascript:alert(1)", "", "Only HTTP(S) URLs are allowed"},
        {"ftp://example.com/file", "", "Only HTTP(S) URLs are allowed"},
        {"mailto:someone@example.com", "", "Only HTTP(S) URLs are allowed"},
        {"file:///etc/passwd", "", "Only HTTP(S) URLs are allowed"},
        {"example.com", "", "Invalid URL format"},
        {"", "", "Invalid URL format"},
        {"https://", "", "Invalid URL format"},
        {"https://exa\nmple.com/", "", "Invalid URL format"},
    };
    for (const auto& c : cases) {
        auto r = http::validate_http_url(c.in);
        if (!c.out.empty()) {
            ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
            EXPECT_EQ(*r, c.out);
        } else {
            // The *r in the message is evaluated only when the assertion fails, which is exactly
            // when r holds a value. Stopping here also keeps the lines below from calling error()
            // on a success.
            ASSERT_FALSE(r.has_value()) << c.in << " -> " << *r;
            EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
            EXPECT_EQ(r.error().message, c.message) << c.in;
            EXPECT_FALSE(r.error().details.has_value());
        }
    }
}

TEST(RequestJson, BodiesHeadersStatusesAndTimeouts) {
    test::test_ca();
    test::TestHttpServer server;
    // Atomic because the handler reads it on a server thread while the test thread sets it.
    std::atomic<bool> stop{false};
    // "unset" tells a handler that never ran from a request without the header, which the GET
    // handler records as "".
    std::string post_len = "unset", get_len = "unset", get_type = "unset";
    server.server().Post("/empty", [&](const httplib::Request& req, httplib::Response& res) {
        post_len = req.get_header_value("Content-Length");
        res.set_content("{}", "application/json");
    });
    server.server().Get("/get", [&](const httplib::Request& req, httplib::Response& res) {
        get_len = req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "";
        get_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "";
        // A 500 with a body that isn't JSON must still come back as a value carrying the status,
        // not as an error.
        res.status = 500;
        res.set_content("boom", "text/plain");
    });
    server.server().Get("/hang", [&](const httplib::Request&, httplib::Response&) {
        // Runs for at most 150 x 20 ms = 3 s, well past the 500 ms request timeout, and ends early
        // once stop is set.
        for (int i = 0; i < 150 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    server.start();
    HttpClient client;
    auto make = [&](std::string path, std::string method) {
        return http::JsonRequest{.url = server.base_url() + path, .method = method, .timeout_ms = 500,
                                     .timeout_code = "T_CODE", .timeout_message = "timed out",
                                     .unreachable_code = "U_CODE", .unreachable_message = "unreachable"};
    };
    ASSERT_TRUE(http::request_json_blocking(client, make("/empty", "POST")));
    // A POST without a body still has to announce a length of zero.
    EXPECT_EQ(post_len, "0");
    auto r500 = http::request_json_blocking(client, make("/get", "GET"));
    ASSERT_TRUE(r500.has_value());
    EXPECT_EQ(r500->status, 500);
    EXPECT_EQ(get_len, "");
    EXPECT_EQ(get_type, "");

    auto hung = http::request_json_blocking(client, make("/hang", "GET"));
    // Set before the assertions, since a failing ASSERT leaves the test at once and the handler
    // would go on sleeping.
    stop = true;
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().code, "T_CODE");
    EXPECT_EQ(*hung.error().details, (json{{"method", "GET"}, {"timeoutMs", 500}, {"url", server.base_url() + "/hang"}}));

    auto bad = make("/empty", "POST");
    // A line break inside a header value would begin a new header line. The request has to fail
    // with the unreachable code and a reason in its details, not with the timeout code.
    bad.headers = {{"X-Bad", "a\r\nb"}};
    auto refused = http::request_json_blocking(client, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "U_CODE");
    EXPECT_TRUE(refused.error().details->contains("reason"));
}

}  // namespace
