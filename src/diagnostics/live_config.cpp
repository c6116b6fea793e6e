// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "diagnostics/live_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "diagnostics/export_files.hpp"
#include "core/json_strict.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::diagnostics {
namespace {

constexpr const char* kLiveConfigFailed = "LIVE_CONFIG_EXPORT_FAILED";

enum class KeyClass { Ordinary, Secret, Identity, Path };

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

KeyClass classify(std::string_view key) {
    const std::string k = lower(key);
    if (k == "host" || k == "server" || k == "public_key" || k == "server_name") return KeyClass::Identity;
    if (k == "path" || k == "service_name") return KeyClass::Path;
    static constexpr std::array<std::string_view, 11> exact = {"psk",        "uuid",     "auth",        "token",
                                                               "secret",     "password", "username",    "short_id",
                                                               "server_key", "private_key", "authorization"};
    if (std::find(exact.begin(), exact.end(), k) != exact.end()) return KeyClass::Secret;
    // Any key that names a credential, whatever the protocol calls it.
    static constexpr std::array<std::string_view, 8> parts = {"key", "pass", "token", "secret", "auth", "uuid", "psk", "private"};
    for (auto p : parts)
        if (k.find(p) != std::string::npos) return KeyClass::Secret;
    return KeyClass::Ordinary;
}

bool is_warp(const json& object) {
    auto it = object.find("type");
    return it != object.end() && it->is_string() && it->get<std::string>() == "wireguard";
}

}  // namespace

std::string LiveConfigRedactor::alias(std::map<std::string, std::string>& map, const char* family, const std::string& text) {
    if (auto it = map.find(text); it != map.end()) return it->second;
    std::string a = "<" + std::string(family) + "-" + std::to_string(map.size() + 1) + ">";
    map.emplace(text, a);
    return a;
}

std::string LiveConfigRedactor::redact_identity(const std::string& text) {
    if (blank(text)) return text;
    return alias(identities_, "identity", text);
}

void LiveConfigRedactor::remember_secrets_in(const json& value) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (!blank(s) && s.size() >= 4) known_secrets_.insert(s);
    } else if (value.is_structured()) {
        for (const auto& v : value) remember_secrets_in(v);
    }
}

json LiveConfigRedactor::redact_secret(const json& value) {
    if (value.is_string() && !blank(value.get_ref<const std::string&>())) {
        remember_secrets_in(value);
        return alias(secrets_, "secret", value.get<std::string>());
    }
    // Kept as it is; whatever text it holds must still not reach the file.
    remember_secrets_in(value);
    return value;
}

json LiveConfigRedactor::redact_path(const json& value) {
    if (value.is_string() && !blank(value.get_ref<const std::string&>())) return alias(paths_, "path", value.get<std::string>());
    return value;
}

// The WARP account's interface addresses and reserved bytes identify the account.
json LiveConfigRedactor::redact_warp_value(const std::string& key, const json& value) {
    if (key == "reserved") {
        if (value.is_null()) return value;
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        known_secrets_.insert(text);
        return alias(secrets_, "secret", text);
    }
    if (value.is_string()) return redact_secret(value);
    if (value.is_array()) {
        json out = json::array();
        for (const auto& e : value) out.push_back(e.is_string() ? redact_secret(e) : e);
        return out;
    }
    return value;
}

json LiveConfigRedactor::redact_object(const json& object) {
    json out = json::object();
    const bool warp = is_warp(object);
    // json objects iterate in byte order of their keys, so aliases are numbered in that order.
    for (const auto& [key, value] : object.items()) {
        const std::string k = lower(key);
        if (warp && (k == "address" || k == "local_address" || k == "reserved")) {
            out[key] = redact_warp_value(k, value);
            continue;
        }
        switch (classify(key)) {
            case KeyClass::Ordinary: out[key] = redact_value(value); break;
            case KeyClass::Secret: out[key] = redact_secret(value); break;
            case KeyClass::Path: out[key] = redact_path(value); break;
            case KeyClass::Identity:
                if (value.is_string()) {
                    out[key] = redact_identity(value.get<std::string>());
                } else if (value.is_array()) {
                    json arr = json::array();
                    for (const auto& e : value) arr.push_back(e.is_string() ? json(redact_identity(e.get<std::string>())) : e);
                    out[key] = std::move(arr);
                } else {
                    out[key] = value;
                }
                break;
        }
    }
    return out;
}

json LiveConfigRedactor::redact_value(const json& value) {
    if (value.is_object()) return redact_object(value);
    if (value.is_array()) {
        json out = json::array();
        for (const auto& e : value) out.push_back(redact_value(e));
        return out;
    }
    return value;
}

json diagnostic_capabilities() { return json{{"canExportUnredactedLiveConfig", false}}; }

Task<Result<json>> export_live_config(App& app) {
    auto& state = app.state();
    const bool connected = state.vpn.runtime_connected();
    auto runtime = vpn_process::active_runtime_snapshot(state);
    if (!connected || !runtime)
        co_return fail(kLiveConfigFailed, "No active VPN runtime is currently connected. Please connect VPN before exporting live config.");

    auto prepared = co_await app.blocking([&app]() -> Result<std::pair<settings::Settings, std::optional<std::string>>> {
        auto settings = store::load_settings(app);
        if (!settings) return std::unexpected(settings.error());
        auto login = store::load_login_cache_raw(app);
        if (!login) return std::unexpected(login.error());
        if (!login->has_value()) return fail(kLiveConfigFailed, "No active session or login package available to render config");
        // The text the running engine was started with, not a fresh render.
        return std::pair{std::move(*settings), active_runtime_config(app.state())};
    });
    if (!prepared) co_return std::unexpected(prepared.error());
    auto& [settings, config_text] = *prepared;
    if (!config_text) co_return fail(kLiveConfigFailed, "Failed to render runtime config from current state");

    auto desktop = desktop_folder(app);
    if (!desktop) co_return fail(kLiveConfigFailed, "Failed to resolve desktop directory: " + desktop.error());

    auto parsed = parse_json_bounded(*config_text);
    if (!parsed)
        co_return fail(kLiveConfigFailed, "Rendered sing-box config is invalid JSON and cannot be safely redacted", json{{"reason", parsed.error()}});

    LiveConfigRedactor redactor;
    json redacted = redactor.redact_value(*parsed);
    if (redacted.is_object()) {
        redacted["_diagnosticMetadata"] = json{{"capturedAt", rfc3339_now_utc()},
                                               {"clientRuntimeId", runtime->client_runtime_id},
                                               {"hy2PortHoppingEnabled", settings.hy2_port_hopping_enabled},
                                               {"mixedPort", runtime->mixed_port},
                                               {"proxyMode", settings.proxy_mode},
                                               {"redacted", true},
                                               {"redactionMethod", "per-export-random-alias-mapping"},
                                               {"tlsFragmentEnabled", settings.tls_fragment_enabled}};
    }
    std::string bytes;
    try {
        bytes = pretty_json(redacted);
    } catch (const json::exception& e) {
        co_return fail(kLiveConfigFailed, "Failed to encode redacted sing-box config", json{{"reason", e.what()}});
    }
    // A credential that also sits in some ordinary text would survive the aliasing: write nothing then.
    for (const auto& secret : redactor.known_secrets()) {
        if (bytes.find(secret) != std::string::npos)
            co_return fail(kLiveConfigFailed, "Redacted sing-box config still contains a credential and was not written");
    }

    const auto path = *desktop / (std::string(kAppNameSlug) + "_redacted_live_singbox_config_" + local_file_stamp() + ".json");
    auto err = co_await app.blocking([&path, &bytes] { return write_private_file(path, bytes); });
    if (err) co_return fail(kLiveConfigFailed, "Failed to write live config to desktop: " + *err);
    const std::string text = path_to_string(path);
    spdlog::info("[diagnostic] Redacted live sing-box config exported successfully to: {}", text);
    co_return json{{"ok", true}, {"path", text}};
}

}  // namespace ravu2::diagnostics
