// The channels that read a payload record, through the headless host's router:
// both accepted forms reach the channel's body, every refusal is the decoder's
// envelope. The opener is a recording script first on PATH: no browser can run
// in a test.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/headless.hpp"

using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Success and refusal envelopes carry the same three keys, with the unused one null, so a reply
// can be compared as a whole and an extra or absent key fails the case.
json answered(const json& data) { return {{"ok", true}, {"data", data}, {"error", nullptr}}; }

json refused(const std::string& code, const std::string& message) {
    return {{"ok", false}, {"data", nullptr}, {"error", {{"code", code}, {"message", message}}}};
}

// A payload that cannot be decoded shares its code with a decoded but unacceptable value such as a
// blank profileId; only the message prefix tells the two apart.
json undecodable(const std::string& reason) { return refused("VALIDATION_ERROR", "invalid request payload: " + reason); }

// One request and the complete envelope expected for it.
struct ChannelCase {
    std::string channel;
    std::optional<json> payload;  // none: the request carries no payload
    json envelope;
};

}  // namespace

// All cases go to a single headless session, and the replies are matched to them by position. A
// payload may be an object with named fields or an array holding the fields in order, so
// {"profileId":"p1"} and ["p1"] are equivalent.
TEST(PayloadChannels, BothFormsAndEveryRefusalThroughTheRouter) {
    // A fresh home means that no login exists, which the AUTH_REAUTH_REQUIRED cases rely on.
    TempDir home{"ravu2-payloads"};
    TempDir bin{"ravu2-bin"};
    const fs::path opened = bin.path() / "opened.txt";
    // Appends every argument on a line of its own, so the file shows each address handed to the
    // opener and would reveal an extra call.
    write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    ::chmod((bin.path() / "xdg-open").c_str(), 0755);

    // Nobody is signed in: a start or toggle that got past its payload ends at the missing login.
    const json not_signed_in = refused("AUTH_REAUTH_REQUIRED", "Please login again to continue");
    const std::vector<ChannelCase> cases = {
        {"vpn:start", std::nullopt, undecodable("invalid type: null, expected struct VpnProfilePayload")},
        {"vpn:start", json::object(), undecodable("missing field `profileId`")},
        {"vpn:start", json{{"profileId", 5}}, undecodable("invalid type: integer `5`, expected a string")},
        {"vpn:start", json{{"profileId", true}}, undecodable("invalid type: boolean `true`, expected a string")},
        {"vpn:start", json::array(), undecodable("invalid length 0, expected struct VpnProfilePayload with 1 element")},
        {"vpn:start", json::array({"p1", "p2"}), undecodable("invalid length 2, expected fewer elements in array")},
        {"vpn:start", json::array({7, "p2"}), undecodable("invalid type: integer `7`, expected a string")},
        {"vpn:start", json{{"profileId", "   "}}, refused("VALIDATION_ERROR", "profileId is required")},
        {"vpn:start", json::array({"  "}), refused("VALIDATION_ERROR", "profileId is required")},
        {"vpn:start", json::array({"p1"}), not_signed_in},
        {"vpn:start", json{{"profileId", "p1"}, {"extra", {1, 2}}}, not_signed_in},
        {"vpn:toggle", json("p1"), undecodable("invalid type: string \"p1\", expected struct VpnProfilePayload")},
        {"vpn:toggle", json{{"profileId", nullptr}}, undecodable("invalid type: null, expected a string")},
        {"vpn:toggle", json::array({7}), undecodable("invalid type: integer `7`, expected a string")},
        {"vpn:toggle", json::array({" p1 "}), not_signed_in},
        {"app:openExternal", json("https://x"),
         undecodable("invalid type: string \"https://x\", expected struct AppOpenExternalPayload")},
        {"app:openExternal", json{{"url", 1.5}}, undecodable("invalid type: floating point `1.5`, expected a string")},
        {"app:openExternal", json{{"url", json::object()}}, undecodable("invalid type: map, expected a string")},
        {"app:openExternal", json{{"url", json::array()}}, undecodable("invalid type: sequence, expected a string")},
        {"app:openExternal", json::array(),
         undecodable("invalid length 0, expected struct AppOpenExternalPayload with 1 element")},
        {"app:openExternal", json::array({"https://x", "y"}), undecodable("invalid length 2, expected fewer elements in array")},
        {"app:openExternal", json::array({"https://x"}), answered({{"ok", true}})},
        {"auth:setLoginIdentity", json{{"email", " a@example.test "}}, answered({{"email", "a@example.test"}})},
        {"auth:getLoginIdentity", std::nullopt, answered({{"email", "a@example.test"}})},
        {"auth:setLoginIdentity", json::array(), answered({{"email", nullptr}})},
        {"auth:getLoginIdentity", std::nullopt, answered({{"email", nullptr}})},
        {"auth:setLoginIdentity", json::array({"b@example.test"}), answered({{"email", "b@example.test"}})},
        {"auth:setLoginIdentity", json::array({nullptr}), answered({{"email", nullptr}})},
        {"auth:getLoginIdentity", std::nullopt, answered({{"email", nullptr}})},
        {"auth:setLoginIdentity", json{{"email", 3}}, undecodable("invalid type: integer `3`, expected a string")},
        {"auth:setLoginIdentity", json::array({3}), undecodable("invalid type: integer `3`, expected a string")},
        {"auth:setLoginIdentity", json::array({"a", "b"}), undecodable("invalid length 2, expected fewer elements in array")},
        {"auth:setLoginIdentity", json(7),
         undecodable("invalid type: integer `7`, expected struct AuthSetLoginIdentityPayload")},
        {"auth:setLoginIdentity", json{{"email", "  "}}, refused("VALIDATION_ERROR", "email must be a string or null")},
        {"auth:setLoginIdentity", json::array({" "}), refused("VALIDATION_ERROR", "email must be a string or null")},
    };

    std::vector<json> input;
    for (const auto& c : cases) {
        json request = {{"channel", c.channel}};
        // Without a payload the key is left out entirely instead of being sent as null; the
        // decoder still reports such a request as null.
        if (c.payload) request["payload"] = *c.payload;
        input.push_back({{"request", request}});
    }
    // The recording script's directory comes first, so its xdg-open is found before an installed
    // one. The system directories stay on the path behind it.
    auto s = headless_session(home.path(), input, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    const auto replies = s.replies();
    // Must be fatal: the loop below indexes replies by case number, and a missing or extra reply
    // would also shift every later comparison.
    ASSERT_EQ(replies.size(), cases.size()) << s.run.out;
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(replies[i], cases[i].envelope)
            << cases[i].channel << " " << (cases[i].payload ? cases[i].payload->dump() : "(no payload)");
    // Only the one address that decoded reached the opener.
    EXPECT_EQ(read_file(opened), "https://x/\n");
}
