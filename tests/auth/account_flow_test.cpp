// Sign-in, refresh, sign-out and the session views through the headless host
// against the local stand-in service.

#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "auth/account_commands.hpp"
#include "support/headless.hpp"
#include "support/paths.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {


// The directory under the test's home where the client keeps its files; the tests read them here
// directly.
fs::path data_dir(const TempDir& home) { return home.path() / ".local/share/com.ravu2.desktop"; }

// Decodes base64url text that comes without = padding. The two characters that differ from plain
// base64 are mapped back, then the padding is restored, because EVP_DecodeBlock works on whole
// groups of four. Text that already carried its padding would keep extra zero bytes at the end, as
// the trimming below goes by the length of s.
std::string b64url_decode(const std::string& s) {
    std::string std64 = s;
    for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (std64.size() % 4) std64 += '=';
    std::string out(std64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(std64.data()), static_cast<int>(std64.size()));
    // EVP_DecodeBlock counts the padding as zero bytes in its result. A 32-byte value is 43
    // characters, 43 % 4 is 3, so one = is added, 33 bytes are reported and one is cut off. A
    // remainder of 2 means two = and two bytes to cut.
    out.resize(static_cast<std::size_t>(n) - (s.size() % 4 == 2 ? 2 : s.size() % 4 == 3 ? 1 : 0));
    return out;
}

// Opens a sealed file with the installation's key, independently of the client.
json open_sealed_file(const fs::path& dir, const std::string& name) {
    // The key file holds the raw key bytes, 32 of them for AES-256. The size checks are EXPECT and
    // not ASSERT because a fatal assertion can only be used in a function returning void.
    const std::string key = read_file(dir / ".store.key");
    EXPECT_EQ(key.size(), 32u);
    const json env = json::parse(read_file(dir / name));
    EXPECT_EQ(env.at("v"), 1);
    const std::string nonce = b64url_decode(env.at("nonce"));
    const std::string ct = b64url_decode(env.at("ct"));
    EXPECT_EQ(nonce.size(), 12u);
    // The last 16 bytes of ct are the GCM tag; what comes before is the ciphertext, which has the
    // same length as the plain text.
    const std::size_t body = ct.size() - 16;
    std::string plain(body, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce given, since the length has to be known when the nonce is read. The tag is set
    // before the final call, which compares it; until that returns 1 the decrypted bytes are not
    // authenticated. The && chain stops at the first step that fails.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(ct.data() + body)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << name << " does not open with the installation key";
    return json::parse(plain);
}

// Gives the 16-byte digest as 32 lowercase hex digits. The width in %02x keeps leading zeros, so
// byte 10 becomes 0a, and the three-character buffer holds two digits and the terminator.
std::string md5_hex(const std::string& text) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        hex += b;
    }
    return hex;
}

// The search resumes one character after each hit, so overlapping matches count too: aa is found
// twice in aaa.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

json login_request(const std::string& email = kStandinEmail, const std::string& password = kStandinPassword) {
    return {{"request", {{"channel", "auth:login"}, {"payload", {{"email", email}, {"password", password}}}}}};
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own service
// and its own home, and recorded requests or stored files do not carry over.
class AccountFlow : public ::testing::Test {
protected:
    StandinService standin;
    TempDir home{"ravu2-account"};
};

// A 503 from the primary moves the sign-in to the backup, which must see exactly one request. The
// email is given with blanks around it, and the header checks below show that it was trimmed
// before being sent.
TEST_F(AccountFlow, PrimaryDownBackupSignsInAndStoresSealedRecords) {
    standin.set_switch({{"primary", {{"status", 503}}}});
    auto r = headless_invoke(home.path(), login_request(" user@example.test "), standin.client_env());
    // The reply is the first line of the output; later lines are left out of the parse.
    const json reply = json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(reply["ok"], true) << r.out << r.err;
    EXPECT_EQ(reply["data"]["user"]["email"], kStandinEmail);
    EXPECT_EQ(reply["data"]["packages"].size(), 3u);
    EXPECT_EQ(count_of(r.out + r.err, "[api] Primary endpoint ["), 1u);

    auto backup = standin.requests_for("backup");
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_EQ(recorded_header(backup[0], "User-Agent"), "kestrova-client");
    EXPECT_EQ(recorded_header(backup[0], "X-User-Act"), "login");
    EXPECT_EQ(recorded_header(backup[0], "X-User-Email"), kStandinEmail);
    EXPECT_EQ(recorded_header(backup[0], "X-User-Password"), kStandinPassword);

    const fs::path dir = data_dir(home);
    const std::string raw_cache = read_file(dir / "login-cache.json");
    // Reads the file as raw bytes: a fragment of the email must not be visible in it. The same
    // check follows for the password in the credential store.
    EXPECT_EQ(raw_cache.find("example.test"), std::string::npos) << "login cache is not sealed";
    EXPECT_EQ(read_file(dir / "credential-store.json").find(kStandinPassword), std::string::npos);
    // The opened cache equals the data of the reply, so what was stored is the same record the
    // page was given.
    EXPECT_EQ(open_sealed_file(dir, "login-cache.json"), reply["data"]);
    const json creds = open_sealed_file(dir, "credential-store.json");
    // Credential values are stored as JSON text inside a JSON string, so a password abc is held
    // with its quotes, as "abc". Hence the dump() on the expected side.
    EXPECT_EQ(creds["auth.login.password"], json(kStandinPassword).dump());
}

// Goes through a wrong password, a broken reply, a 404 and malformed payloads. After each refused
// sign-in that reached the service, the login cache must still be absent, so a failure leaves no
// half-made session behind.
TEST_F(AccountFlow, RefusedSignInsWriteNothing) {
    auto bad = headless_invoke(home.path(), login_request(kStandinEmail, "wrong-password"), standin.client_env());
    const json r1 = json::parse(bad.out.substr(0, bad.out.find('\n')));
    EXPECT_EQ(r1["error"]["code"], "AUTH_INVALID_CREDENTIALS");
    EXPECT_EQ(r1["error"]["message"], "Email or Password Invalid.");
    EXPECT_FALSE(fs::exists(data_dir(home) / "login-cache.json"));
    EXPECT_FALSE(fs::exists(data_dir(home) / "credential-store.json"));

    // A reply that breaks after its status line is final: the sign-in is not sent again to the backup.
    standin.reset();
    // The recorded requests were cleared just before, so the counts below cover this one sign-in.
    standin.set_switch({{"primary", {{"cut", true}}}});
    auto cut = headless_invoke(home.path(), login_request(), standin.client_env());
    const json r3 = json::parse(cut.out.substr(0, cut.out.find('\n')));
    EXPECT_EQ(r3["error"]["code"], "API_INVALID_RESPONSE") << cut.out;
    EXPECT_EQ(r3["error"]["message"], "Failed to parse API JSON response");
    EXPECT_EQ(standin.requests_for("primary").size(), 1u);
    EXPECT_EQ(standin.requests_for("backup").size(), 0u);
    EXPECT_FALSE(fs::exists(data_dir(home) / "login-cache.json"));

    standin.reset();
    // Unlike the 503 in the test above, a 404 is taken as the answer: the backup is not asked, and
    // the status is passed on in the error's details.
    standin.set_switch({{"primary", {{"status", 404}}}});
    auto nf = headless_invoke(home.path(), login_request(), standin.client_env());
    const json r2 = json::parse(nf.out.substr(0, nf.out.find('\n')));
    EXPECT_EQ(r2["error"]["code"], "API_HTTP_ERROR");
    EXPECT_EQ(r2["error"]["details"]["status"], 404);
    EXPECT_EQ(standin.requests_for("backup").size(), 0u);
    EXPECT_FALSE(fs::exists(data_dir(home) / "login-cache.json"));

    // Validation happens before any request.
    standin.reset();
    // Blank text is refused like a value of the wrong type. The password of six blanks and an x is
    // seven characters long but counts as too short, so the leading blanks are not counted. The
    // email is sent as a request header, where a line break would begin another header, so the
    // last case must be refused as well.
    for (const auto& [payload, message] : std::vector<std::pair<json, std::string>>{
             {nullptr, "payload is required"},
             {{{"email", 5}, {"password", "secret1"}}, "email must be a string"},
             {{{"email", "   "}, {"password", "secret1"}}, "email must be a string"},
             {{{"email", "a@b.c"}, {"password", 123456}}, "password must be a string"},
             {{{"email", "ab.c"}, {"password", "secret1"}}, "Invalid email format"},
             {{{"email", "a@b.c"}, {"password", "      x"}}, "Password must be at least 6 characters"},
             {{{"email", "a@b.c\r\nX-Evil: 1"}, {"password", "secret1"}}, ""},
         }) {
        auto v = headless_invoke(home.path(), {{"request", {{"channel", "auth:login"}, {"payload", payload}}}},
                                 standin.client_env());
        const json r = json::parse(v.out.substr(0, v.out.find('\n')));
        EXPECT_EQ(r["error"]["code"], "VALIDATION_ERROR") << payload.dump();
        // An empty message in the table means that only the error code is checked.
        if (!message.empty()) {
            EXPECT_EQ(r["error"]["message"], message);
        }
    }
    EXPECT_EQ(standin.requests_for("primary").size(), 0u);
}

// Runs in one live process, so each call sees the state left by the calls before it: sign-in,
// views of the session, refresh, sign-out, and then what remains afterwards. Moving a step changes
// what the later ones should expect.
TEST_F(AccountFlow, SessionViewsProductsRefreshAndLogout) {
    LiveSession s(home.path(), standin.client_env());
    const json login = s.invoke("auth:login", {{"email", kStandinEmail}, {"password", kStandinPassword}});
    ASSERT_EQ(login["ok"], true) << s.output();
    const json& record = login["data"];

    const json summary = s.invoke("auth:getSessionSummary");
    ASSERT_EQ(summary["ok"], true);
    EXPECT_EQ(summary["data"]["user"], record["user"]);
    EXPECT_EQ(summary["data"]["packagesHash"], record["packagesHash"]);
    EXPECT_EQ(summary["data"]["serverTimezone"], "Asia/Shanghai");
    EXPECT_EQ(summary["data"]["purchasableProducts"].size(), 3u);
    EXPECT_EQ(summary["data"]["user"]["clientId"], 42);
    EXPECT_EQ(summary["data"]["user"]["numDueInvoices"], 1);

    const json packages = s.invoke("auth:getSessionPackages");
    ASSERT_EQ(packages["ok"], true);
    EXPECT_EQ(packages["data"]["packages"], record["packages"]);
    const json& cases = packages["data"]["dynamicRateCases"];
    for (const char* key : {"peak", "night", "holiday", "7", "late"}) EXPECT_TRUE(cases.contains(key)) << key;
    EXPECT_EQ(cases["night"]["name"], "Night discount");
    // The time zone is not a rate case; the pages get it as serverTimezone in the summary instead.
    EXPECT_FALSE(cases.contains("server_timezone"));

    const json products = s.invoke("product:list");
    ASSERT_EQ(products["ok"], true);
    // The product list is separate from the three purchasable products that came with the sign-in,
    // hence the different count.
    EXPECT_EQ(products["data"]["totalresults"], 4);
    EXPECT_EQ(products["data"]["products"][0]["name"], "Standard Monthly");
    // The newest request on the primary is the product list just asked for. It carries no email
    // header, although a user is signed in at this point.
    auto product_req = standin.requests_for("primary").back();
    EXPECT_EQ(recorded_header(product_req, "X-User-Act"), "getproducts");
    EXPECT_FALSE(recorded_has_header(product_req, "X-User-Email"));

    // A refresh signs in again with the remembered credentials; with no
    // engine running the configuration has not changed.
    const json refreshed = s.invoke("auth:refreshSessionSummary", {{"checkRuntimeConfigChange", true}});
    ASSERT_EQ(refreshed["ok"], true) << refreshed.dump();
    EXPECT_EQ(refreshed["data"]["runtimeConfigChanged"], false);
    EXPECT_EQ(refreshed["data"]["packagesHash"], record["packagesHash"]);
    // A bad payload is refused with its own message even though the session is valid; the option
    // itself may be left out, as the call after the sign-out does.
    EXPECT_EQ(s.invoke("auth:refreshSessionSummary", "yes")["error"]["message"], "payload must be an object");
    EXPECT_EQ(s.invoke("auth:refreshSessionSummary", {{"checkRuntimeConfigChange", "yes"}})["error"]["message"],
              "checkRuntimeConfigChange must be a boolean value");

    // The outer parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(s.invoke("auth:logout"), (json{{"ok", true}, {"data", {{"ok", true}}}, {"error", nullptr}}));
    // Signing out ends the session but keeps the email, so the sign-in form can still be filled
    // in.
    EXPECT_EQ(s.invoke("auth:getLoginIdentity")["data"], (json{{"email", kStandinEmail}}));
    EXPECT_EQ(s.invoke("auth:getSessionSummary")["data"], nullptr);
    standin.reset();
    const json after = s.invoke("auth:refreshSessionSummary");
    // The sign-out also removed what a refresh would sign in with, so the user has to enter the
    // credentials again.
    EXPECT_EQ(after["error"]["code"], "AUTH_REAUTH_REQUIRED");
    EXPECT_EQ(after["error"]["message"], "Please login again to continue");
    EXPECT_EQ(s.invoke("nodeLatency:uploadResults", {{"tested_at", 1}, {"latencies", json::object()}})["data"],
              (json{{"ok", true}}));
    // Neither the refresh nor the latency upload sent anything without a session: the first failed
    // locally and the second answered ok. The sum covers both endpoints since the reset.
    EXPECT_EQ(standin.requests_for("primary").size() + standin.requests_for("backup").size(), 0u);

    // The email is trimmed before it is kept. Blank text is an error, while leaving the member out
    // clears the stored email to null.
    EXPECT_EQ(s.invoke("auth:setLoginIdentity", {{"email", " x "}})["data"], (json{{"email", "x"}}));
    EXPECT_EQ(s.invoke("auth:setLoginIdentity", {{"email", "   "}})["error"]["message"], "email must be a string or null");
    EXPECT_EQ(s.invoke("auth:setLoginIdentity", json::object())["data"], (json{{"email", nullptr}}));
    EXPECT_EQ(s.invoke("auth:getLoginIdentity")["data"], (json{{"email", nullptr}}));
}

// Lists the keys in the order the object holds them. That order is the one in the text only
// because the parameter is an ordered_json; a plain json would give them sorted.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// The fixture's products are priced USD first and its "night" rate case lists
// its periods out of sorted order: both must reach the pages as the service
// sent them, from the sign-in and, in a later process, from the sealed cache.
TEST_F(AccountFlow, ServiceRecordsKeepTheServiceKeyOrderThroughTheCacheAndARestart) {
    using ordered = nlohmann::ordered_json;
    std::ifstream in(fs::path(source_dir()) / "tools/standin-service/fixture.json");
    const ordered fixture = ordered::parse(in);
    ordered sent;
    for (const auto& account : fixture["accounts"])
        if (account["email"] == kStandinEmail) sent = account["reply"];
    // Guards the fixture: if these keys were in sorted order, a client that sorts would pass the
    // checks below unnoticed.
    ASSERT_EQ(sent["purchasable_products"]["products"][0]["pricing"].begin().key(), "USD");
    ASSERT_EQ(keys_of(sent["dynamic_rate_case"]["night"]["rule"]), (std::vector<std::string>{"23:00-24:00", "00:00-07:00"}));

    // Each call is a process of its own, so all but the sign-in read the login cache.
    auto data_of = [&](const std::string& channel, const json& payload) {
        // The reply is parsed as ordered_json, since a plain json would sort the keys and hide the
        // very thing being tested.
        auto r = headless_invoke(home.path(), {{"request", {{"channel", channel}, {"payload", payload}}}},
                                 standin.client_env());
        const ordered reply = ordered::parse(r.out.substr(0, r.out.find('\n')));
        EXPECT_EQ(reply["ok"], true) << channel << ": " << r.out << r.err;
        return reply["data"];
    };
    const ordered record = data_of("auth:login", {{"email", kStandinEmail}, {"password", kStandinPassword}});
    // The expected values are kept as text, so a comparison fails on a changed key order as well
    // as on a changed value.
    const std::string products = sent["purchasable_products"]["products"].dump();
    const std::string packages = sent["package"].dump();
    const std::string night = sent["dynamic_rate_case"]["night"].dump();
    EXPECT_EQ(record["purchasableProducts"].dump(), products);
    EXPECT_EQ(record["packages"].dump(), packages);
    EXPECT_EQ(record["dynamicRateCases"]["night"].dump(), night);
    // The record's own members, and the fingerprint's text, stay sorted.
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"dynamicRateCases", "packages", "packagesHash", "purchasableProducts",
                                                          "responseAt", "serverTimezone", "user"}));
    // Converting to a plain json sorts the keys at every depth. The fingerprint is the MD5 of the
    // compact text of just these three members in that form, so the key order sent by the service
    // does not affect it.
    const json sorted(record);
    EXPECT_EQ(record["packagesHash"], md5_hex(json{{"dynamicRateCases", sorted["dynamicRateCases"]},
                                                   {"packages", sorted["packages"]},
                                                   {"serverTimezone", sorted["serverTimezone"]}}.dump()));

    const ordered summary = data_of("auth:getSessionSummary", nullptr);
    EXPECT_EQ(summary["purchasableProducts"].dump(), products);
    const ordered views = data_of("auth:getSessionPackages", nullptr);
    EXPECT_EQ(views["packages"].dump(), packages);
    EXPECT_EQ(views["dynamicRateCases"]["night"].dump(), night);
    // A refresh answers with a shorter record: the packages themselves are left out and only their
    // hash is given.
    const ordered refreshed = data_of("auth:refreshSessionSummary", nullptr);
    EXPECT_EQ(refreshed["purchasableProducts"].dump(), products);
    EXPECT_EQ(keys_of(refreshed), (std::vector<std::string>{"packagesHash", "purchasableProducts", "runtimeConfigChanged",
                                                             "serverTimezone", "user"}));

    // Compared with the fixture's top-level product list, not with the products attached to the
    // account.
    const ordered listed = data_of("product:list", nullptr);
    EXPECT_EQ(listed["products"].dump(), fixture["products"].dump());
}

// Pins the fingerprint from two sides: its exact input text for an account with nothing in it, and
// which changes in an answer leave it alone.
TEST_F(AccountFlow, PackagesHashOfAnswersFromTheService) {
    LiveSession s(home.path(), standin.client_env());
    const json empty = s.invoke("auth:login", {{"email", "empty@example.test"}, {"password", "empty-pass"}});
    ASSERT_EQ(empty["ok"], true) << s.output();
    // MD5 of {"dynamicRateCases":{},"packages":[],"serverTimezone":null}.
    EXPECT_EQ(empty["data"]["packagesHash"], md5_hex(R"({"dynamicRateCases":{},"packages":[],"serverTimezone":null})"));

    json answer = {{"result", "success"}, {"email", "alt@example.test"}, {"name", "First"},
                   {"package", json::array({{{"sid", 1}, {"name", "P"}, {"node", json::array({{{"id", "a"}}})}}})}};
    standin.set_switch({{"primary", {{"reply", answer}}}});
    const json first = s.invoke("auth:login", {{"email", "alt@example.test"}, {"password", "whatever1"}});
    // The name and the balance belong to the user and are not part of the hashed text, so the hash
    // stays the same while the name in the record changes.
    answer["name"] = "Second";
    answer["balance"] = 10;
    standin.set_switch({{"primary", {{"reply", answer}}}});
    const json second = s.invoke("auth:login", {{"email", "alt@example.test"}, {"password", "whatever1"}});
    ASSERT_EQ(first["ok"], true);
    EXPECT_EQ(first["data"]["packagesHash"], second["data"]["packagesHash"]);
    EXPECT_NE(first["data"]["user"]["name"], second["data"]["user"]["name"]);
}

}  // namespace

namespace {

// The total is taken only from a JSON number with a whole value: 12.0 gives 12 and -4 is kept,
// while the text "12" and 2.5 give 0. Products that are missing or not an array become an empty
// array. No sign-in is needed for this call.
TEST_F(AccountFlow, ProductListReadsTotalsStrictly) {
    LiveSession s(home.path(), standin.client_env());
    struct Case {
        json reply;
        json expected;
    };
    const std::vector<Case> cases = {
        {{{"result", "success"}, {"products", json::array({1})}, {"totalresults", 12.0}}, {{"products", {1}}, {"totalresults", 12}}},
        {{{"result", "success"}, {"products", json::array()}, {"totalresults", "12"}}, {{"products", json::array()}, {"totalresults", 0}}},
        {{{"result", "success"}, {"totalresults", -4}}, {{"products", json::array()}, {"totalresults", -4}}},
        {{{"result", "success"}, {"products", "x"}, {"totalresults", 2.5}}, {{"products", json::array()}, {"totalresults", 0}}},
    };
    // One session serves all the cases; each new switch changes what the primary answers to the
    // next call. Json equality holds between 12 and 12.0, so the first case pins the value and not
    // the number's type.
    for (const auto& c : cases) {
        standin.set_switch({{"primary", {{"reply", c.reply}}}});
        EXPECT_EQ(s.invoke("product:list")["data"], c.expected) << c.reply.dump();
    }
}

// Calls the validator directly, without a service or a process.
TEST(LatencyUpload, PayloadChecksInOrder) {
    // A latency may be null, but zero is refused just as a zero test time is. Numbers may have
    // fractions, and a node id made only of blanks counts as empty. The last case is accepted
    // although its mode is a number, so that member is not checked here.
    const std::vector<std::pair<json, std::string>> cases = {
        {nullptr, "payload is required"},
        {{{"tested_at", 0}, {"latencies", json::object()}}, "tested_at must be a positive number"},
        {{{"tested_at", "5"}, {"latencies", json::object()}}, "tested_at must be a positive number"},
        {{{"tested_at", 1}, {"latencies", json::array()}}, "latencies must be an object"},
        {{{"tested_at", 1}, {"latencies", {{" ", 5}}}}, "latencies cannot contain empty node ids"},
        {{{"tested_at", 1}, {"latencies", {{"a", 0}}}}, "latencies values must be positive numbers or null"},
        {{{"tested_at", 1}, {"latencies", {{"a", "5"}}}}, "latencies values must be positive numbers or null"},
        {{{"tested_at", 1.5}, {"mode", 7}, {"latencies", {{"a", nullptr}, {"b", 12.5}}}}, ""},
    };
    for (const auto& [payload, message] : cases) {
        auto r = ravu2::auth::validate_latency_upload(payload);
        // An empty message marks a payload that must be accepted; otherwise the whole message has
        // to match.
        if (message.empty()) {
            EXPECT_TRUE(r.has_value()) << payload.dump();
        } else {
            ASSERT_FALSE(r.has_value()) << payload.dump();
            EXPECT_EQ(r.error().message, message);
        }
    }
}

}  // namespace
