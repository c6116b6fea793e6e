// Desktop openers, auto-login, avatars and announcements through the headless
// host. The opener is a recording script placed first on PATH: no browser
// can run in a test.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/headless.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class Openers : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin.path());
        install_opener(0);
    }
    // xdg-open that records its arguments and exits with `code`.
    void install_opener(int code) {
        const fs::path script = bin.path() / "xdg-open";
        // Writes each argument on its own line, so an address that was split or passed twice would
        // show. The file is appended to, so it covers the whole test, and the write comes before
        // the exit so that failed openings are recorded too.
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (bin.path() / "opened.txt").string() +
                               "'\nexit " + std::to_string(code) + "\n");
        ::chmod(script.c_str(), 0755);
    }
    // An absent file means that the opener never ran, and this reads as empty text.
    std::string opened() {
        std::error_code ec;
        return fs::exists(bin.path() / "opened.txt", ec) ? read_file(bin.path() / "opened.txt") : "";
    }
    std::map<std::string, std::string> env() {
        auto e = standin.client_env();
        // Replaces PATH as a whole with the script's directory in front, so an xdg-open installed
        // on the machine is never the one found.
        e["PATH"] = bin.path().string() + ":/usr/bin:/bin";
        return e;
    }
    json invoke(const std::string& channel, const json& payload) {
        auto r = headless_invoke(home.path(), {{"request", {{"channel", channel}, {"payload", payload}}}}, env());
        // Only the first output line is the reply. If there is no line break, find returns npos
        // and substr keeps the entire text.
        return json::parse(r.out.substr(0, r.out.find('\n')));
    }

    StandinService standin;
    TempDir home{"ravu2-openers"};
    TempDir bin{"ravu2-bin"};
};

TEST_F(Openers, OpenExternalOpensOnlyNormalisedHttpAddresses) {
    EXPECT_EQ(invoke("app:openExternal", {{"url", " HTTPS://Example.COM "}})["data"], (json{{"ok", true}}));
    // The opener gets the normalised address: trimmed, scheme and host in lower case, and with the
    // missing root path added.
    EXPECT_EQ(opened(), "https://example.com/\n");
    // "example.com" has no scheme, so it fails as an address and not as a forbidden scheme. All
    // four are validation errors raised before anything is opened.
    for (const auto& [payload, message] : std::vector<std::pair<json, std::string>>{
             {{{"url", "javascript:x"}}, "Only HTTP(S) URLs are allowed"},
             {{{"url", "mailto:a@b.c"}}, "Only HTTP(S) URLs are allowed"},
             {{{"url", "example.com"}}, "Invalid URL format"},
             {json::object(), "invalid request payload: missing field `url`"}}) {
        const json r = invoke("app:openExternal", payload);
        EXPECT_EQ(r["error"]["code"], "VALIDATION_ERROR");
        EXPECT_EQ(r["error"]["message"], message);
    }
    // The recording still holds only the first address, so none of the refused ones got as far as
    // the opener.
    EXPECT_EQ(opened(), "https://example.com/\n");
    install_opener(3);
    const json failed = invoke("app:openExternal", {{"url", "https://example.com/x"}});
    EXPECT_EQ(failed["error"]["code"], "INTERNAL_ERROR");
    EXPECT_EQ(failed["error"]["message"], "Failed to open external URL");
    EXPECT_TRUE(failed["error"]["details"].contains("reason"));
    // No settings program on this PATH: still a success.
    EXPECT_EQ(invoke("app:openTimeSettings", nullptr)["data"], (json{{"ok", true}}));
}

TEST_F(Openers, AutoLoginLinkIsOpenedUnlessAskedNotTo) {
    LiveSession s(home.path(), env());
    EXPECT_EQ(s.invoke("auth:getAutoAuth", json::object())["error"]["code"], "AUTH_REAUTH_REQUIRED");
    ASSERT_EQ(s.invoke("auth:login", {{"email", "user@example.test"}, {"password", "correct-horse"}})["ok"], true);
    const json r = s.invoke("auth:getAutoAuth", {{"redirectPath", "supporttickets.php"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["data"]["clientId"], 42);
    EXPECT_EQ(r["data"]["redirectPath"], "supporttickets.php");
    // The opener is run with exactly the link given in the reply, as a single argument.
    EXPECT_EQ(opened(), r["data"]["autoauthUrl"].get<std::string>() + "\n");
    EXPECT_EQ(recorded_header(standin.requests_for("primary").back(), "X-Redirect-Path"), "supporttickets.php");

    const json quiet = s.invoke("auth:getAutoAuth", {{"openExternal", false}});
    ASSERT_EQ(quiet["ok"], true);
    EXPECT_EQ(quiet["data"]["redirectPath"], nullptr);
    // Without a redirect path the header is left out altogether and not sent empty.
    EXPECT_FALSE(recorded_has_header(standin.requests_for("primary").back(), "X-Redirect-Path"));
    const std::string all = opened();
    // Still one line from the first call, which shows that openExternal set to false returns the
    // link without opening it.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
    // Leaving redirectPath out is fine, but an explicit null is refused.
    EXPECT_EQ(s.invoke("auth:getAutoAuth", {{"redirectPath", nullptr}})["error"]["message"], "redirectPath cannot be empty");
    EXPECT_EQ(s.invoke("auth:getAutoAuth", {{"openExternal", "no"}})["error"]["message"], "openExternal must be a boolean value");
    // The path is sent as a request header, where a line break would start a further header, so it
    // is rejected beforehand.
    EXPECT_EQ(s.invoke("auth:getAutoAuth", {{"redirectPath", "a\r\nX-Evil: 1"}})["error"]["code"], "VALIDATION_ERROR");
}

TEST_F(Openers, AutoLoginReplyIsChecked) {
    LiveSession s(home.path(), env());
    ASSERT_EQ(s.invoke("auth:login", {{"email", "user@example.test"}, {"password", "correct-horse"}})["ok"], true);
    // Accepted as long as nothing has to be opened: a negative client id is valid, the token is
    // trimmed and the link may have any scheme. Each "with" call spoils one member of a copy.
    const json good = {{"result", "success"}, {"client_id", -3}, {"access_token", " t "}, {"autoauth_url", "ftp://x.test/a"}};
    auto with = [&](const char* key, json value) {
        json r = good;
        r[key] = std::move(value);
        return r;
    };
    struct Case {
        json reply;
        json payload;
        std::string message;  // empty: answered
    };
    // The last two rows use the same reply. The scheme is checked only when the link is to be
    // opened, so the ftp link fails with the default payload and is returned when opening is
    // switched off. Client ids must be whole numbers, so neither the text "12" nor 1.5 passes.
    const std::vector<Case> cases = {
        {with("client_id", "12"), {{"openExternal", false}}, "Invalid autoauth client id"},
        {with("client_id", 1.5), {{"openExternal", false}}, "Invalid autoauth client id"},
        {with("access_token", "  "), {{"openExternal", false}}, "Invalid autoauth access token"},
        {with("autoauth_url", 5), {{"openExternal", false}}, "Invalid autoauth URL"},
        {good, json::object(), "Only HTTP(S) URLs are allowed"},
        {good, {{"openExternal", false}}, ""},
    };
    for (const auto& c : cases) {
        standin.set_switch({{"primary", {{"reply", c.reply}}}});
        const json r = s.invoke("auth:getAutoAuth", c.payload);
        if (c.message.empty()) {
            EXPECT_EQ(r["data"], (json{{"accessToken", "t"}, {"autoauthUrl", "ftp://x.test/a"}, {"clientId", -3},
                                       {"redirectPath", nullptr}}));
        } else {
            EXPECT_EQ(r["error"]["message"], c.message) << c.reply.dump();
        }
    }
    EXPECT_EQ(opened(), "");
}

// No browser opens: the failure and the log line name the page, an automatic-login link by
// its plain page address (never with its sign-in token), and the log keeps the opener's words.
TEST_F(Openers, AFailedOpenerNamesThePageWithoutTheSignInToken) {
    install_opener(3);
    const std::string said = "xdg-open exit status: 3";
    const json direct = invoke("app:openExternal", {{"url", " HTTPS://Example.COM/x?a=1 "}});
    // An address the caller passed in is named in full, with its query. Only the automatic-login
    // links below are cut down to a page.
    EXPECT_EQ(direct["error"]["details"], (json{{"reason", said}, {"url", "https://example.com/x?a=1"}}));

    LiveSession s(home.path(), env());
    ASSERT_EQ(s.invoke("auth:login", {{"email", "user@example.test"}, {"password", "correct-horse"}})["ok"], true);
    const std::string token = "tok-secret-1";
    struct Case {
        std::string link;
        json payload;
        std::string page;
    };
    // The page is the link's own address with the redirect path resolved against it.
    // "/sub/dologin.php" with "clientarea.php?action=invoices" gives
    // "/sub/clientarea.php?action=invoices", while a leading slash starts from the root. User
    // name, password, query and fragment of the link are dropped, the host is put in lower case
    // and port 8443 stays. Without a redirect path only the directory "/sub/" is left.
    const std::vector<Case> cases = {
        {"https://billing.example.test/sub/dologin.php?token=" + token + "#top",
         {{"redirectPath", "clientarea.php?action=invoices"}}, "https://billing.example.test/sub/clientarea.php?action=invoices"},
        {"https://me:" + token + "@Billing.Example.TEST:8443/dologin.php?t=" + token,
         {{"redirectPath", "/index.php?rp=/knowledgebase"}}, "https://billing.example.test:8443/index.php?rp=/knowledgebase"},
        {"https://billing.example.test/sub/dologin.php?token=" + token, json::object(), "https://billing.example.test/sub/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        standin.set_switch({{"primary",
                             {{"reply", {{"result", "success"}, {"client_id", 7}, {"access_token", token}, {"autoauth_url", c.link}}}}}});
        const json r = s.invoke("auth:getAutoAuth", c.payload);
        EXPECT_EQ(r["error"]["message"], "Failed to open external URL");
        EXPECT_EQ(r["error"]["details"], (json{{"reason", said}, {"url", c.page}}));
        EXPECT_NE(s.output().find("[app] Could not open " + c.page + " in the browser: " + said), std::string::npos);
    }
    // The link itself was opened, and written nowhere.
    EXPECT_NE(opened().find(token), std::string::npos);
    // Covers the output of the whole session, so the token may not appear in any other log line
    // either.
    EXPECT_EQ(s.output().find(token), std::string::npos);
}

TEST_F(Openers, AvatarIsCachedAndACutShortFileIsFetchedAgain) {
    unsigned char d[16];
    unsigned int n = 0;
    const std::string email = "user@example.test";
    // The hash is worked out here from the trimmed, lower-case address. The request below sends it
    // with spaces and capitals and must arrive at the same file name and link.
    EVP_Digest(email.data(), email.size(), d, &n, EVP_md5(), nullptr);
    std::string hash;
    char b[3];
    // The comma makes both calls part of the loop body. The buffer holds two hex digits and the
    // closing zero byte.
    for (unsigned i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02x", d[i]), hash += b;

    const json r = invoke("app:getAvatar", {{"email", "  User@Example.TEST "}, {"size", 99.9}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // A size of 99.9 is cut to 99 and not rounded up. The same number is part of the cache file's
    // name, so each size is cached separately.
    EXPECT_EQ(r["data"]["url"], StandinService::base(standin.media_port) + "/avatar/" + hash + "?s=99");
    const std::string data_url = r["data"]["dataUrl"];
    EXPECT_EQ(data_url.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    const fs::path file = home.path() / ".cache/com.ravu2.desktop/avatars" / (hash + "_99.img");
    ASSERT_TRUE(fs::exists(file));
    // A download may pass through a temporary file, but none may stay in the cache directory once
    // the command has returned.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().extension(), ".img") << "temporary file left: " << entry.path();

    standin.reset();
    EXPECT_EQ(invoke("app:getAvatar", {{"email", email}, {"size", 99}})["data"]["dataUrl"], data_url);
    // The same address and size are now served from disk, without a request to the media service.
    EXPECT_EQ(standin.requests_for("media").size(), 0u);

    const std::string full = read_file(file);
    // An empty file and one cut to 20 bytes must both be seen as damaged. Each has to cause
    // exactly one new download that restores the complete file; otherwise a broken picture would
    // be served from then on.
    for (const std::string& broken : {std::string(), full.substr(0, 20)}) {
        write_file(file, broken);
        standin.reset();
        EXPECT_EQ(invoke("app:getAvatar", {{"email", email}, {"size", 99}})["data"]["dataUrl"], data_url);
        EXPECT_EQ(standin.requests_for("media").size(), 1u);
        EXPECT_EQ(read_file(file), full);
    }

    // A null email is a normal answer without a picture, not an error. A number as email, a text
    // as size and a missing payload are refused.
    EXPECT_EQ(invoke("app:getAvatar", {{"email", nullptr}})["data"], (json{{"dataUrl", nullptr}, {"url", ""}}));
    EXPECT_EQ(invoke("app:getAvatar", {{"email", 5}})["error"]["message"], "email must be a string or null");
    EXPECT_EQ(invoke("app:getAvatar", {{"size", "64"}})["error"]["message"], "size must be a finite number");
    EXPECT_EQ(invoke("app:getAvatar", nullptr)["error"]["message"], "payload is required");
}

TEST_F(Openers, AnnouncementCountsShowings) {
    LiveSession s(home.path(), env());
    const json a = s.invoke("app:getClientAnnouncement");
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["data"]["id"], "2026-12-welcome");
    EXPECT_EQ(a["data"]["notifyTimes"], 3);
    EXPECT_EQ(a["data"]["shownTimes"], 0);
    EXPECT_EQ(a["data"]["message"]["english"], "Welcome to RAVU2");
    // The id is trimmed before it is counted, so the padded and the plain form raise the same
    // counter, first to 1 and then to 2.
    EXPECT_EQ(s.invoke("app:markClientAnnouncementShown", {{"id", " 2026-12-welcome "}})["data"]["shownTimes"], 1);
    EXPECT_EQ(s.invoke("app:markClientAnnouncementShown", {{"id", "2026-12-welcome"}})["data"]["shownTimes"], 2);
    // Reading the announcement reports the count and does not raise it; only the mark command
    // does.
    EXPECT_EQ(s.invoke("app:getClientAnnouncement")["data"]["shownTimes"], 2);
    EXPECT_EQ(s.invoke("app:markClientAnnouncementShown", {{"id", "  "}})["error"]["message"], "id must be a non-empty string");

    // A document whose body breaks after the status line is an unreadable reply, not a network failure.
    standin.set_switch({{"media", {{"cut", true}}}});
    const json cut = s.invoke("app:getClientAnnouncement");
    EXPECT_EQ(cut["error"]["code"], "API_INVALID_RESPONSE") << cut.dump();
    EXPECT_EQ(cut["error"]["message"], "Invalid JSON in announcement data");
    EXPECT_TRUE(cut["error"]["details"]["reason"].is_string());
}

}  // namespace
