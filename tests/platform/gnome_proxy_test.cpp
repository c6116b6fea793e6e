// Desktop proxy settings: the GVariant text rules, the snapshot record, and the
// read/restore against real gsettings (dconf backend in a private session).
#include <gtest/gtest.h>

#include "platform/linux/gnome_proxy.hpp"
#include "platform/system_proxy_snapshot.hpp"
#include "support/gsettings.hpp"
#include "support/scoped_env.hpp"
#include "recording_gsettings.hpp"

using namespace ravu2;
using namespace ravu2::platform;
using namespace ravu2::platform::linux;
using namespace ravu2::test;

// The C++ literals add an escaping layer of their own: the text expected for it's is 'it\'s', with
// one backslash before the apostrophe, and a backslash in the value is doubled. Unescaped, either
// character would change where the quoted text ends or what it reads back as.
TEST(GvariantText, QuoteAndListWriteWhatGsettingsReads) {
    EXPECT_EQ(gvariant_quote("it's"), "'it\\'s'");
    EXPECT_EQ(gvariant_quote("a\\b"), "'a\\\\b'");
    EXPECT_EQ(gvariant_quote(""), "''");
    EXPECT_EQ(gvariant_string_list({"localhost", "::1"}), "['localhost', '::1']");
    // An empty list is written without a type, while the reader must also take the typed form "@as
    // []", which gsettings prints for an empty string array.
    EXPECT_EQ(gvariant_string_list({}), "[]");
}

TEST(GvariantText, ParseStringCases) {
    // In want, std::nullopt means the text is refused, which differs from an accepted empty
    // string.
    struct Case {
        std::string raw;
        std::optional<std::string> want;
    };
    // Surrounding whitespace is dropped because command output ends in a newline. Opening and
    // closing quotes must be two separate characters of the same kind, so a lone ' and the mixed
    // 'abc" are both refused.
    const Case cases[] = {
        {"''", ""},
        {"  'abc'\n", "abc"},
        {"'abc", std::nullopt},
        {"'ab\\'", std::nullopt},  // the inner text ends with a lone backslash
        {"'a\\\\b'", "a\\b"},
        {"'it\\'s'", "it's"},
        // gsettings prints a value holding an apostrophe in double quotes
        {"\"it's\"", "it's"},
        {"\"say \\\"hi\\\" it's\"", "say \"hi\" it's"},
        // control characters come out as escapes and must come back as the same bytes
        {"'tab\\there'", "tab\there"},
        {"'bell\\u0007'", "bell\a"},
        {"'", std::nullopt},
        {"abc", std::nullopt},
        {"'abc\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_gvariant_string(c.raw), c.want) << c.raw;
    // The optional form folds an empty string into "not set". That is how a desktop key holding ''
    // becomes an empty optional in a snapshot.
    EXPECT_EQ(parse_gvariant_optional_string("''"), std::nullopt);
    EXPECT_EQ(parse_gvariant_optional_string("'x'"), "x");
}

TEST(GvariantText, ParsePortCases) {
    // 65535 is the largest value a 16-bit port holds, so 65536 has to be refused and not wrapped
    // to 0. A leading plus sign and an int32 type prefix are accepted, but a sign without digits
    // or a trailing letter is not.
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"65535", 65535}, {"65536", std::nullopt}, {"+80", 80},       {"-1", std::nullopt},
        {"", std::nullopt}, {"int32 8080", 8080}, {"+", std::nullopt}, {"80a", std::nullopt},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(parse_gvariant_port(raw), want) << raw;
}

TEST(GvariantText, ParseStringListCases) {
    using V = std::vector<std::string>;
    EXPECT_EQ(parse_gvariant_string_list("@as []"), V{});
    EXPECT_EQ(parse_gvariant_string_list("['localhost', '127.0.0.0/8']"), (V{"localhost", "127.0.0.0/8"}));
    // An empty element in the middle keeps its place and is not skipped as a separator artefact.
    EXPECT_EQ(parse_gvariant_string_list("['a', '', 'b']"), (V{"a", "", "b"}));
    EXPECT_EQ(parse_gvariant_string_list("['localhost', \"it's\", 'x\\'y']"), (V{"localhost", "it's", "x'y"}));
    // The list parser is lenient where the string parser is strict: an unterminated element is
    // dropped and the elements before it are kept.
    EXPECT_EQ(parse_gvariant_string_list("['a', 'unterminated"), (V{"a"}));
}

// The two session variables are taken out of play first, so that the exact token lists below
// depend on XDG_CURRENT_DESKTOP alone and not on the desktop running the test.
TEST(DesktopSupport, TokensAndSupportFollowTheDesktopVariables) {
    ScopedEnv session("XDG_SESSION_DESKTOP", nullptr);
    ScopedEnv desktop_session("DESKTOP_SESSION", nullptr);
    {
        ScopedEnv d("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
        EXPECT_EQ(desktop_tokens(), (std::vector<std::string>{"ubuntu", "gnome"}));
        EXPECT_TRUE(system_proxy_supported());
    }
    {
        // Semicolons separate tokens as colons do, and each token is trimmed and lower-cased: "
        // GNOME ; X-Cinnamon " gives gnome and x-cinnamon.
        ScopedEnv d("XDG_CURRENT_DESKTOP", " GNOME ; X-Cinnamon ");
        EXPECT_EQ(desktop_tokens(), (std::vector<std::string>{"gnome", "x-cinnamon"}));
    }
    {
        ScopedEnv d("XDG_CURRENT_DESKTOP", "KDE");
        EXPECT_FALSE(system_proxy_supported());
        // An unsupported desktop yields no snapshot at all, not one with empty fields, so callers
        // can tell "cannot read" from "no proxy set".
        EXPECT_EQ(get_current_system_proxy_state(), std::nullopt);
    }
}

TEST(SnapshotEndpoint, MatchesOnlyAManualPairWithTheExactHostAndPort) {
    // The base sets a SOCKS pair and no HTTP pair, so a match shows that SOCKS alone is enough.
    // Each variant changes one field, which ties its result to that field.
    SystemProxySnapshot socks_only;
    socks_only.enabled = true;
    socks_only.mode = "manual";
    socks_only.socks_server = "127.0.0.1";
    socks_only.socks_port = 20808;
    SystemProxySnapshot localhost = socks_only;
    localhost.socks_server = "localhost";
    SystemProxySnapshot auto_mode = socks_only;
    auto_mode.mode = "auto";
    SystemProxySnapshot v6 = socks_only;
    v6.socks_server = "::1";

    struct Case {
        const SystemProxySnapshot* snap;
        std::string endpoint;
        bool want;
    };
    // Hosts are compared as text, so localhost does not match 127.0.0.1. The endpoint has to be
    // split at its last colon: "::1:20808" means host ::1 and port 20808, while a split at the
    // first would leave an empty host. A missing or empty port matches nothing.
    const Case cases[] = {
        {&socks_only, "127.0.0.1:20808", true}, {&localhost, "127.0.0.1:20808", false}, {&auto_mode, "127.0.0.1:20808", false},
        {&socks_only, "127.0.0.1", false},      {&socks_only, "127.0.0.1:", false},     {&socks_only, "127.0.0.1:20809", false},
        {&v6, "::1:20808", true},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshot_has_expected_endpoint(*c.snap, c.endpoint), c.want) << c.endpoint;
}

TEST(SnapshotJson, WritesFifteenKeysInOrderAndReadsBothForms) {
    // Only http_server is filled in, not server, and the text below has "server":null: the writer
    // copies fields as they are and derives none from another.
    SystemProxySnapshot s;
    s.enabled = true;
    s.mode = "manual";
    s.http_server = "h";
    s.http_port = 8080;
    s.ignore_hosts = {"localhost"};
    const std::string text = snapshot_to_json(s).dump();
    // The whole text is compared, so key order counts too. Unset optionals are written as null and
    // not left out.
    EXPECT_EQ(text,
              "{\"enabled\":true,\"server\":null,\"auto_config_url\":null,\"bypass\":null,\"mode\":\"manual\",\"http_server\":\"h\","
              "\"http_port\":8080,\"https_server\":null,\"https_port\":null,\"ftp_server\":null,\"ftp_port\":null,"
              "\"socks_server\":null,\"socks_port\":null,\"ignore_hosts\":[\"localhost\"],\"use_same_proxy\":false}");
    auto back = snapshot_from_json(*parse_json_strict(text));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);

    // Just the enabled key is required here; an unknown key is ignored and the absent ones take
    // their defaults.
    auto minimal = snapshot_from_json(*parse_json_strict("{\"enabled\":false,\"other\":1}"));
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->mode, "");
    EXPECT_TRUE(minimal->ignore_hosts.empty());
    EXPECT_EQ(minimal->http_enabled, std::nullopt);  // written by a version that did not record it

    // The HTTP proxy's own switch follows the fifteen keys when it was read.
    s.http_enabled = false;
    const std::string with_switch = snapshot_to_json(s).dump();
    EXPECT_TRUE(with_switch.ends_with("\"use_same_proxy\":false,\"http_enabled\":false}")) << with_switch;
    EXPECT_EQ(snapshot_from_json(*parse_json_strict(with_switch))->http_enabled, false);

    // The array form is read by position: enabled, server, auto_config_url, bypass, mode. Five
    // elements are enough and the later fields keep their defaults, while the two-element array
    // below is refused.
    auto array = snapshot_from_json(*parse_json_strict("[true, \"s\", null, \"b\", \"auto\"]"));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->mode, "auto");
    EXPECT_EQ(array->bypass, "b");

    EXPECT_EQ(snapshot_from_json(*parse_json_strict("{\"mode\":\"none\"}")).error(), "missing field `enabled`");
    // The duplicate is caught by the JSON parser itself, before any snapshot is built, so neither
    // of the two values silently wins.
    EXPECT_EQ(parse_json_strict("{\"enabled\":true,\"enabled\":false}").error(), "duplicate field `enabled`");
    EXPECT_NE(snapshot_from_json(*parse_json_strict("[true, null]")).error().find("struct SystemProxySnapshot with 15 elements"),
              std::string::npos);
    EXPECT_NE(snapshot_from_json(*parse_json_strict("\"text\"")).error().find("struct SystemProxySnapshot"), std::string::npos);
    // 70000 does not fit in 16 bits; cut down to size it would become port 4464, so the whole
    // snapshot is refused.
    EXPECT_FALSE(snapshot_from_json(*parse_json_strict("{\"enabled\":true,\"http_port\":70000}")).has_value());
}

// The tests share one desktop configuration, so the proxy keys are reset both before and after
// each of them. A failed assertion in SetUp keeps the test body from running against settings that
// cannot be read.
class DesktopProxy : public ::testing::Test {
protected:
    void SetUp() override {
        gs_reset_proxy();
        ASSERT_TRUE(get_current_system_proxy_state()) << kNeedsDconf;
    }
    void TearDown() override { gs_reset_proxy(); }
};

TEST_F(DesktopProxy, ReadsEveryKeyAndRestoresValuesWithApostrophesByteForByte) {
    gs_set(kProxySchema, "mode", "'manual'");
    gs_set(kProxySchema, "ignore-hosts", "['localhost', \"it's\", 'back\\\\slash']");
    gs_set(kHttpProxySchema, "host", "\"proxy's.example\"");
    gs_set(kHttpProxySchema, "port", "3128");
    gs_set(kSocksProxySchema, "host", "'socks.example'");
    gs_set(kSocksProxySchema, "port", "1080");
    gs_set(kProxySchema, "autoconfig-url", "\"http://pac.example/o'brien.pac\"");
    gs_set(kHttpProxySchema, "enabled", "true");

    auto before = get_current_system_proxy_state();
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->enabled);
    EXPECT_EQ(before->mode, "manual");
    EXPECT_EQ(before->http_server, "proxy's.example");
    // The server field is not a key of its own: it repeats the HTTP host, just as bypass below is
    // the ignore list joined with commas.
    EXPECT_EQ(before->server, "proxy's.example");
    EXPECT_EQ(before->http_port, 3128);
    EXPECT_EQ(before->https_server, std::nullopt);
    // An unset host reads as no value, but an unset port reads as 0. Comparing snapshots depends
    // on keeping that difference.
    EXPECT_EQ(before->https_port, 0);
    EXPECT_EQ(before->socks_port, 1080);
    EXPECT_EQ(before->auto_config_url, "http://pac.example/o'brien.pac");
    EXPECT_EQ(before->ignore_hosts, (std::vector<std::string>{"localhost", "it's", "back\\slash"}));
    EXPECT_EQ(before->bypass, "localhost,it's,back\\slash");
    EXPECT_TRUE(before->use_same_proxy);
    EXPECT_EQ(before->http_enabled, true);

    // The client applies its endpoint (the engine also switches the HTTP proxy's own
    // "enabled" key); the restore puts the earlier values back, that key included.
    gs_set(kHttpProxySchema, "host", "'127.0.0.1'");
    gs_set(kHttpProxySchema, "port", "20808");
    gs_set(kHttpProxySchema, "enabled", "false");
    auto applied = get_current_system_proxy_state();
    ASSERT_TRUE(applied.has_value());
    // The arguments are the endpoint, the settings to return to and the settings that were
    // applied. The result has three outcomes: an error, true for restored, and false for left
    // alone.
    auto r = restore_system_proxy_if_matching("127.0.0.1:20808", before, applied);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_EQ(get_current_system_proxy_state(), before);
    // Reading the raw text checks the quoting as well: gsettings shows the value in double quotes
    // because it holds an apostrophe.
    EXPECT_EQ(gs_get(kHttpProxySchema, "host"), "\"proxy's.example\"");
    EXPECT_EQ(gs_get(kHttpProxySchema, "enabled"), "true");

    // A snapshot of an older guard, without the key, restores what it has and leaves the key alone.
    gs_set(kHttpProxySchema, "host", "'127.0.0.1'");
    gs_set(kHttpProxySchema, "enabled", "false");
    auto applied_again = get_current_system_proxy_state();
    SystemProxySnapshot older = *before;
    // No value means "do not write this key", whereas false would mean "switch it off".
    older.http_enabled.reset();
    auto r2 = restore_system_proxy_if_matching("127.0.0.1:20808", older, applied_again);
    ASSERT_TRUE(r2.has_value()) << r2.error().message;
    EXPECT_TRUE(*r2);
    EXPECT_EQ(gs_get(kHttpProxySchema, "host"), "\"proxy's.example\"");
    EXPECT_EQ(gs_get(kHttpProxySchema, "enabled"), "false");
}

TEST_F(DesktopProxy, RestoreRulesDecideWhetherAnythingIsWritten) {
    RecordingGsettings recorder;
    gs_set(kProxySchema, "mode", "'manual'");
    gs_set(kHttpProxySchema, "host", "'10.0.0.1'");
    gs_set(kHttpProxySchema, "port", "3128");
    auto current = get_current_system_proxy_state();
    ASSERT_TRUE(current.has_value());

    // Already showing the previous settings: nothing written.
    recorder.clear();
    auto same = restore_system_proxy_if_matching("127.0.0.1:20808", current, std::nullopt);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(*same);
    EXPECT_EQ(recorder.set_calls(), 0);

    // No snapshots, manual mode pointing elsewhere: left alone.
    auto legacy = restore_system_proxy_if_matching("127.0.0.1:20808", std::nullopt, std::nullopt);
    ASSERT_TRUE(legacy.has_value());
    EXPECT_FALSE(*legacy);
    EXPECT_EQ(recorder.set_calls(), 0);
    EXPECT_EQ(gs_get(kProxySchema, "mode"), "'manual'");

    // A target mode outside the three: refused before any write.
    SystemProxySnapshot odd = *current;
    // An empty mode is what a snapshot read from minimal JSON carries, so it can reach the
    // restore. Passing current as the applied snapshot lets the matching succeed, so the refusal
    // comes from the mode.
    odd.mode = "";
    odd.http_port = 1;
    auto refused = restore_system_proxy_if_matching("127.0.0.1:20808", odd, current);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "unsupported GNOME proxy mode");
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(recorder.set_calls(), 0);

    // No snapshots in mode "none": the current values are written back with mode "none".
    gs_set(kProxySchema, "mode", "'none'");
    recorder.clear();
    auto none = restore_system_proxy_if_matching("127.0.0.1:20808", std::nullopt, std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(*none);
    // The mode write is one of the twelve and comes last.
    EXPECT_EQ(recorder.set_calls(), 12);
    EXPECT_EQ(recorder.last_set(), "set org.gnome.system.proxy mode 'none'");
    EXPECT_EQ(gs_get(kHttpProxySchema, "host"), "'10.0.0.1'");
}

// After a crash the desktop is read once before the engine left by the crashed
// run is stopped and once after it ended; that engine turns the proxy off on
// its way out (mode "none", every other key left). Only a setting the engine
// cannot have made is the user's and stays.
TEST_F(DesktopProxy, TheRestoreAfterACrashTellsTheEnginesSwitchOffFromTheUsersChange) {
    // Puts a snapshot on the desktop without using the restore under test. Unset hosts become ''
    // and unset ports 0, which read back as described by the snapshot. The fields server, bypass
    // and enabled are not written, since reading derives them from other keys.
    auto put = [](const SystemProxySnapshot& s) {
        auto host = [](const std::optional<std::string>& h) { return gvariant_quote(h.value_or("")); };
        auto port = [](const std::optional<std::uint16_t>& p) { return std::to_string(p.value_or(0)); };
        gs_set(kProxySchema, "autoconfig-url", gvariant_quote(s.auto_config_url.value_or("")));
        gs_set(kProxySchema, "ignore-hosts", gvariant_string_list(s.ignore_hosts));
        gs_set(kProxySchema, "use-same-proxy", s.use_same_proxy ? "true" : "false");
        gs_set(kHttpProxySchema, "enabled", s.http_enabled.value_or(false) ? "true" : "false");
        const std::pair<std::string, std::pair<std::optional<std::string>, std::optional<std::uint16_t>>> pairs[] = {
            {kHttpProxySchema, {s.http_server, s.http_port}}, {"org.gnome.system.proxy.https", {s.https_server, s.https_port}},
            {"org.gnome.system.proxy.ftp", {s.ftp_server, s.ftp_port}}, {kSocksProxySchema, {s.socks_server, s.socks_port}}};
        for (const auto& [schema, hp] : pairs) {
            gs_set(schema, "host", host(hp.first));
            gs_set(schema, "port", port(hp.second));
        }
        gs_set(kProxySchema, "mode", gvariant_quote(s.mode));
    };
    // Takes its argument by value, so the caller's snapshot stays as it was. Both fields must
    // change together, because enabled is read from the mode.
    auto off = [](SystemProxySnapshot s) {
        s.mode = "none";
        s.enabled = false;
        return s;
    };
    // The user's corporate proxy before the connect, and what the engine applied over it.
    gs_set(kProxySchema, "mode", "'manual'");
    gs_set(kProxySchema, "ignore-hosts", "['localhost', '*.corp.example']");
    gs_set(kProxySchema, "autoconfig-url", "'http://wpad.corp.example/wpad.dat'");
    gs_set(kHttpProxySchema, "host", "'proxy.corp.example'");
    gs_set(kHttpProxySchema, "port", "8080");
    gs_set(kSocksProxySchema, "host", "'socks.corp.example'");
    gs_set(kSocksProxySchema, "port", "1080");
    const auto previous = *get_current_system_proxy_state();
    // Starting from a copy keeps the user's ignore list and PAC address in the applied state, so
    // these two keys cannot tell it from the previous one.
    SystemProxySnapshot applied = previous;
    applied.server = applied.http_server = applied.https_server = applied.ftp_server = applied.socks_server = "127.0.0.1";
    applied.http_port = applied.https_port = applied.ftp_port = applied.socks_port = 20808;
    applied.use_same_proxy = true;
    applied.http_enabled = true;
    SystemProxySnapshot user_hosts = applied;
    user_hosts.server = user_hosts.http_server = "user.proxy.example";
    user_hosts.http_port = 3128;
    SystemProxySnapshot user_auto = applied;
    user_auto.mode = "auto";
    user_auto.enabled = true;
    SystemProxySnapshot user_pac = off(applied);
    user_pac.auto_config_url = "http://other.example/user.pac";

    // before_stop goes to the restore as its fourth argument, after_stop is what the desktop shows
    // when it runs, and remains is what the desktop must show afterwards.
    struct Case {
        const char* name;
        SystemProxySnapshot before_stop, after_stop;
        bool restored;
        SystemProxySnapshot remains;
    };
    // A false result does not mean that nothing was written. With user_hosts before the stop and
    // the same hosts in mode "none" after it, the user's mode "manual" is put back, yet the result
    // is false because the previous settings were not restored. If the hosts themselves changed
    // during the stop, the later state stays.
    const Case cases[] = {
        {"the engine switches off while it is stopped", applied, off(applied), true, previous},
        {"the engine had switched off but still ran", off(applied), off(applied), true, previous},
        {"the engine was killed before it switched off", applied, applied, true, previous},
        {"the user's own hosts, switched off by the engine's exit", user_hosts, off(user_hosts), false, user_hosts},
        {"the user's own mode, switched off by the engine's exit", user_auto, off(applied), false, user_auto},
        {"the user's own PAC address with the proxy off", user_pac, user_pac, false, user_pac},
        {"the user put the old settings back; the engine switched them off", previous, off(previous), true, previous},
        {"the user put the old settings back; the engine was killed before it switched off", previous, previous, true, previous},
        {"the user changed the hosts while the engine stopped", applied, user_hosts, false, user_hosts},
        {"the user changed again while the engine stopped", user_hosts, user_pac, false, user_pac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.after_stop);
        // Confirms that the setup reads back exactly as the case describes it; otherwise a wrong
        // starting state could pass for a wrong decision.
        ASSERT_EQ(get_current_system_proxy_state(), c.after_stop);
        auto r = restore_system_proxy_if_matching("127.0.0.1:20808", previous, applied, c.before_stop);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.restored);
        EXPECT_EQ(get_current_system_proxy_state(), c.remains);
    }
}

// The keys are written side by side; the mode, which switches the proxy on or
// off, only after every other key has been written.
TEST_F(DesktopProxy, TheModeIsWrittenLastAndNotAtAllAfterAFailedWrite) {
    RecordingGsettings recorder;
    gs_set(kProxySchema, "mode", "'manual'");
    gs_set(kHttpProxySchema, "host", "'127.0.0.1'");
    gs_set(kHttpProxySchema, "port", "20808");
    auto applied = get_current_system_proxy_state();
    ASSERT_TRUE(applied.has_value());
    // The target differs from the applied state in mode, PAC address, HTTP host and SOCKS host, so
    // there are real changes both in the mode and in the keys that must precede it.
    SystemProxySnapshot previous = *applied;
    previous.mode = "auto";
    previous.auto_config_url = "http://pac.example/proxy.pac";
    previous.http_server = previous.server = "10.0.0.1";
    previous.socks_server = "10.0.0.2";

    recorder.fail_set_of("org.gnome.system.proxy.socks", "host");
    recorder.clear();
    auto failed = restore_system_proxy_if_matching("127.0.0.1:20808", previous, applied);
    ASSERT_FALSE(failed.has_value());
    // rfind with position 0 tests for a prefix, leaving the detail after the colon open.
    EXPECT_EQ(failed.error().message.rfind("gsettings set org.gnome.system.proxy.socks host failed: ", 0), 0u)
        << failed.error().message;
    EXPECT_EQ(gs_get(kProxySchema, "mode"), "'manual'");

    recorder.fail_set_of("", "");
    recorder.clear();
    // The failed attempt may already have written the HTTP host and the PAC address. Both are put
    // back so that the desktop equals the applied snapshot again, without which the second restore
    // might not match. The SOCKS host needs no reset, as its write was the one that failed.
    gs_set(kHttpProxySchema, "host", "'127.0.0.1'");
    gs_set(kProxySchema, "autoconfig-url", "''");
    auto restored = restore_system_proxy_if_matching("127.0.0.1:20808", previous, applied);
    ASSERT_TRUE(restored.has_value()) << restored.error().message;
    EXPECT_TRUE(*restored);
    EXPECT_EQ(recorder.last_set(), "set org.gnome.system.proxy mode 'auto'");
    EXPECT_EQ(get_current_system_proxy_state(), previous);
}

TEST_F(DesktopProxy, UnreadableSettingsMakeTheRestoreFail) {
    // Set after the fixture's own check has passed on the real desktop value, and undone before
    // its TearDown runs. Unreadable settings give an error and not false, which is kept for
    // settings that were read and left alone.
    ScopedEnv d("XDG_CURRENT_DESKTOP", "KDE");
    auto r = restore_system_proxy_if_matching("127.0.0.1:20808", std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Linux desktop proxy settings are unavailable");
}
