/*
 * Reads and writes the stored settings and the user's selection, and carries a change on to the
 * running VPN engine, the tray and the pages. A write loads the current value, merges the payload
 * into it, saves, and then compares old and new to decide what else must happen. Problems found
 * before the save end the command with nothing stored. After the save, tray, event and selector
 * failures are only logged, while a failed VPN restart is returned as an error. Store access goes
 * through app.blocking.
 */
#include "commands/settings_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "commands/payloads.hpp"
#include "core/text.hpp"
#include "singbox/render_steps.hpp"
#include "singbox/rule_sets.hpp"
#include "singbox/start_files.hpp"
#include "store/settings_store.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::commands {

namespace fs = std::filesystem;

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Its message says the settings were saved, so use it only after save_settings has succeeded.
AppError restart_failed(json details) {
    return app_error("SETTINGS_RUNTIME_RESTART_FAILED", "Settings saved, but VPN restart failed", std::move(details));
}

// A failure is logged and not returned, because the change it follows is already stored. The
// second argument only names that change in the log.
void refresh_tray(App& app, std::string_view after) {
    if (auto r = app.tray().refresh(app); !r)
        spdlog::warn("[tray] Failed to refresh after {} change: {}", after, to_debug_string(r.error()));
}

// Compares field by field, so a write that repeats the stored values logs nothing. It runs after
// the save, which means a logged value is one that was stored.
void log_feature_changes(const settings::Settings& current, const settings::Settings& next) {
    if (current.diagnostic_debug_enabled != next.diagnostic_debug_enabled)
        spdlog::warn("[diagnostic] sing-box debug logging enabled={} trigger=settings:set",
                     bool_text(next.diagnostic_debug_enabled));
    if (current.hy2_port_hopping_enabled != next.hy2_port_hopping_enabled)
        spdlog::info("event=hy2.port_hopping.setting enabled={} trigger=settings:set",
                     bool_text(next.hy2_port_hopping_enabled));
    if (current.tls_fragment_enabled != next.tls_fragment_enabled)
        spdlog::info("event=tls.fragment.setting enabled={} trigger=settings:set", bool_text(next.tls_fragment_enabled));
    if (current.process_bypass_enabled != next.process_bypass_enabled)
        spdlog::info("event=process.bypass.setting enabled={} trigger=settings:set",
                     bool_text(next.process_bypass_enabled));
    if (current.proxy_chain_mode != next.proxy_chain_mode)
        spdlog::info("event=proxy_chain.setting mode={} trigger=settings:set", next.proxy_chain_mode);
}

// ["allowLan", "mixedPort"]
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        // Dumping the item as JSON adds the quotes and escapes special characters, so the list
        // reads unambiguously in the log. An empty list gives "[]".
        out += json(items[i]).dump();
    }
    return out + "]";
}

// A DNS address the engine would refuse stops every later start, so a changed one must parse;
// an empty text means the template's own server. An unchanged stored value is left alone.
Status check_dns_change(std::string_view key, const std::string& before, const std::string& after) {
    // The order lets an unusable address that is already stored pass when it comes back unchanged,
    // so the user can still save other settings. Changing it to a different unusable text is
    // refused, and clearing it is accepted.
    if (after == before || is_blank(after)) return {};
    auto parsed = singbox::parse_dns_address(after);
    if (parsed) return {};
    return fail("VALIDATION_ERROR", fmt::format("{} is not a usable DNS address: {}", key, parsed.error().message),
                json{{"field", key}, {"value", after}});
}

// The restart reads the active runtime's profile; a broken slot ends the command.
bool active_runtime_readable(App& app) {
    return app.state().vpn.runtime().has_value();
}

}  // namespace

// Works as best effort: filesystem errors are taken as error codes, and a file that fails to copy
// is logged while the loop goes on with the next. Files in the target folder that have no shipped
// counterpart are left as they are.
void reset_default_rulesets(const std::optional<fs::path>& resource_dir, const std::optional<fs::path>& data_dir) {
    if (!resource_dir) return;
    fs::path source = *resource_dir / "sing-box" / "rules";
    std::error_code ec;
    if (!fs::exists(source, ec)) return;
    if (!data_dir) {
        spdlog::warn("[rules] Application data directory unavailable; default rulesets not reset");
        return;
    }
    fs::path target = *data_dir / "sing-box" / "rules";
    ec = files::create_private_directories(target);
    static constexpr std::string_view kUserRuleFiles[] = {"block.txt", "proxy.txt", "direct.txt"};
    // Advancing with increment(ec) keeps a read error from throwing; the loop condition then sees
    // the error and stops.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const std::string name = it->path().filename().string();
        fs::path dest = target / name;
        bool user_file = std::find(std::begin(kUserRuleFiles), std::end(kUserRuleFiles), name) != std::end(kUserRuleFiles);
        // symlink_status looks at the link itself, so even a link whose target is gone counts as
        // the user's file and is kept. For example, an existing "direct.txt" is skipped, while any
        // shipped file not in the list above overwrites its older copy.
        if (user_file && fs::exists(fs::symlink_status(dest, fec))) continue;
        fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, fec);
        if (fec) spdlog::warn("[rules] Failed to copy default ruleset {}: {}", name, fec.message());
    }
}

Task<Result<json>> settings_get(App& app) {
    auto s = co_await app.blocking([&app] { return store::load_effective_settings(app); });
    if (!s) co_return std::unexpected(s.error());
    co_return settings::to_json(*s);
}

// The steps run from checks to side effects: validate, prepare WARP if chosen, switch autostart,
// save, then update rules, engine, tray and pages. Moving a check below the save would store
// settings that the command then reports as refused. The payload is taken by value so that the
// coroutine owns it across its suspensions.
Task<Result<json>> settings_set(App& app, json payload) {
    if (!payload.is_object())
        co_return std::unexpected(invalid_payload_error(invalid_type_text(payload, "a settings object")));

    auto current_r = co_await app.blocking([&app] { return store::load_effective_settings(app); });
    if (!current_r) co_return std::unexpected(current_r.error());
    // Kept unchanged to the end, since the autostart rollback, the rules reset and the restart
    // decision all compare with or return to the old values.
    const settings::Settings current = *current_r;
    const settings::Settings next = settings::merge_settings(current, payload);
    if (auto st = check_dns_change("customProxyDns", current.custom_proxy_dns, next.custom_proxy_dns); !st)
        co_return std::unexpected(st.error());
    if (auto st = check_dns_change("customDirectDns", current.custom_direct_dns, next.custom_direct_dns); !st)
        co_return std::unexpected(st.error());

    // The account is made ready before the save, so a failure here leaves the earlier proxy chain
    // mode in the store. The check covers every write while the mode is "warp", not just the
    // switch to it.
    if (next.proxy_chain_mode == "warp") {
        if (!app.dir(AppDir::Data))
            co_return std::unexpected(app_error("WARP_ACCOUNT_PATH_UNAVAILABLE",
                                                "Failed to locate the application data directory for Cloudflare WARP.",
                                                json{{"reason", "unknown path"}}));
        if (auto r = co_await singbox::ensure_warp_account_ready(app); !r) co_return std::unexpected(r.error());
    } else if (next.proxy_chain_mode == "custom") {
        // Only a blank address is refused here; its form is not examined.
        if (is_blank(next.proxy_chain_custom_server))
            co_return std::unexpected(
                app_error("VALIDATION_ERROR", "A custom proxy chain requires a landing proxy server address"));
    }

    // Autostart is switched before the save, so if the switch fails the store never claims a state
    // that was not reached. An unchanged value skips the call.
    const bool autostart_changed = next.launch_on_startup != current.launch_on_startup;
    if (autostart_changed) {
        auto r = co_await app.blocking([&app, &next] { return store::sync_launch_on_startup(app, next.launch_on_startup); });
        if (!r) co_return std::unexpected(r.error());
    }

    auto saved = co_await app.blocking([&app, &next] { return store::save_settings(app, next); });
    if (!saved) {
        // Undoes the switch made above. Going from false to true with a failing save, this sets
        // autostart back to false, matching what is still stored. The caller gets the save error
        // even if the rollback fails too.
        if (autostart_changed) {
            auto rb = co_await app.blocking(
                [&app, &current] { return store::sync_launch_on_startup(app, current.launch_on_startup); });
            if (!rb)
                spdlog::warn("[autostart] Failed to rollback launch on startup after settings write failure: {}",
                             to_debug_string(rb.error()));
        }
        co_return std::unexpected(saved.error());
    }

    // Reacts only to the step from on to off. Writes that leave custom rules off do not copy the
    // shipped files again.
    if (current.custom_rules_enabled && !next.custom_rules_enabled) {
        spdlog::info("[rules] Custom rules disabled. Resetting default rulesets...");
        co_await app.blocking([&app] {
            reset_default_rulesets(app.dir(AppDir::Resource), app.dir(AppDir::Data));
            return 0;
        });
        singbox::trigger_background_ruleset_update(app);
    }

    const auto changed = settings::changed_engine_fields(current, next);
    log_feature_changes(current, next);

    // A restart needs both a changed engine field and a connected runtime. If an engine field
    // changes while disconnected, the second branch runs instead, because next still differs from
    // current. A write that changes nothing touches the engine in neither way.
    if (!changed.empty() && app.state().vpn.runtime_connected()) {
        if (!active_runtime_readable(app))
            co_return std::unexpected(restart_failed(json{{"reason", "Failed to access active VPN runtime state"}}));
        spdlog::info("[vpn] Restarting VPN runtime trigger=settings:set changedFields={}", debug_list(changed));
        // An error ends the command here with the new settings already stored, before the tray
        // refresh and the change event.
        if (auto r = co_await vpn_process::restart_after_settings_change(app, changed); !r)
            co_return std::unexpected(r.error());
    } else if (!(next == current)) {
        if (auto r = co_await vpn_process::apply_settings_to_engine(app); !r)
            spdlog::warn("[sing-box] Failed to apply runtime selector switch after settings:set: {}",
                         to_debug_string(r.error()));
    }

    refresh_tray(app, "settings");

    // Loads again so that the reply and the event carry the effective settings as they now stand,
    // not the merged value held in memory.
    auto fresh = co_await app.blocking([&app] { return store::load_effective_settings(app); });
    if (!fresh) co_return std::unexpected(fresh.error());
    json fresh_json = settings::to_json(*fresh);
    // A throwing emit must not turn a finished save into an error, so it is caught and logged.
    try {
        app.emit("settings:onChange", json{{"settings", fresh_json}, {"ts", now_ms_u64()}});
    } catch (const std::exception& e) {
        spdlog::warn("[settings] Failed to emit settings:onChange: {}", e.what());
    }
    co_return fresh_json;
}

Task<Result<json>> selection_get(App& app) {
    auto s = co_await app.blocking([&app] { return store::load_selection(app); });
    if (!s) co_return std::unexpected(s.error());
    co_return to_json(*s);
}

// The selection is saved even when the merge changed nothing, but the event, the tray refresh and
// the engine switch run only for a real change. The reply is the merged value, without a second
// load as in settings_set.
Task<Result<json>> selection_set(App& app, json payload) {
    auto current = co_await app.blocking([&app] { return store::load_selection(app); });
    if (!current) co_return std::unexpected(current.error());
    const UserSelection next = merge_selection(*current, payload);
    const bool changed = !(next == *current);
    auto saved = co_await app.blocking([&app, &next] { return store::save_selection(app, next); });
    if (!saved) co_return std::unexpected(saved.error());
    json next_json = to_json(next);
    if (changed) {
        try {
            app.emit("selection:onChange", json{{"selection", next_json}, {"ts", now_ms_u64()}});
        } catch (const std::exception& e) {
            spdlog::warn("[selection] Failed to emit selection:onChange: {}", e.what());
        }
        refresh_tray(app, "selection");
        // The selection is already stored and announced, so a failed switch in the engine is
        // logged and the call still succeeds.
        if (auto r = co_await vpn_process::apply_selection_to_engine(app); !r)
            spdlog::warn("[sing-box] Failed to apply runtime selection switch after selection:set: {}",
                         to_debug_string(r.error()));
    }
    co_return next_json;
}

// These lambdas are not coroutines: they return the task of the function they call. The setters
// take the payload by value, so the copy is made during the call and the task does not depend on
// the router's reference.
void register_settings_channels(Router& router) {
    router.add("settings:get", [](App& app, const std::string&, const json&) { return settings_get(app); });
    router.add("settings:set", [](App& app, const std::string&, const json& payload) { return settings_set(app, payload); });
    router.add("selection:get", [](App& app, const std::string&, const json&) { return selection_get(app); });
    router.add("selection:set",
               [](App& app, const std::string&, const json& payload) { return selection_set(app, payload); });
}

}  // namespace ravu2::commands
