/*
 * Covers the small records and helpers that the rest of the application builds on: the diagnostic
 * event store, the shared texts with their locale choice, the bridge state, value parsing, the
 * system version and generated ids. The timeline is reached through free functions, so its
 * contents carry over between tests in one process. That makes the order of the timeline tests
 * matter: the first expects an empty store, and the one that breaks the store comes last. The
 * other tests build their own state or work on plain inputs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "app/bridge_state.hpp"
#include "core/diagnostic_timeline.hpp"
#include "core/ids.hpp"
#include "core/shared_i18n.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2;
using namespace ravu2::test;


TEST(DiagnosticTimeline, KeepsTheLast300EventsOldestFirst) {
    EXPECT_TRUE(diagnostic_timeline::snapshot().empty());
    // One event more than the store holds: n = 1 is pushed out, so the snapshot runs from 2 to
    // 301.
    for (int i = 1; i <= 301; ++i) diagnostic_timeline::record("vpn.status.changed", json{{"n", i}});
    auto events = diagnostic_timeline::snapshot();
    ASSERT_EQ(events.size(), 300u);
    EXPECT_EQ(events.front()["fields"]["n"], 2);
    EXPECT_EQ(events.back()["fields"]["n"], 301);
    EXPECT_EQ(events.back()["event"], "vpn.status.changed");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(events.back().dump().rfind("{\"event\":", 0), 0u) << "members in key order";

    diagnostic_timeline::record("power.resume", nullptr);
    EXPECT_TRUE(diagnostic_timeline::snapshot().back()["fields"].is_null());
    // A snapshot is a copy.
    EXPECT_EQ(events.size(), 300u);
    EXPECT_EQ(events.back()["fields"]["n"], 301);

    const std::string ts = diagnostic_timeline::snapshot().back()["ts"];
    // 24 is the length of a form such as 2026-03-01T08:15:30.042Z: 10 for the date, 1 for the T, 8
    // for the time, 4 for the fraction and 1 for the Z.
    EXPECT_EQ(ts.size(), 24u) << ts;
    EXPECT_EQ(ts.back(), 'Z');
}

TEST(DiagnosticTimeline, TimestampsCarryThreeFractionalDigits) {
    using namespace std::chrono;
    const system_clock::time_point whole{seconds(1772352930)};
    EXPECT_EQ(diagnostic_timeline::format_timestamp(whole), "2026-03-01T08:15:30.000Z");
    // The fraction is padded with zeros: 42 ms reads .042, not .42.
    EXPECT_EQ(diagnostic_timeline::format_timestamp(whole + milliseconds(42)), "2026-03-01T08:15:30.042Z");
    EXPECT_EQ(diagnostic_timeline::format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(DiagnosticTimeline, BrokenStoreDropsEventsAndReadsEmpty) {
    diagnostic_timeline::record("health.result", json::object());
    // Breaking the store also hides the event recorded just before, and later calls must neither
    // throw nor bring anything back.
    diagnostic_timeline::poison_for_tests();
    diagnostic_timeline::record("health.result", json::object());
    EXPECT_TRUE(diagnostic_timeline::snapshot().empty());
}

TEST(SharedTexts, ColumnsAreChosenByExactLocale) {
    using shared_i18n::shared_i18n_message;
    EXPECT_EQ(shared_i18n_message("zh-CN", "tray.app.quit"), "退出");
    // A locale that differs only in case falls back to the English column, whereas an unknown key
    // yields an empty text.
    EXPECT_EQ(shared_i18n_message("zh-cn", "tray.app.quit"), "Quit");
    EXPECT_EQ(shared_i18n_message("ru-RU", "home.mode.global"), "Глобал");
    EXPECT_EQ(shared_i18n_message("en-US", "no.such.key"), "");
    EXPECT_EQ(shared_i18n_message("zh-CN", "TRAY.APP.QUIT"), "");
    for (const char* locale : {"en-US", "zh-CN", "ru-RU"})
        EXPECT_EQ(shared_i18n_message(locale, "tray.tooltip"), "RAVU2 · {mode} · {vpnStatus}");
}

TEST(SharedTexts, LocaleRule) {
    struct Case {
        const char* language;
        const char* lang_env;  // nullptr: unset
        const char* locale;
    };
    // A non-empty language wins over LANG, as "RU-ru" does over zh_CN.UTF-8, and its case doesn't
    // matter there. With an empty language the prefix of LANG decides, so zh_TW gives zh-CN, while
    // C, an unset variable or a bare ".UTF-8" gives en-US.
    const Case cases[] = {
        {"", "zh_TW.UTF-8", "zh-CN"}, {"", "C", "en-US"},        {"", "ru", "ru-RU"},
        {"", nullptr, "en-US"},       {"", ".UTF-8", "en-US"},   {"RU-ru", "zh_CN.UTF-8", "ru-RU"},
        {"en-US", "ru_RU.UTF-8", "en-US"}, {"zh-CN", nullptr, "zh-CN"}, {"", "ru_RU.UTF-8", "ru-RU"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("LANG", c.lang_env);
        EXPECT_EQ(shared_i18n::resolve_locale(c.language), c.locale)
            << "language '" << c.language << "' LANG " << (c.lang_env ? c.lang_env : "(unset)");
    }
    ScopedEnv env("LANG", "ru_RU.UTF-8");
    EXPECT_EQ(shared_i18n::shared_message("", "tray.vpn.status.on"), "Подключено");
}

TEST(SharedState, FreshRecordAndLockErrors) {
    // Taken before the state exists, so the initial traffic timestamp must lie between this value
    // and a later reading of the clock.
    const auto before = now_ms_u64();
    BridgeState state;
    auto status = state.vpn.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, VpnStatus::Disconnected);
    EXPECT_FALSE(status->detail);
    EXPECT_FALSE(status->connected_at_ms);
    EXPECT_EQ(state.exit_phase.load(), 0);
    EXPECT_FALSE(state.quitting.load());
    EXPECT_FALSE(state.main_close_pending.load());
    EXPECT_EQ(state.runtime_generation.load(), 0u);
    EXPECT_EQ(*state.inspector_tab.get(), "connections");
    auto traffic = *state.traffic_snapshot.get();
    EXPECT_EQ(traffic.upload_total, 0u);
    EXPECT_EQ(traffic.download_total, 0u);
    EXPECT_GE(traffic.timestamp_ms, before);
    EXPECT_LE(traffic.timestamp_ms, now_ms_u64());

    // Compared as text, which also fixes the member order: ok, data, error.
    EXPECT_EQ(envelope_text(std::unexpected(bridge_state_lock_error("activeRuntime"))),
              R"({"ok":false,"data":null,"error":{"code":"TOVAN_BRIDGE_STATE_LOCK_FAILED","message":"Failed to access Tovan bridge state","details":{"state":"activeRuntime"}}})");

    state.active_config_text.set(std::string("{}"));
    EXPECT_EQ(active_runtime_config(state), "{}");
    // A broken lock must read as no configuration, even though a text was stored before.
    state.active_config_text.poison();
    EXPECT_FALSE(active_runtime_config(state));
}

TEST(SharedState, UtilityFunctions) {
    {
        ScopedEnv blank("RAVU2_TEST_VAR", "   ");
        EXPECT_FALSE(env_non_empty("RAVU2_TEST_VAR"));
    }
    {
        ScopedEnv set("RAVU2_TEST_VAR", "  /tmp/x  ");
        EXPECT_EQ(env_non_empty("RAVU2_TEST_VAR"), "/tmp/x");
    }
    // v may be a temporary built from the argument. It lives until the whole call expression ends,
    // so taking its address is fine for the duration of the call.
    auto u = [](const json& v) { return to_non_negative_u64(&v); };
    // Strings are trimmed and fractions cut off, so " 12.9 " gives 12 and not 13.
    EXPECT_EQ(u(" 12.9 "), 12u);
    EXPECT_FALSE(u("-1"));
    EXPECT_EQ(u("-0"), 0u);
    // 1e30 lies far above the 64-bit maximum of about 1.8e19 and is clamped to it, while an
    // infinite value is refused.
    EXPECT_EQ(u(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(u("inf"));
    EXPECT_FALSE(u(true));
    EXPECT_FALSE(u(-3));
    EXPECT_EQ(u(7), 7u);
    EXPECT_FALSE(to_non_negative_u64(nullptr));

    const json text = "3.5";
    EXPECT_EQ(parse_number(&text, true), 3.5);
    // The flag decides whether a string may count as a number; without it "3.5" has no value.
    EXPECT_FALSE(parse_number(&text, false));
    const json padded = "  hi ";
    EXPECT_EQ(trimmed_string(&padded), "hi");
    const json blanks = "   ";
    // A string of blanks counts as absent, not as an empty text.
    EXPECT_FALSE(trimmed_string(&blanks));
}

TEST(SharedState, OsVersionFromOsRelease) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* expected;
    };
    // The key must start its line, so the indented row gets the fallback. The value ends at the
    // next "=", which turns "A=B" into A, and its quotes are dropped. An empty value stays empty
    // and doesn't trigger the fallback.
    const Case cases[] = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "Debian GNU/Linux 12 (bookworm)"},
        {"  PRETTY_NAME=\"Indented\"\n", "Linux (Unknown Version)"},
        {"PRETTY_NAME=\"A=B\"\r\n", "A"},
        {"PRETTY_NAME=\n", ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto path = dir / ("os-release-" + std::to_string(i++));
        write_file(path, c.content);
        EXPECT_EQ(get_precise_os_version(path), c.expected) << c.content;
    }
    EXPECT_EQ(get_precise_os_version(dir / "missing"), "Linux (Unknown Version)");
}

TEST(Ids, UuidV4HasTheVersionAndVariantBitsAndDiffersEachTime) {
    const std::string a = uuid_v4(), b = uuid_v4();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
        EXPECT_EQ(id[14], '4') << id;
        // The variant sets the top two bits of this digit to 10, leaving 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    }
}
