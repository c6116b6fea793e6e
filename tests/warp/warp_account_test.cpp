// The WARP account: registration against a local registration server, the
// cache file, the validity rules and the key pair (checked with the openssl CLI).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "singbox/resources.hpp"
#include "support/test_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "application/application.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "core/text.hpp"
#include "warp/warp_account.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

// Serves both as the peer key in the fake reply and in the hand-built accounts, so comparing
// against it shows the value passes through registration and the cache unchanged.
constexpr const char* kPeerKey = "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";

// Builds a complete, acceptable registration reply that tests then spoil one field at a time. The
// interface addresses carry no prefix length, and the IPv6 one is in upper case with its zeros
// written out, so the account only matches the expected text if both were normalised.
json good_reply(const std::string& endpoint = "162.159.192.1:2408") {
    return json{{"id", "dev-123"},
                {"token", "tok-abc"},
                {"config",
                 {{"peers", json::array({{{"public_key", kPeerKey}, {"endpoint", {{"v4", endpoint}, {"v6", "[2606:4700::]:0"}}}}})},
                  {"interface", {{"addresses", {{"v4", "172.16.0.2"}, {"v6", "2606:4700:110:8A36:0:0:0:1"}}}}}}}};
}

// The handler runs on the HTTP server's threads while the test body runs on its own. The counter
// is atomic and the captured request is guarded by the mutex, but status and reply are plain
// members: set them before a request is made, not while one is in progress.
struct WarpServer {
    TestHttpServer http;
    std::atomic<int> requests{0};
    std::mutex mutex;
    json last_body;
    httplib::Headers last_headers;
    int status = 200;
    std::string reply = good_reply().dump();

    WarpServer() {
        http.server().Post("/v0a2158/reg", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            {
                std::lock_guard lock(mutex);
                // Parsing without exceptions turns a malformed body into a discarded JSON value,
                // so a bad request shows up in the test's expectations instead of as an exception
                // inside the handler.
                last_body = json::parse(req.body, nullptr, false);
                last_headers = req.headers;
            }
            res.status = status;
            res.set_content(reply, "application/json");
        });
        // Started only once the route is in place, so no request can meet a server that doesn't
        // know the path yet.
        http.start();
    }
};

// X25519 public key of a raw private key, computed by the openssl command-line tool.
std::string openssl_public_key(const std::string& private_b64, const fs::path& dir) {
    auto raw = warp::decode_base64_standard(private_b64);
    EXPECT_TRUE(raw && raw->size() == 32);
    // PKCS#8 wrapper of an X25519 private key (RFC 8410).
    static const unsigned char prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x04, 0x22, 0x04, 0x20};
    // The explicit length is needed because the prefix contains zero bytes; building the string
    // from a plain char pointer would stop at the first of them.
    std::string der(reinterpret_cast<const char*>(prefix), sizeof prefix);
    der += *raw;
    write_file(dir / "priv.der", der);
    auto r = run({"openssl", "pkey", "-inform", "DER", "-in", (dir / "priv.der").string(), "-pubout", "-outform", "DER",
                  "-out", (dir / "pub.der").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string pub = read_file(dir / "pub.der");
    EXPECT_GE(pub.size(), 32u);
    // The DER form of an X25519 public key ends with the 32 raw key bytes, so the tail is the key
    // and the header before it needs no parsing.
    std::string key = pub.substr(pub.size() - 32);
    // The raw bytes go in through standard input, and -A keeps the base64 on one line, so after
    // trimming it can be compared directly with the account's 44-character key.
    auto b64 = run({"openssl", "base64", "-A"}, RunOptions{.input = key});
    return trim(b64.out);
}

}  // namespace

TEST(WarpAccount, RegistersOnceAndCachesTheAccountOwnerOnly) {
    TestApp t;
    WarpServer server;
    // Port 0 makes this reply go through the port repair: "h:0" has to come back as "h:2408" in
    // the account below.
    server.reply = good_reply("h:0").dump();
    warp::warp_settings().api_base = server.http.base_url();

    auto first = t.run(warp::get_or_register_warp_account(t.app, t.data()));
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(first.has_value()) << to_debug_string(first.error());
    EXPECT_EQ(server.requests.load(), 1);
    EXPECT_EQ(first->endpoint, "h:2408");
    EXPECT_EQ(first->local_ipv4, "172.16.0.2/32");
    EXPECT_EQ(first->local_ipv6, "2606:4700:110:8a36::1/128");
    EXPECT_EQ(first->peer_public_key, kPeerKey);
    // The reply has no reserved bytes. That is kept as an empty optional here and written as an
    // explicit null in the file, not left out.
    EXPECT_FALSE(first->reserved.has_value());

    // The request: sorted compact body with the new public key, the fixed headers.
    {
        std::lock_guard lock(server.mutex);
        // The key sent is the public half of the returned pair, which shows that the pair is made
        // locally and only its public half needs to reach the server.
        EXPECT_EQ(server.last_body["key"], first->public_key);
        EXPECT_EQ(server.last_body["locale"], "zh_CN");
        EXPECT_EQ(server.last_body["model"], "PC");
        EXPECT_EQ(server.last_body["fcm_token"], "");
        EXPECT_TRUE(server.last_body["tos"].get<std::string>().ends_with("Z"));
        // Twenty-four characters fit a UTC time with milliseconds: 10 for the date, 1 for the T,
        // 12 for a time like 03:04:05.678 and 1 for the Z.
        EXPECT_EQ(server.last_body["tos"].get<std::string>().size(), 24u);
        EXPECT_EQ(server.last_headers.find("User-Agent")->second, "okhttp/3.12.1");
        EXPECT_EQ(server.last_headers.find("Content-Type")->second, "application/json; charset=UTF-8");
    }

    // The file: owner-only, ten keys in record order, two-space indent, no final newline.
    const fs::path file = t.data() / "sing-box" / "warp_account.json";
    EXPECT_EQ(mode_of(file), "600");
    const std::string text = read_file(file);
    EXPECT_NE(text.back(), '\n');
    EXPECT_TRUE(text.starts_with("{\n  \"id\": \"dev-123\",\n  \"token\": \"tok-abc\",\n  \"privateKey\": "));
    // ordered_json keeps the keys as they stand in the file. The default json type sorts them by
    // name, which would hide a change of order.
    auto parsed = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "token", "privateKey", "publicKey", "localIpv4", "localIpv6",
                                              "peerPublicKey", "endpoint", "reserved", "createdAtMs"}));
    EXPECT_TRUE(parsed["reserved"].is_null());

    // The key pair matches by an independent X25519 computation.
    EXPECT_EQ(openssl_public_key(first->private_key, t.home.path()), first->public_key);

    // A second call uses the cache without a request.
    auto second = t.run(warp::get_or_register_warp_account(t.app, t.data()));
    ASSERT_TRUE(second.has_value());
    // The server would answer a repeated request with the same id, so it is the unchanged count
    // that proves the cache was used.
    EXPECT_EQ(server.requests.load(), 1);
    EXPECT_EQ(*second, *first);
}

// Each unusable cache leads to exactly one registration, whose account then replaces the file. The
// warning separates two situations: a file that reads as an account but breaks the validity rules
// is reported, while text that cannot be read as an account is replaced without that message.
TEST(WarpAccount, BrokenOrFallbackCacheIsReplaced) {
    struct Case {
        const char* name;
        std::string content;
        bool warns;
    };
    warp::WarpAccount fallback{"local-fallback-1", "t", "", "", "172.16.0.2/32", "fd00::1/128", kPeerKey, "1.2.3.4:2408", {}, 1};
    // A real key pair leaves the id as the only thing wrong with this account, so the first case
    // fails for that reason and no other.
    auto [priv, pub] = warp::generate_keypair();
    fallback.private_key = priv;
    fallback.public_key = pub;
    const std::vector<Case> cases = {
        {"local fallback id", warp::warp_account_to_json(fallback).dump(2), true},
        {"not JSON", "{nope", false},
        {"no createdAtMs", [&] { auto j = warp::warp_account_to_json(fallback); j.erase("createdAtMs"); return j.dump(); }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        WarpServer server;
        warp::warp_settings().api_base = server.http.base_url();
        write_file(t.data() / "sing-box" / "warp_account.json", c.content);
        // Capturing has to begin before the call, or the warning would be missed.
        LogCapture log;
        auto got = t.run(warp::get_or_register_warp_account(t.app, t.data()));
        ASSERT_TRUE(got.has_value()) << to_debug_string(got.error());
        EXPECT_EQ(server.requests.load(), 1);
        EXPECT_EQ(got->id, "dev-123");
        EXPECT_EQ(log.count("Cached WARP account was corrupted or invalid; re-registering"), c.warns ? 1u : 0u);
        // Reads the file back separately, since a correct return value alone would not show that
        // the old content was overwritten.
        EXPECT_EQ(warp::load_cached_warp_account(t.data())->id, "dev-123");
    }
}

TEST(WarpAccount, RegistrationFailuresLeaveTheCacheAlone) {
    struct Case {
        const char* name;
        int status;
        std::string reply;
        std::string code;
        std::string message_part;
    };
    // Applies one edit to a good reply and serialises it, so each case has a single defect and its
    // error message can be tied to that defect.
    auto without = [](std::function<void(json&)> edit) {
        json j = good_reply();
        edit(j);
        return j.dump();
    };
    const std::string long_body = std::string(2000, 'x');
    // Most cases fail on a missing or empty field and name it. The last one has every field
    // present, but "fd00::2" is no IPv4 address, so it gets as far as the check of the finished
    // account and yields the general message with details.
    const std::vector<Case> cases = {
        {"rejected", 429, R"({"error":"slow down"})", "WARP_REGISTER_REJECTED",
         R"(Cloudflare Warp API returned HTTP 429 Too Many Requests: {"error":"slow down"})"},
        {"not json", 200, "<html>", "WARP_RESPONSE_INVALID", "Invalid Warp response: "},
        {"empty token", 200, without([](json& j) { j["token"] = ""; }), "WARP_RESPONSE_INVALID",
         "Missing account token in WARP registration response"},
        {"no id", 200, without([](json& j) { j.erase("id"); }), "WARP_RESPONSE_INVALID",
         "Missing account id in WARP registration response"},
        {"empty peers", 200, without([](json& j) { j["config"]["peers"] = json::array(); }), "WARP_RESPONSE_INVALID",
         "Missing peer public_key in WARP registration response"},
        {"no endpoint", 200, without([](json& j) { j["config"]["peers"][0].erase("endpoint"); }), "WARP_RESPONSE_INVALID",
         "Missing peer endpoint in WARP registration response"},
        {"no v6", 200, without([](json& j) { j["config"]["interface"]["addresses"].erase("v6"); }), "WARP_RESPONSE_INVALID",
         "Missing local IPv6 in WARP registration response"},
        {"v4 of wrong family", 200, without([](json& j) { j["config"]["interface"]["addresses"]["v4"] = "fd00::2"; }),
         "WARP_RESPONSE_INVALID", "Cloudflare WARP registration returned invalid or incomplete account data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        WarpServer server;
        server.status = c.status;
        server.reply = c.reply;
        warp::warp_settings().api_base = server.http.base_url();
        auto got = t.run(warp::get_or_register_warp_account(t.app, t.data()));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_NE(got.error().message.find(c.message_part), std::string::npos) << got.error().message;
        // Every case has its own TestApp, so a file found here could only come from the failed
        // registration itself.
        EXPECT_FALSE(fs::exists(t.data() / "sing-box" / "warp_account.json"));
        // The conversion to std::string makes this a comparison of text; comparing the char
        // pointer with the literal would compare addresses.
        if (std::string(c.name) == "v4 of wrong family") {
            ASSERT_TRUE(got.error().details.has_value());
            // The address of the wrong family was normalised to an empty string, and the details
            // show that result, not the text the server sent.
            EXPECT_EQ((*got.error().details)["localIpv4"], "");
            EXPECT_EQ((*got.error().details)["id"], "dev-123");
        }
    }

    // A rejection quotes at most the first 512 bytes of the reply body.
    TestApp t;
    WarpServer server;
    server.status = 500;
    server.reply = long_body;
    warp::warp_settings().api_base = server.http.base_url();
    auto got = t.run(warp::get_or_register_warp_account(t.app, t.data()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "WARP_REGISTER_REJECTED");
    // With 512 quoted bytes, this leaves at most 87 for the status text around them.
    EXPECT_LT(got.error().message.size(), 600u);
    EXPECT_NE(got.error().message.find(std::string(512, 'x')), std::string::npos);
    // Together with the line above this fixes the cut exactly: a run of 512 is present and a run
    // of 513 is not.
    EXPECT_EQ(got.error().message.find(std::string(513, 'x')), std::string::npos);
}

TEST(WarpAccount, SilentServerFailsWithinTheTimeLimit) {
    TestApp t;
    // A listening socket that never accepts: the handshake never completes.
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    // The https scheme matters. The system can complete the TCP connection for a listening socket
    // without an accept, so the client is left waiting for a TLS answer that does not come.
    warp::warp_settings().api_base = "https://127.0.0.1:" + std::to_string(silent.port());
    warp::warp_settings().register_timeout = std::chrono::milliseconds(800);

    const auto start = std::chrono::steady_clock::now();
    auto got = t.run(warp::get_or_register_warp_account(t.app, t.data()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Closed only after the time is taken, so the end of the wait cannot be caused by the listener
    // going away.
    silent.close();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "WARP_REGISTER_FAILED");
    EXPECT_TRUE(got.error().message.starts_with("Failed to connect to Cloudflare Warp API: "));
    EXPECT_LT(elapsed, std::chrono::seconds(15));  // bounded, not waiting on the server
}

// Starts from an account that passes and changes one thing per case, so each result belongs to one
// rule. The first expectation matters: if the base account were invalid, the rejecting cases would
// prove nothing.
TEST(WarpAccount, ValidityRules) {
    auto [priv, pub] = warp::generate_keypair();
    const warp::WarpAccount good{"id1", "tok", priv, pub, "172.16.0.2/32", "fd01::2/128", kPeerKey, "162.159.192.1:2408", {}, 5};
    EXPECT_TRUE(warp::is_registered_warp_account(good));
    struct Case {
        const char* name;
        std::function<void(warp::WarpAccount&)> edit;
        bool valid;
    };
    // Ports 0 and 65536 sit just outside the accepted range. Blanks are tolerated around the whole
    // endpoint but not between the colon and the port. For keys, text length is not enough: 44
    // base64 characters hold 33 bytes without padding, 32 with one "=" and 31 with two, and only
    // 32 is accepted. The last case shows that token and public key are not looked at here, so an
    // empty token has to be caught during registration.
    const std::vector<Case> cases = {
        {"fallback id", [](auto& a) { a.id = "local-fallback-x"; }, false},
        {"empty id", [](auto& a) { a.id = ""; }, false},
        {"port 0", [](auto& a) { a.endpoint = "162.159.192.1:0"; }, false},
        {"no port", [](auto& a) { a.endpoint = "162.159.192.1"; }, false},
        {"port 65536", [](auto& a) { a.endpoint = "162.159.192.1:65536"; }, false},
        {"bracketed v6", [](auto& a) { a.endpoint = "[2606:4700:d0::a29f:c001]:2408"; }, true},
        {"host name", [](auto& a) { a.endpoint = "engage.cloudflareclient.com:2408"; }, true},
        {"underscore host", [](auto& a) { a.endpoint = "bad_host.com:2408"; }, false},
        {"leading dot host", [](auto& a) { a.endpoint = ".example.com:2408"; }, false},
        {"trailing dot host", [](auto& a) { a.endpoint = "example.com.:2408"; }, false},
        {"blanks around", [](auto& a) { a.endpoint = "  162.159.192.1:2408  "; }, true},
        {"blank before port", [](auto& a) { a.endpoint = "162.159.192.1: 2408"; }, false},
        {"unpadded key", [](auto& a) { a.private_key.pop_back(); }, false},
        {"31-byte key", [](auto& a) { a.private_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; }, false},
        {"33-byte key", [](auto& a) { a.private_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }, false},
        {"bad v4", [](auto& a) { a.local_ipv4 = "fd00::1"; }, false},
        {"bad v6", [](auto& a) { a.local_ipv6 = "10.0.0.1"; }, false},
        {"empty peer", [](auto& a) { a.peer_public_key = ""; }, false},
        {"token not examined", [](auto& a) { a.token = ""; a.public_key = ""; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy each time keeps one case's edit from leaking into the next.
        auto a = good;
        c.edit(a);
        EXPECT_EQ(warp::is_registered_warp_account(a), c.valid);
    }
}

TEST(WarpAccount, CidrNormalisationAndEndpointRepair) {
    struct Case {
        std::string in;
        bool v6;
        std::string out;
    };
    // The given prefix length is checked but not kept: "/24" is in range and becomes "/32", while
    // "/33" or a slash without a number makes the whole input invalid. Failure is reported as an
    // empty string, also for an address of the other family.
    const std::vector<Case> cases = {
        {"172.16.0.2", false, "172.16.0.2/32"},  {" 172.16.0.2/24 ", false, "172.16.0.2/32"},
        {"172.16.0.2/+8", false, "172.16.0.2/32"}, {"172.16.0.2/33", false, ""},
        {"172.16.0.2/", false, ""},              {"172.16.0.2/-", false, ""},
        {"fd00::1", false, ""},                  {"", false, ""},
        {"2606:4700:110:8A36:0:0:0:1/64", true, "2606:4700:110:8a36::1/128"},
        {"fd00::1/129", true, ""},               {"10.0.0.1", true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(warp::normalize_warp_cidr(c.in, c.v6), c.out) << c.in;

    EXPECT_EQ(warp::repair_endpoint_port("h:0"), "h:2408");
    // Both zero parts are removed before the default port is added, not just the last one.
    EXPECT_EQ(warp::repair_endpoint_port("1.2.3.4:0:0"), "1.2.3.4:2408");
    // A port that merely ends in the digit 0 must stay as it is; only a port that is zero is
    // replaced.
    EXPECT_EQ(warp::repair_endpoint_port("1.2.3.4:500"), "1.2.3.4:500");
}

TEST(WarpAccount, FileReadingRulesAndOwnerOnlySave) {
    TestApp t;
    auto [priv, pub] = warp::generate_keypair();
    warp::WarpAccount a{"id1", "tok", priv, pub, "172.16.0.2/32", "fd01::2/128", kPeerKey, "1.2.3.4:2408", std::array<std::uint8_t, 3>{1, 2, 3}, 7};
    const fs::path file = warp::warp_account_path(t.data());
    fs::create_directories(file.parent_path());
    // The file exists beforehand with wider permissions, because a mode given at creation has no
    // effect on an existing file. The save has to end with owner-only access in this case too.
    write_file(file, "{}");
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(warp::save_warp_account(t.data(), a).has_value());
    EXPECT_EQ(mode_of(file), "600");
    // A full round trip with reserved bytes set; the registration test only covers an account
    // without them.
    EXPECT_EQ(warp::load_cached_warp_account(t.data()), a);
    EXPECT_NE(read_file(file).find("\"reserved\": [\n    1,\n    2,\n    3\n  ],"), std::string::npos);

    auto base = warp::warp_account_to_json(a);
    struct Case {
        const char* name;
        std::function<void(nlohmann::ordered_json&)> edit;
        bool loads;
    };
    // Null and absent both count as no reserved bytes, but a present list must have exactly three
    // values that fit a byte, or the whole file is refused. Types are not converted either: a
    // numeric id fails instead of becoming text.
    const std::vector<Case> cases = {
        {"unknown key", [](auto& j) { j["extra"] = 1; }, true},
        {"reserved null", [](auto& j) { j["reserved"] = nullptr; }, true},
        {"reserved absent", [](auto& j) { j.erase("reserved"); }, true},
        {"two reserved", [](auto& j) { j["reserved"] = {1, 2}; }, false},
        {"reserved 256", [](auto& j) { j["reserved"] = {1, 2, 256}; }, false},
        {"no createdAtMs", [](auto& j) { j.erase("createdAtMs"); }, false},
        {"negative createdAtMs", [](auto& j) { j["createdAtMs"] = -1; }, false},
        {"numeric id", [](auto& j) { j["id"] = 5; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = base;
        c.edit(j);
        EXPECT_EQ(warp::warp_account_from_json_text(j.dump()).has_value(), c.loads);
    }
    // The JSON itself is complete here, so this shows that text after the closing brace is refused
    // and not ignored.
    EXPECT_FALSE(warp::warp_account_from_json_text(base.dump() + " x").has_value());
}

TEST(WarpAccount, SettingsChannelRegistersThroughTheInstalledHook) {
    test_ca();
    // These settings are shared by the whole process, so they are reset first; doing it after the
    // api_base assignment below would undo it.
    singbox::reset_resource_settings();
    warp::reset_warp_settings();
    WarpServer server;
    warp::warp_settings().api_base = server.http.base_url();
    TempDir home;
    RecordingShell shell{home.path(), RecordingShell::Folders::Plain};
    const fs::path data = home.path() / "data";
    NoTray tray;
    // Declared after the shell and tray passed to it, so it is destroyed before them.
    Application application(shell, tray, {});
    // Turns the callback interface into a blocking call: the callback fulfils the promise and
    // get() waits for it, which also keeps the captured local promise alive until the reply is
    // there. The callback has to come exactly once, as a second set_value would throw and a
    // missing one would block the test.
    auto invoke = [&](const json& request) {
        std::promise<std::string> done;
        application.ipc_invoke(json{{"request", request}}.dump(), "main",
                               [&](bool, std::string text) { done.set_value(std::move(text)); });
        return json::parse(done.get_future().get());
    };
    auto reply = invoke({{"channel", "settings:set"}, {"payload", {{"proxyChainMode", "warp"}}}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    // Read after the reply has arrived, so the setting is only acknowledged once registration has
    // taken place.
    EXPECT_EQ(server.requests.load(), 1);
    EXPECT_TRUE(warp::load_cached_warp_account(data).has_value());

    // A failing registration keeps the setting unsaved and reports the WARP error.
    fs::remove(warp::warp_account_path(data));
    server.status = 503;
    reply = invoke({{"channel", "settings:set"}, {"payload", {{"proxyChainMode", "warp"}, {"allowLan", true}}}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"]["code"], "WARP_REGISTER_REJECTED");
    // Leaves the shared settings clean, so later tests don't inherit an address whose server ends
    // with this test.
    singbox::reset_resource_settings();
    warp::reset_warp_settings();
}
