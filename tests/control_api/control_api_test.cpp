// The control-API client against the real engine: address, secret, encoding,
// reachability by secret and the readiness wait.
#include <gtest/gtest.h>

#include <cstdlib>

#include "control_api/control_api.hpp"
#include "control_api/engine_control_config.hpp"
#include "store/device_store.hpp"
#include "store/store.hpp"
#include "support/engine_control_peers.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;

namespace {

// A null value removes the variable instead of setting it, so a table row can ask for an absent
// variable. The change holds for the whole process and outlasts the test until another call undoes
// it.
void set_env(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

// Stores the control-API secret history the way earlier runs left it.
void use_history(App& app, const json& history) {
    // A failed ASSERT in this helper returns from the helper alone. The calling test carries on,
    // and its later expectations then run without the stored history.
    auto path = store::secure_store_path(app);
    ASSERT_TRUE(path);
    ASSERT_TRUE(store::set_store_json(app, *path, store::kControlApiSecretHistoryKey, history));
}

// The timings are changed through a reference, so they stay in force for later tests until the
// next call. At 50 ms apart, 40 attempts add up to about 2 seconds of pauses and 200 to about 10.
void shorten_readiness(unsigned attempts) {
    auto& t = runtime::engine_control_timings();
    t.readiness_attempts = attempts;
    t.readiness_interval = std::chrono::milliseconds(50);
}

}  // namespace

TEST(ControlApi, BaseAddressFromEnvironment) {
    struct Case {
        const char* url;
        const char* controller;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "http://127.0.0.1:16756"},
        {"  https://ctl.example:9443/ ", nullptr, "https://ctl.example:9443"},
        {nullptr, "127.0.0.1:9090//", "http://127.0.0.1:9090"},
        {"   ", "127.0.0.1:9091", "http://127.0.0.1:9091"},
        {"///", nullptr, ""},
    };
    for (const auto& c : cases) {
        set_env("SINGBOX_CLASH_API_URL", c.url);
        set_env("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", c.controller);
        EXPECT_EQ(control_api::control_endpoint(), c.expected) << (c.url ? c.url : "-") << " " << (c.controller ? c.controller : "-");
    }
    // The last row leaves the URL at "///", which later tests in this process would otherwise
    // inherit.
    set_env("SINGBOX_CLASH_API_URL", nullptr);
    set_env("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", nullptr);
}

TEST(ControlApi, HeadersSecretAndProbeOrder) {
    using H = std::vector<std::pair<std::string, std::string>>;
    // Comparing vectors of pairs pins the order as well: the flag puts the content type ahead of
    // the authorization header.
    EXPECT_EQ(control_api::control_headers(false, "s"), (H{{"Authorization", "Bearer s"}}));
    EXPECT_EQ(control_api::control_headers(true, "s"), (H{{"Content-Type", "application/json"}, {"Authorization", "Bearer s"}}));

    const std::string& secret = control_api::control_api_secret();
    // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits a character,
    // rounded up.
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    // Comparing addresses shows that repeated calls return the same object, so the secret stays
    // stable within the process. Generating another one gives a different value.
    EXPECT_EQ(&control_api::control_api_secret(), &secret);
    EXPECT_NE(control_api::generate_control_api_secret(), secret);

    TestApp app;
    // The history has the current secret in second place and "older" twice. The probe order moves
    // the current one to the front and keeps the others in history order, each at its first
    // position.
    use_history(app.app, json::array({"older", secret, "oldest", "older"}));
    EXPECT_EQ(control_api::control_api_secret_probe_order(app.app), (std::vector<std::string>{secret, "older", "oldest"}));
    // An unreadable secure store leaves only the current secret.
    auto store_file = store::secure_store_path(app.app);
    ASSERT_TRUE(store_file);
    // A directory in the file's place makes reading fail even for root, whom permission bits would
    // not stop.
    std::filesystem::remove(*store_file);
    std::filesystem::create_directories(*store_file);
    EXPECT_EQ(control_api::control_api_secret_probe_order(app.app), (std::vector<std::string>{secret}));
}

TEST(ControlApi, EncodingOfPathSegmentsAndQueryValues) {
    struct Case {
        std::string in, path, query;
    };
    // The two encodings differ in three places: a blank is "%20" in a path but "+" in a query, "*"
    // is escaped only in a path, and "~" only in a query. A slash is escaped in both, so a name
    // holding one stays a single path segment. Non-ASCII text is escaped byte by byte, here three
    // UTF-8 bytes.
    const Case cases[] = {
        {"selectorMain", "selectorMain", "selectorMain"},
        {"node a/b", "node%20a%2Fb", "node+a%2Fb"},
        {"a+b*c~", "a%2Bb%2Ac~", "a%2Bb*c%7E"},
        {"节", "%E8%8A%82", "%E8%8A%82"},
        {"https://h:1/x?y=1", "https%3A%2F%2Fh%3A1%2Fx%3Fy%3D1", "https%3A%2F%2Fh%3A1%2Fx%3Fy%3D1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control_api::encode_path_segment(c.in), c.path) << c.in;
        EXPECT_EQ(control_api::form_urlencode(c.in), c.query) << c.in;
    }
}

TEST(ControlApi, RequestErrorsCarryTheirDetails) {
    TestApp app;
    const int port = free_tcp_port();  // nothing listens here
    set_env("SINGBOX_CLASH_API_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str());
    // Only the path is given. The details checked below show that the method defaults to GET and
    // that the path is joined to the configured base address.
    auto r = app.run(control_api::fetch_control_endpoint(app.app, {.path_or_url = "/version"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "SINGBOX_CONTROL_UNREACHABLE");
    EXPECT_EQ(r.error().message, "Cannot reach sing-box control API");
    EXPECT_EQ((*r.error().details)["method"], "GET");
    EXPECT_EQ((*r.error().details)["url"], "http://127.0.0.1:" + std::to_string(port) + "/version");
    // Only the type is checked, so the wording of the underlying network error may vary.
    EXPECT_TRUE((*r.error().details)["reason"].is_string());
    set_env("SINGBOX_CLASH_API_URL", nullptr);
}

TEST(ControlApi, ReadinessAndReachabilityAgainstTheRealEngine) {
    shorten_readiness(40);
    TestApp app;
    const std::string current = control_api::control_api_secret();
    use_history(app.app, json::array({current, "older-secret"}));
    auto& client = *app.state.http_client;

    {  // The engine holds this process's secret: ready, reachable.
        ClientEngine engine({.secret = current});
        engine.use_as_control_endpoint();
        auto ready = app.run(control_api::wait_for_control_api_ready(app.app, client));
        EXPECT_TRUE(ready.has_value()) << engine.engine().output();
        EXPECT_EQ(app.run(control_api::probe_control_api_secrets(app.app, client)), control_api::SecretMatch::Current);
    }
    {  // Only an older secret of the history opens it: unreachable, recognised as older.
        ClientEngine engine({.secret = "older-secret"});
        engine.use_as_control_endpoint();
        // With the port already open, the failure below comes from the refused secret and not from
        // an engine that is still starting. That matters because the wait is cut to three attempts
        // next.
        ASSERT_TRUE(wait_for_port(engine.control_port()));
        // More attempts would not help against a wrong secret. The error also reports this number,
        // so it must match the details expected below.
        shorten_readiness(3);
        auto ready = app.run(control_api::wait_for_control_api_ready(app.app, client));
        ASSERT_FALSE(ready.has_value());
        EXPECT_EQ(ready.error().code, "SINGBOX_CONTROL_UNREACHABLE");
        EXPECT_EQ(ready.error().message, "Cannot reach sing-box control API after process start");
        EXPECT_EQ(*ready.error().details, (json{{"attempts", 3}}));
        // The same engine that failed the readiness wait is told apart from a silent one here,
        // because the probe goes on to the history after the current secret.
        EXPECT_EQ(app.run(control_api::probe_control_api_secrets(app.app, client)), control_api::SecretMatch::Older);
    }
    {  // Nothing answers at all.
        setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", ("127.0.0.1:" + std::to_string(free_tcp_port())).c_str(), 1);
        EXPECT_EQ(app.run(control_api::probe_control_api_secrets(app.app, client)), control_api::SecretMatch::None);
    }
}

TEST(ControlApi, ReadinessWaitEndsAtOnceWhenTheEngineExits) {
    // The limit is high, about 10 seconds of pauses, so that ending early is clearly the work of
    // the liveness callback and not of running out of attempts.
    shorten_readiness(200);
    TestApp app;
    // An engine that cannot start (its control port is taken) exits during the wait.
    const int taken = free_tcp_port();
    asio::io_context io;
    // The constructor binds and listens at once, so this has to come before the engine starts, or
    // the engine could get the port itself. Being declared first, it also outlives the engine.
    asio::ip::tcp::acceptor blocker(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(taken)});
    json config = {{"log", {{"level", "warn"}}},
                   {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                   {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(taken)},
                                                    {"secret", control_api::control_api_secret()}}}}}};
    EngineInstance engine(config);
    setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", ("127.0.0.1:" + std::to_string(taken)).c_str(), 1);
    int liveness_checks = 0;
    // An empty result from the callback lets the wait go on, and an error ends it. That error
    // comes back unchanged, which is why the code expected below is VPN_START_FAILED and not the
    // usual unreachable one. The captured locals stay valid because run() delivers the result
    // before they go out of scope.
    auto ready = app.run(control_api::wait_for_control_api_ready(
        app.app, *app.state.http_client, [&]() -> std::optional<AppError> {
            ++liveness_checks;
            // The first checks may still find the process running, since it needs a moment to fail
            // on the taken port.
            if (engine.running()) return std::nullopt;
            return app_error("VPN_START_FAILED", "sing-box exited immediately after start");
        }));
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().code, "VPN_START_FAILED");
    // Far fewer than the 200 attempts a dead engine would otherwise cost.
    EXPECT_LT(liveness_checks, 200);
}
