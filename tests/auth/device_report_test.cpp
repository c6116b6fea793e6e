// Device report body and signature.

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "auth/device_report.hpp"
#include "auth/heartbeat.hpp"

using namespace ravu2;
using nlohmann::json;

namespace {

// Checks the device report builder, its signature and the helpers that feed it, with no network
// and no running engine. The body tests fill one inputs value for a connected client, hand it to
// the builder and read single members of the JSON that comes back. The signing test recomputes a
// signature from the timestamp and nonce returned with it. The last test works on the environment
// of the process itself, so it unsets its variables before it starts and again when it ends.
json login_cache() {
    return json{{"user", {{"email", " u@example.test "}, {"clientId", 1}}},
                {"packages", json::array({{{"sid", 1},
                                           {"node", json::array({{{"id", " n1 "}, {"name", "Hong Kong"}},
                                                                 {{"id", "n2"}, {"name", 5}},
                                                                 {{"id", "n1"}, {"name", "duplicate"}}})}}})}};
}

auth::DeviceReportInputs connected_inputs() {
    auth::DeviceReportInputs in;
    in.login_cache = login_cache();
    in.device_id = "dev";
    in.device_name = "box";
    in.status = VpnStatus::Connected;
    in.selected_node_id = "n1";
    in.product_sid = 11;
    in.running_config_text = R"({"inbounds":[{"type":"mixed"},{"type":"tun"}]})";
    in.upload_rate = 100;
    in.download_rate = 200;
    in.connect_latency = 42;
    in.os_detail = "Debian";
    in.token = "T";
    return in;
}

TEST(DeviceReport, BodyHasTwentyKeysInOrder) {
    json body = auth::build_device_report(connected_inputs());
    std::vector<std::string> keys;
    // The default nlohmann object keeps its members sorted by key, so this walk is alphabetical
    // whatever order the builder fills them in. A new report member therefore belongs at its
    // alphabetical place in the expected list.
    for (auto& [k, v] : body.items()) keys.push_back(k);
    const std::vector<std::string> expected = {
        "connect_latency", "connection_mode", "core_error", "crash_count", "current_node", "detected_tools",
        "device_id", "device_name", "download_rate", "email", "is_sandbox", "is_virtual_machine", "os_detail",
        "platform", "running_processes", "sid", "tcp_latency", "token", "upload_rate", "version"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(body["connection_mode"], "TUN/Global");
    // The cache holds the id as " n1 " and the selection is "n1", so the match needs the cached id
    // trimmed. The later "n1" entry, named "duplicate", must not win over the first.
    EXPECT_EQ(body["current_node"], "Hong Kong");
    // The email goes out with its spaces untouched, unlike the node id, which is compared trimmed.
    EXPECT_EQ(body["email"], " u@example.test ");
    EXPECT_EQ(body["version"], "2.1.8");
    EXPECT_EQ(body["connect_latency"], 42);
    EXPECT_EQ(body["tcp_latency"], nullptr);
    // The value is product_sid, 11, and not the sid 1 of the package in the login cache.
    EXPECT_EQ(body["sid"], 11);
}

TEST(DeviceReport, ModeNodeAndErrorRules) {
    struct Case {
        const char* name;
        std::function<void(auth::DeviceReportInputs&)> change;
        std::string field;
        json expected;
    };
    // Each row changes one aspect of a connected client. The inbound type is compared
    // case-sensitively, and a missing or unreadable configuration falls back to "Proxy/Smart". A
    // node without a usable text name is shown by its id. Status detail counts as an error only in
    // the Error state, and last_error takes precedence over it.
    const std::vector<Case> cases = {
        {"not connected", [](auto& in) { in.status = VpnStatus::Disconnected; }, "connection_mode", "未连接"},
        {"not connected node", [](auto& in) { in.status = VpnStatus::Disconnected; }, "current_node", "-"},
        {"not connected latency", [](auto& in) { in.status = VpnStatus::Disconnected; }, "connect_latency", nullptr},
        {"upper-case TUN", [](auto& in) { in.running_config_text = R"({"inbounds":[{"type":"TUN"}]})"; }, "connection_mode", "Proxy/Smart"},
        {"config not JSON", [](auto& in) { in.running_config_text = "{"; }, "connection_mode", "Proxy/Smart"},
        {"no config", [](auto& in) { in.running_config_text.reset(); }, "connection_mode", "Proxy/Smart"},
        {"unknown node", [](auto& in) { in.selected_node_id = "zz"; }, "current_node", "zz"},
        {"name not a text", [](auto& in) { in.selected_node_id = "n2"; }, "current_node", "n2"},
        {"no node selected", [](auto& in) { in.selected_node_id.reset(); }, "current_node", "-"},
        {"error detail", [](auto& in) { in.status = VpnStatus::Error; in.status_detail = "X"; }, "core_error", "X"},
        {"last error wins", [](auto& in) { in.status = VpnStatus::Error; in.status_detail = "X"; in.last_error = "L"; }, "core_error", "L"},
        {"detail without error", [](auto& in) { in.status = VpnStatus::Disconnected; in.status_detail = "X"; }, "core_error", nullptr},
        {"no product", [](auto& in) { in.product_sid.reset(); }, "sid", nullptr},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so a change such as a reset configuration cannot leak into the
        // next case.
        auto in = connected_inputs();
        c.change(in);
        EXPECT_EQ(auth::build_device_report(in)[c.field], c.expected) << c.name;
    }
}

TEST(DeviceReport, SignatureCoversDeviceTimestampAndNonce) {
    auto a = auth::generate_api_signature("dev:1", "key");
    auto b = auth::generate_api_signature("dev:1", "key");
    EXPECT_TRUE(std::regex_match(a.nonce, std::regex("[A-Za-z0-9]{16}")));
    EXPECT_TRUE(std::regex_match(a.signature, std::regex("[0-9a-f]{64}")));
    // Both calls may fall in the same second, so it is the random nonce that makes the two
    // signatures of equal input differ.
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.signature, b.signature);
    // Fixes the signed layout: the given text, the timestamp and the nonce, joined by colons.
    EXPECT_EQ(a.signature, auth::sign_text_hex("dev:1:" + std::to_string(a.timestamp) + ":" + a.nonce, "key"));
    // RFC 4231 test case 2.
    EXPECT_EQ(auth::sign_text_hex("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than the block signs as its SHA-256 digest.
    const std::string long_key(100, 'k');
    unsigned char digest[32];
    unsigned int len = 0;
    // The HMAC block of SHA-256 is 64 bytes, so the 100-byte key is first reduced to its 32-byte
    // digest. Signing with that digest directly must give the same result.
    EVP_Digest(long_key.data(), long_key.size(), digest, &len, EVP_sha256(), nullptr);
    EXPECT_EQ(auth::sign_text_hex("text", long_key),
              auth::sign_text_hex("text", std::string(reinterpret_cast<char*>(digest), len)));
}

TEST(DeviceReport, RatesAndDeviceName) {
    // 3000000 bytes over 30 seconds is 100000 per second. A counter that went backwards gives 0
    // instead of a huge unsigned difference, and an elapsed time of zero gives 0 instead of a
    // division by zero. 10 bytes over 4 seconds is 2.5 and comes back as 2.
    EXPECT_EQ(auth::traffic_rate(0, 3000000, 30.0), 100000u);
    EXPECT_EQ(auth::traffic_rate(500, 100, 30.0), 0u);
    EXPECT_EQ(auth::traffic_rate(0, 100, 0.0), 0u);
    EXPECT_EQ(auth::traffic_rate(0, 10, 4.0), 2u);

    ::unsetenv("COMPUTERNAME");
    ::unsetenv("HOSTNAME");
    EXPECT_EQ(auth::device_name_from_env(), "Unknown-Device");
    ::setenv("HOSTNAME", "", 1);
    // An empty HOSTNAME counts as set, so the fallback name applies only when both variables are
    // absent. COMPUTERNAME goes before HOSTNAME.
    EXPECT_EQ(auth::device_name_from_env(), "");
    ::setenv("COMPUTERNAME", "pc", 1);
    EXPECT_EQ(auth::device_name_from_env(), "pc");
    ::unsetenv("COMPUTERNAME");
    ::unsetenv("HOSTNAME");
}

}  // namespace
