// The service API client against local HTTPS servers standing in for the
// primary and the backup endpoint.

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "support/ports.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"

using namespace ravu2;
using nlohmann::json;

namespace {

// Served by Endpoint and appended by closed_url, so a dead endpoint has the same path as a live
// one.
constexpr const char* kPath = "/modules/addons/kestrova_nodes/api/kestrova_client.php";

// Server threads add while the test thread counts, so both methods take the mutex.
struct Seen {
    std::mutex m;
    std::vector<httplib::Headers> requests;
    void add(const httplib::Request& r) {
        std::lock_guard l(m);
        requests.push_back(r.headers);
    }
    std::size_t count() {
        std::lock_guard l(m);
        return requests.size();
    }
};

// How one endpoint answers.
struct Behaviour {
    // The defaults make a complete success reply, so a case names only what differs from it.
    int status = 200;
    std::string body = R"({"result":"success","ok":1})";
    std::string content_type = "application/json";
    bool hang = false;
    // The status line, headers and the start of a longer body, then the
    // connection is cut (or, with hang, left open until the client gives up).
    bool cut_body = false;
};

// One HTTPS server with a scripted answer. It records a request before acting on the script, so
// hung and broken exchanges are counted too. The handler holds a pointer to this object, which
// must therefore stay in place until the server has stopped.
class Endpoint {
public:
    explicit Endpoint(Behaviour b) : behaviour_(std::move(b)) {
        server_.server().Post(kPath, [this](const httplib::Request& req, httplib::Response& res) {
            seen.add(req);
            if (behaviour_.cut_body) {
                res.status = behaviour_.status;
                // Announces 4096 bytes, sends 15 and then returns false, which ends the exchange
                // in mid-body. With hang, the second call waits first, so the client meets a
                // stalled body instead of a broken one.
                res.set_content_provider(4096, "application/json", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write(R"({"result":"succ)", 15);
                    for (int i = 0; i < 100 && behaviour_.hang && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return false;
                });
                return;
            }
            if (behaviour_.hang) {
                // Up to 100 waits of 20 ms make 2 seconds, well past the 800 ms login limit of the
                // fixture. The destructor sets stop_ to end the wait early.
                for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            res.status = behaviour_.status;
            if (behaviour_.status == 302) res.set_header("Location", redirect_to);
            res.set_content(behaviour_.body, behaviour_.content_type);
        });
        server_.start();
    }
    ~Endpoint() {
        stop_ = true;
        server_.stop();
    }
    std::string url() const { return server_.base_url() + kPath; }
    Seen seen;
    std::string redirect_to;

private:
    Behaviour behaviour_;
    std::atomic<bool> stop_{false};
    // Declared last and so destroyed first, while the fields its handler reads still exist.
    ravu2::test::TestHttpServer server_;
};

std::string closed_url() { return "https://127.0.0.1:" + std::to_string(ravu2::test::free_tcp_port()) + kPath; }

class ApiClientTest : public ::testing::Test {
protected:
    // Shortens the login limit so that hanging cases finish quickly. It must stay below the 2
    // seconds for which Endpoint hangs, or those cases would not time out.
    void SetUp() override {
        auto t = api::account_timings();
        t.login_timeout = std::chrono::milliseconds(800);
        api::set_account_timings(t);
    }
    // The CA must be exported before the client reads it.
    bool ca_ready = (ravu2::test::test_ca(), true);
    // Members are initialised in declaration order, so this has to stay below ca_ready.
    HttpClient client;
    api::ApiCall login{.action = "login", .email = "a@b.c", .password = "secret1"};
};

// The table fixes when a call moves on to the backup: after a refused connection, no status line
// in time, or a 500 or 503. A 404 or an unreadable 200 ends the call at the primary, whatever the
// backup could have answered.
TEST_F(ApiClientTest, FailoverDecidesByPrimaryOutcome) {
    struct Case {
        const char* name;
        Behaviour primary;
        Behaviour backup;
        // Swaps this side's URL for a closed port; its server still runs but gets no request.
        bool primary_closed;
        bool backup_closed;
        std::string code;  // empty: success
        std::optional<int> status;
        bool endpoint_is_backup;
        // Requests the backup server recorded. It is 0 in the row where the backup refuses,
        // although the backup was tried, because that attempt goes to the closed port.
        std::size_t backup_requests;
    };
    const std::string html = "<html>maintenance</html>";
    std::vector<Case> cases = {
        {"503 then backup ok", {.status = 503, .body = "down"}, {}, false, false, "", {}, true, 1},
        {"404 is final", {.status = 404, .body = "nope"}, {}, false, false, "API_HTTP_ERROR", 404, false, 0},
        {"both 500", {.status = 500}, {.status = 500}, false, false, "API_HTTP_ERROR", 500, true, 1},
        {"html 200 is final", {.status = 200, .body = html, .content_type = "text/html"}, {}, false, false,
         "API_INVALID_RESPONSE", {}, false, 0},
        {"primary down, backup ok", {}, {}, true, false, "", {}, true, 1},
        {"primary hangs, backup refuses", {.hang = true}, {}, false, true, "API_NETWORK_ERROR", {}, true, 0},
        {"primary down, backup hangs", {}, {.hang = true}, true, false, "API_REQUEST_TIMEOUT", {}, true, 1},
        // Once the status line is in, a body that breaks or stalls is a reply that cannot be read:
        // the request may have been acted on, so it is not sent again.
        {"200 whose body breaks", {.cut_body = true}, {}, false, false, "API_INVALID_RESPONSE", {}, false, 0},
        {"200 whose body stalls", {.hang = true, .cut_body = true}, {}, false, false, "API_INVALID_RESPONSE", {}, false, 0},
        {"404 whose body breaks", {.status = 404, .cut_body = true}, {}, false, false, "API_HTTP_ERROR", 404, false, 0},
        {"503 whose body breaks, backup ok", {.status = 503, .cut_body = true}, {}, false, false, "", {}, true, 1},
        {"primary down, backup body breaks", {}, {.cut_body = true}, true, false, "API_INVALID_RESPONSE", {}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint primary(c.primary), backup(c.backup);
        const std::string purl = c.primary_closed ? closed_url() : primary.url();
        const std::string burl = c.backup_closed ? closed_url() : backup.url();
        auto r = api::request_blocking(client, login, purl, burl);
        if (c.code.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
            EXPECT_EQ((*r)["ok"], 1);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code, c.code);
            // Covers the broken and stalled bodies; the HTML row has the same code but is not held
            // to this message.
            if (c.code == "API_INVALID_RESPONSE" && c.primary.cut_body | c.backup.cut_body) {
                EXPECT_EQ(r.error().message, "Failed to parse API JSON response");
                EXPECT_TRUE(r.error().details->at("reason").is_string());
            }
            // The endpoint in the details must be the one tried last, which shows whether the
            // error belongs to the primary or the backup.
            if (c.code != "API_INVALID_RESPONSE") {
                EXPECT_EQ(r.error().details->at("endpoint"), c.endpoint_is_backup ? burl : purl);
            }
            if (c.status) {
                EXPECT_EQ(r.error().details->at("status"), *c.status);
            }
        }
        // Checked after successes too: this count shows that a final answer from the primary was
        // not followed by a second send.
        EXPECT_EQ(backup.seen.count(), c.backup_requests);
    }
}

// The backup is a closed port, so a wrong failover would end in a network error instead of the
// expected result. The rows show that result is trimmed but compared with case, while a message is
// trimmed, matched without regard to case and returned with its case kept.
TEST_F(ApiClientTest, ReplyEnvelopeIsReadStrictly) {
    struct Case {
        std::string body;
        std::string code;
        std::string message;
    };
    std::vector<Case> cases = {
        {R"({"result":"  success \n","x":1})", "", ""},
        {R"({"result":"Success"})", "API_INVALID_RESPONSE", "API result field is invalid"},
        {R"({"result":true})", "API_INVALID_RESPONSE", "API result field is invalid"},
        {R"({"x":1})", "API_INVALID_RESPONSE", "API result field is invalid"},
        {R"([1,2])", "API_INVALID_RESPONSE", "API returned non-object JSON"},
        {R"({"result":"error"})", "AUTH_API_ERROR", "Unknown API error"},
        {R"({"result":"error","message":"  "})", "AUTH_API_ERROR", "Unknown API error"},
        {R"({"result":"error","message":" EMAIL OR PASSWORD INVALID. "})", "AUTH_INVALID_CREDENTIALS", "EMAIL OR PASSWORD INVALID."},
        {R"({"result":"error","message":"Invalid email format; Missing required fields"})", "AUTH_INVALID_EMAIL",
         "Invalid email format; Missing required fields"},
        // Nesting far beyond any real reply is refused, not followed down.
        {std::string(100000, '[') + std::string(100000, ']'), "API_INVALID_RESPONSE", "Failed to parse API JSON response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        Endpoint primary(Behaviour{.body = c.body});
        auto r = api::request_blocking(client, login, primary.url(), closed_url());
        if (c.code.empty()) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ((*r)["x"], 1);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
        // An error reported by the API itself must carry the action and the parsed reply, so that
        // the caller can see what was refused.
        if (c.code.rfind("AUTH_", 0) == 0) {
            EXPECT_EQ(r.error().details->at("action"), "login");
            EXPECT_TRUE(r.error().details->at("apiResponse").is_object());
        }
    }
}

// Three calls cover credentials with spaces, no credentials, and a JSON body; the assertions go by
// the order of sending.
TEST_F(ApiClientTest, HeadersCarryCredentialsExactlyAsGiven) {
    Endpoint primary(Behaviour{});
    api::ApiCall spaced{.action = "getautoauth", .email = " a@b.c ", .password = "   ", .redirect_path = "supporttickets.php"};
    ASSERT_TRUE(api::request_blocking(client, spaced, primary.url(), closed_url()));
    api::ApiCall products{.action = "getproducts"};
    ASSERT_TRUE(api::request_blocking(client, products, primary.url(), closed_url()));
    api::ApiCall upload{.action = "uploadnodelatency", .email = "a@b.c", .password = "pw", .body = json{{"b", 1}, {"a", 2}}};
    ASSERT_TRUE(api::request_blocking(client, upload, primary.url(), closed_url()));

    // The handler records a request before answering and the calls have returned, so the list is
    // complete. Its size is asserted first because the lines below index into it.
    ASSERT_EQ(primary.seen.requests.size(), 3u);
    const auto& h0 = primary.seen.requests[0];
    EXPECT_EQ(h0.find("User-Agent")->second, "kestrova-client");
    EXPECT_EQ(h0.find("X-User-Act")->second, "getautoauth");
    // Sent untrimmed; the server's parser drops the spaces around a field value.
    EXPECT_EQ(h0.count("X-User-Email"), 1u);
    // A password made only of spaces does not arrive as a header at all, unlike the email with
    // spaces around it.
    EXPECT_EQ(h0.count("X-User-Password"), 0u);
    EXPECT_EQ(h0.find("X-Redirect-Path")->second, "supporttickets.php");
    const auto& h1 = primary.seen.requests[1];
    EXPECT_EQ(h1.count("X-User-Email") + h1.count("X-User-Password") + h1.count("X-Redirect-Path") + h1.count("Content-Type"), 0u);
    EXPECT_EQ(primary.seen.requests[2].find("Content-Type")->second, "application/json");
}

TEST_F(ApiClientTest, LineBreaksAndNulInHeaderValuesAreRefusedBeforeSending) {
    Endpoint primary(Behaviour{});
    // One bad value for each of three header fields: CR LF in the email, NUL in the password, LF
    // in the redirect path. The password needs its length of 7 spelled out, as the literal would
    // otherwise end at the NUL and become "sec".
    std::vector<api::ApiCall> calls = {
        {.action = "login", .email = "a@b.c\r\nX-Injected: 1", .password = "secret1"},
        {.action = "login", .email = "a@b.c", .password = std::string("sec\0ret", 7)},
        {.action = "getautoauth", .email = "a@b.c", .password = "secret1", .redirect_path = "clientarea.php\nX: y"},
    };
    for (const auto& call : calls) {
        // Both URLs name the same server, so the count below covers the first attempt and a
        // failover alike.
        auto r = api::request_blocking(client, call, primary.url(), primary.url());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    }
    EXPECT_EQ(primary.seen.count(), 0u);
}

TEST_F(ApiClientTest, RedirectsAreNotFollowed) {
    // The backup comes first because its URL is needed as the redirect target. The handler reads
    // redirect_to when a request arrives, so it can be set after the server has started.
    Endpoint backup(Behaviour{});
    Endpoint primary(Behaviour{.status = 302, .body = ""});
    primary.redirect_to = backup.url();
    auto r = api::request_blocking(client, login, primary.url(), backup.url());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "API_HTTP_ERROR");
    EXPECT_EQ(r.error().details->at("status"), 302);
    // The redirect target is also the backup, so zero rules out a followed POST and a failover
    // together.
    EXPECT_EQ(backup.seen.count(), 0u);
}

// Mixed, lower and upper case are all matched, and text without a known phrase falls back to the
// general code.
TEST(ApiErrorCodes, FirstMatchingPhraseWins) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Email or Password Invalid.", "AUTH_INVALID_CREDENTIALS"},
        {"email address already exists", "AUTH_EMAIL_ALREADY_EXISTS"},
        {"MISSING REQUIRED FIELDS", "AUTH_MISSING_REQUIRED_FIELDS"},
        {"Client ID not found", "AUTH_CLIENT_NOT_FOUND"},
        {"Failed to create auto auth token", "AUTH_AUTOAUTH_CREATE_FAILED"},
        {"Invalid Action", "AUTH_INVALID_ACTION"},
        {"something else", "AUTH_API_ERROR"},
    };
    for (const auto& [msg, code] : cases) EXPECT_EQ(api::map_error_code(msg), code) << msg;
}

}  // namespace
