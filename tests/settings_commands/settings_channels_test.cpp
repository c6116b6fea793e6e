// The settings and selection channels end to end, through the headless host.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

#include <openssl/evp.h>

#include "support/headless.hpp"

using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Tests may plant a store file here before the host first runs, and look here afterwards for what
// it wrote.
fs::path data_dir(const TempDir& home) { return home.path() / ".local/share/com.ravu2.desktop"; }

// URL-safe base64 without padding, decoded with OpenSSL's plain block decoder.
std::string b64url(std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // The outer remainder turns a complete last group into no padding: 16 characters, the length
    // of an encoded 12-byte nonce, need 0, while 18 need 2 and 19 need 1.
    std::size_t pad = (4 - s.size() % 4) % 4;
    s.append(pad, '=');
    std::string out(s.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    EXPECT_GE(n, 0);
    // EVP_DecodeBlock counts padding as data and reports 3 bytes for every 4 characters, so the
    // padding has to be taken off by hand. "QQ" is decoded as "QQ==", which reports 3 bytes, and 3
    // - 2 leaves the single real one.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Opens a sealed file with OpenSSL AES-256-GCM and the raw key file, without the product's code.
json decrypt_independently(const fs::path& dir, const std::string& file) {
    std::string key = read_file(dir / ".store.key");
    auto env = json::parse(read_file(dir / file));
    EXPECT_EQ(env.size(), 3u);
    EXPECT_EQ(env["v"], 1);
    std::string nonce = b64url(env["nonce"]);
    std::string ct = b64url(env["ct"]);
    EXPECT_EQ(nonce.size(), 12u);
    // OpenSSL reads the key and nonce through bare pointers without knowing their lengths, so
    // short ones must stop here. A ct under 16 bytes would make the subtraction below wrap around;
    // exactly 16 is a tag with no text before it.
    if (key.size() != 32 || nonce.size() != 12 || ct.size() < 16) return nullptr;
    // The ct field is the ciphertext followed by a 16-byte tag. GCM adds no padding, so 116 bytes
    // of ct hold 100 bytes of text.
    std::string plain(ct.size() - 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // The order matters: the tag must be set before the final call, because that call verifies it,
    // and the text is not parsed until it has succeeded. No nonce length is set since 12 bytes is
    // OpenSSL's default for GCM. No associated data is supplied, so a file sealed with some would
    // fail here.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, u(ct),
                                static_cast<int>(ct.size() - 16)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(u(ct) + ct.size() - 16)) ==
                  1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << "tag did not verify";
    return ok ? json::parse(plain) : json(nullptr);
}

// A session fed with raw request lines (so that number forms like 2e4 reach the core as written).
SessionResult raw_session(const TempDir& home, const std::vector<std::string>& lines) {
    RunOptions opts;
    opts.env = isolated_env(home.path());
    std::string text;
    // Each request takes one line, so a request text must not contain a line break of its own.
    for (const auto& l : lines) text += l + "\n";
    opts.input = text;
    SessionResult out{run({headless_path().string(), "session"}, opts), {}};
    std::istringstream in(out.run.out);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off, parse returns a discarded value for a line that is not JSON,
        // and such output is skipped instead of ending the test.
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.lines.push_back(std::move(j));
    }
    return out;
}

// The payload is pasted in as it stands, so it must be valid JSON by itself, quotes included for
// text. Building it through a json value would rewrite 2e4 as 20000.0.
std::string set_line(const std::string& payload_text) {
    return R"({"request":{"channel":"settings:set","payload":)" + payload_text + "}}";
}

}  // namespace

TEST(SettingsChannels, DefaultsOnAnEmptyDataFolderAreStoredSealed) {
    TempDir home;
    auto r = headless_invoke(home.path(), json{{"request", {{"channel", "settings:get"}}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto env = json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(env["ok"], true) << env.dump();
    const json& s = env["data"];
    EXPECT_EQ(s.size(), 30u);
    EXPECT_EQ(s["mixedPort"], 20808);
    EXPECT_EQ(s["language"], "");
    EXPECT_EQ(s["proxyMode"], "tun");

    // Nothing but a read was requested, yet it must leave both a key file and a sealed store
    // behind.
    fs::path dir = data_dir(home);
    EXPECT_EQ(fs::file_size(dir / ".store.key"), 32u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / ".store.key").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string sealed = read_file(dir / "secure-store.json");
    EXPECT_EQ(sealed.rfind("{\"v\":1,\"nonce\":\"", 0), 0u) << sealed;
    EXPECT_NE(sealed.find("\",\"ct\":\""), std::string::npos) << sealed;
    auto doc = decrypt_independently(dir, "secure-store.json");
    ASSERT_TRUE(doc.is_object());
    ASSERT_TRUE(doc.contains("user.settings"));
    // The record is stored as JSON text inside the JSON document, so it needs a second parse. The
    // migration marker below is likewise the text "true", not a boolean, and is written even when
    // there was no old port to move.
    EXPECT_EQ(json::parse(doc["user.settings"].get<std::string>())["mixedPort"], 20808);
    EXPECT_EQ(doc["settings.mixedPort20808Migrated"], "true");
}

TEST(SettingsChannels, SetPatchTable) {
    TempDir home;
    struct Case {
        std::string payload;
        const char* key;
        json expected;  // value after the patch; null for a VALIDATION_ERROR reply
    };
    // The rows run in one session and build on each other, so their order matters. 65536 leaves
    // the 65535 set one row earlier, and the row of unknown keys still sees system-proxy. The text
    // "20809" is needed beside "20808", which would equal the current port even if text were
    // converted.
    const std::vector<Case> cases{
        {R"({"mixedPort":70000})", "mixedPort", 20808},
        {R"({"mixedPort":-1})", "mixedPort", 20808},
        {R"({"mixedPort":20808.5})", "mixedPort", 20808},
        {R"({"mixedPort":2e4})", "mixedPort", 20808},
        {R"({"mixedPort":"20808"})", "mixedPort", 20808},
        {R"({"mixedPort":"20809"})", "mixedPort", 20808},
        {R"({"proxyChainCustomPort":65535})", "proxyChainCustomPort", 65535},
        {R"({"proxyChainCustomPort":65536})", "proxyChainCustomPort", 65535},
        {R"({"proxyMode":"system_proxy"})", "proxyMode", "system-proxy"},
        {R"({"noSuchKey":1,"ts":5})", "proxyMode", "system-proxy"},
        {R"({"mixedPort":20809,"allowLan":true})", "mixedPort", 20809},
        {"null", nullptr, nullptr},
        {"[1]", nullptr, nullptr},
        {"5", nullptr, nullptr},
        {R"("x")", nullptr, nullptr},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(set_line(c.payload));
    lines.push_back(R"({"request":{"channel":"settings:get"}})");
    auto s = raw_session(home, lines);
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    auto replies = s.replies();
    ASSERT_EQ(replies.size(), cases.size() + 1);
    // Replies are paired with rows by position, which relies on the session answering in request
    // order.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& reply = replies[i];
        if (c.key == nullptr) {
            EXPECT_EQ(reply["ok"], false) << c.payload;
            EXPECT_EQ(reply["error"]["code"], "VALIDATION_ERROR") << c.payload;
            EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind("invalid request payload: invalid type: ", 0), 0u);
            EXPECT_FALSE(reply["error"].contains("details"));
            continue;
        }
        ASSERT_EQ(reply["ok"], true) << c.payload << " " << reply.dump();
        EXPECT_EQ(reply["data"][c.key], c.expected) << c.payload;
        EXPECT_EQ(reply["data"].size(), 30u);
    }
    // The refused payloads came after the last good patch, so this final read also shows that they
    // changed nothing.
    EXPECT_EQ(replies.back()["data"]["mixedPort"], 20809);
    EXPECT_EQ(replies.back()["data"]["allowLan"], true);
    // One change event per successful set, carrying the saved record.
    auto events = s.events("settings:onChange");
    // Eleven of the fifteen rows succeed, and each one announces, even where the patch left the
    // record as it was.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.key != nullptr; })));
    EXPECT_EQ(events.back()["settings"]["mixedPort"], 20809);
    EXPECT_TRUE(events.back()["ts"].is_number_integer());
}

TEST(SettingsChannels, LegacyPlainStoreIsMigratedOnceAndWrittenBackSealed) {
    TempDir home;
    fs::path dir = data_dir(home);
    // A store from before sealing: plain JSON without the v, nonce and ct envelope, and without
    // the migration marker.
    write_file(dir / "secure-store.json",
               json{{"user.settings", json{{"mixedPort", 2080}, {"theme", "dark"}}.dump()}}.dump());
    auto r = headless_invoke(home.path(), json{{"request", {{"channel", "settings:get"}}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto env = json::parse(r.out.substr(0, r.out.find('\n')));
    // normalize_settings_snapshot keeps a stored 2080, so the move to 20808 has to come from the
    // one-time migration. The dark theme shows that the rest of the record survives it.
    EXPECT_EQ(env["data"]["mixedPort"], 20808);
    EXPECT_EQ(env["data"]["theme"], "dark");
    EXPECT_NE(r.err.find("event=mixed-port.migrated targetPort=20808"), std::string::npos) << r.err;
    auto doc = decrypt_independently(dir, "secure-store.json");
    EXPECT_EQ(doc["settings.mixedPort20808Migrated"], "true");
    EXPECT_EQ(json::parse(doc["user.settings"].get<std::string>())["mixedPort"], 20808);

    // This is a new process on the same home, so skipping the migration can rest only on what the
    // first run stored, not on memory.
    auto again = headless_invoke(home.path(), json{{"request", {{"channel", "settings:get"}}}});
    EXPECT_EQ(again.err.find("mixed-port.migrated"), std::string::npos) << "migrated once only";
}

TEST(SelectionChannels, SetMergesSavesAndAnnouncesOnlyChanges) {
    TempDir home;
    auto s = headless_session(
        home.path(),
        {json{{"request", {{"channel", "selection:get"}}}},
         json{{"request", {{"channel", "selection:set"}, {"payload", {{"modeKey", "mode.global"}, {"productSid", "42"}}}}}},
         json{{"request", {{"channel", "selection:set"}, {"payload", {{"modeKey", "mode.global"}}}}}},
         json{{"request", {{"channel", "selection:set"}, {"payload", json::array()}}}},
         json{{"request", {{"channel", "selection:get"}}}}});
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    auto replies = s.replies();
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0]["data"].dump(), R"({"modeKey":"mode.smart","nodeId":null,"productSid":null})");
    // The sid was sent as the text "42" and comes back as a number; nodeId was in no patch and
    // stays null.
    const json merged = {{"modeKey", "mode.global"}, {"nodeId", nullptr}, {"productSid", 42}};
    // Reply 3 answers the array payload: here it is an empty patch that returns the current
    // selection, whereas settings:set refuses an array with VALIDATION_ERROR.
    for (int i : {1, 2, 3, 4}) EXPECT_EQ(replies[i]["data"], merged) << i;
    auto events = s.events("selection:onChange");
    // Of the three sets only the first changes the selection; the repeated mode and the array are
    // answered without an event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["selection"], merged);
}
