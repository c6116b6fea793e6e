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

// Decides what redact_object does with a value. Ordinary values are walked recursively; the other
// classes replace non-blank strings with aliases. Secret strings are also remembered for the leak
// search, which Identity and Path strings are not.
enum class KeyClass { Ordinary, Secret, Identity, Path };

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// True for the empty string as well, so empty settings stay visible as empty and get no alias.
bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The whole lower-cased key decides; names that merely contain "key" or "auth"
// (a rule's "domain_keyword", "auto_detect_interface") are ordinary.
KeyClass classify(std::string_view key) {
    const std::string k = lower(key);
    if (k == "host" || k == "server" || k == "public_key" || k == "server_name") return KeyClass::Identity;
    if (k == "path" || k == "service_name") return KeyClass::Path;
    // The engine's own names for credentials beyond the usual ones: WireGuard's
    // pre-shared key, Hysteria's auth text, an SSH key's passphrase.
    static constexpr std::array<std::string_view, 14> secret = {
        "psk",         "uuid",          "auth",           "token",    "secret",         "password",
        "username",    "short_id",      "server_key",     "private_key", "authorization", "pre_shared_key",
        "auth_str",    "private_key_passphrase"};
    if (std::find(secret.begin(), secret.end(), k) != secret.end()) return KeyClass::Secret;
    return KeyClass::Ordinary;
}

bool is_wireguard(const json& object) {
    auto it = object.find("type");
    return it != object.end() && it->is_string() && it->get<std::string>() == "wireguard";
}

// Depth-first search that stops at the first hit: once found is set, the remaining calls return at
// once. Numbers, booleans and nulls are passed over.
void collect_leaks(const json& value, const std::vector<const std::string*>& credentials, std::optional<std::string>& found) {
    if (found) return;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        for (const auto* c : credentials)
            if (find_credential_token(s, *c) != std::string_view::npos) {
                found = *c;
                return;
            }
    } else if (value.is_structured()) {
        for (const auto& e : value) collect_leaks(e, credentials, found);
    }
}

}  // namespace

// Equal texts get the same alias within a map, so a reader can still see that two entries share a
// server or a password. The number is the map's size plus one: the first identity becomes
// "<identity-1>", the next different one "<identity-2>", and a repeat of the first is
// "<identity-1>" again. Entries must not be removed, or numbers would be given out twice.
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
        // Strings under four bytes are left out because they would match ordinary words in the
        // config and make the leak search refuse a harmless export.
        if (!blank(s) && s.size() >= 4) known_secrets_.insert(s);
    } else if (value.is_structured()) {
        for (const auto& v : value) remember_secrets_in(v);
    }
}

// Aliases a non-blank string and remembers the original, so that the final search can spot a copy
// of it under an ordinary key. An array or object comes back unchanged, but the strings in it are
// remembered too.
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

// WireGuard's "reserved" bytes (the WARP account's client id) are an array of
// numbers: the whole value becomes one secret alias.
json LiveConfigRedactor::redact_whole_value(const json& value) {
    if (value.is_null()) return value;
    if (value.is_string()) return redact_secret(value);
    // The compact JSON text stands for the value, so equal arrays share an alias: [1,2,3] is
    // looked up as "[1,2,3]" and becomes a single string such as "<secret-1>".
    const std::string text = value.dump();
    known_secrets_.insert(text);
    return alias(secrets_, "secret", text);
}

// Rebuilds the object under its original key spelling. The special cases come first because
// classify sees a key without its surroundings: it would call "reserved" and "address" ordinary,
// and their contents would be copied through.
json LiveConfigRedactor::redact_object(const json& object) {
    json out = json::object();
    const bool wireguard = is_wireguard(object);
    // json objects iterate in byte order of their keys, so aliases are numbered in that order.
    for (const auto& [key, value] : object.items()) {
        const std::string k = lower(key);
        if (k == "reserved") {
            out[key] = redact_whole_value(value);
            continue;
        }
        // The WARP account's interface addresses identify the account; a TUN
        // inbound's "address" is the client's own and stays.
        if (wireguard && (k == "address" || k == "local_address")) {
            if (value.is_array()) {
                json arr = json::array();
                // Strings are aliased one by one, so the number of addresses stays visible: two
                // different ones become two secret aliases.
                for (const auto& e : value) arr.push_back(e.is_string() ? redact_secret(e) : e);
                out[key] = std::move(arr);
            } else {
                out[key] = redact_secret(value);
            }
            continue;
        }
        switch (classify(key)) {
            case KeyClass::Ordinary: out[key] = redact_value(value); break;
            case KeyClass::Secret: out[key] = redact_secret(value); break;
            case KeyClass::Path: out[key] = redact_path(value); break;
            case KeyClass::Identity:
                // Handles both a single name and a list, as in a transport's "Host" header, which
                // matches because classify lower-cases the key.
                if (value.is_string()) {
                    out[key] = redact_identity(value.get<std::string>());
                } else if (value.is_array()) {
                    json arr = json::array();
                    // The json(...) wrapper gives both arms of the conditional the same type; a
                    // std::string and a json element would not otherwise settle on one clearly.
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

// Entry point of the walk, mutually recursive with redact_object. Array elements have no key of
// their own, so a plain string in an ordinary array is copied; objects inside it are redacted by
// their keys.
json LiveConfigRedactor::redact_value(const json& value) {
    if (value.is_object()) return redact_object(value);
    if (value.is_array()) {
        json out = json::array();
        for (const auto& e : value) out.push_back(redact_value(e));
        return out;
    }
    return value;
}

// Returns the credential itself, so a caller must not put the result in a log or an error text;
// redacted_live_config_bytes just tests whether there is one. The pointers refer into the caller's
// set, which outlives the search.
std::optional<std::string> find_leaked_credential(const json& redacted, const std::set<std::string>& credentials) {
    std::vector<const std::string*> checked;
    for (const auto& c : credentials)
        if (c.size() >= kMinCheckedCredential) checked.push_back(&c);
    std::optional<std::string> found;
    if (!checked.empty()) collect_leaks(redacted, checked, found);
    return found;
}

Result<std::string> redacted_live_config_bytes(const std::string& config_text, const json& metadata) {
    auto parsed = parse_json_bounded(config_text);
    if (!parsed)
        return fail(kLiveConfigFailed, "Rendered sing-box config is invalid JSON and cannot be safely redacted", json{{"reason", parsed.error()}});
    // One redactor serves the whole document, which keeps aliases consistent across it, and a new
    // one per call starts the numbering afresh.
    LiveConfigRedactor redactor;
    json redacted = redactor.redact_value(*parsed);
    // Added after the redaction so that its values are not aliased, yet before the leak search,
    // which therefore covers them too.
    if (redacted.is_object()) redacted["_diagnosticMetadata"] = metadata;
    std::string bytes;
    // The strict handler in pretty_json throws on text that is not valid UTF-8; that becomes an
    // ordinary failure here.
    try {
        bytes = pretty_json(redacted);
    } catch (const json::exception& e) {
        return fail(kLiveConfigFailed, "Failed to encode redacted sing-box config", json{{"reason", e.what()}});
    }
    // A credential that also sits in some ordinary text would survive the aliasing: write nothing then.
    if (find_leaked_credential(redacted, redactor.known_secrets()))
        return fail(kLiveConfigFailed, "Redacted sing-box config still contains a credential and was not written");
    return bytes;
}

json diagnostic_capabilities() { return json{{"canExportUnredactedLiveConfig", false}}; }

// Checks that a runtime is connected, loads what is needed, finds the desktop, redacts in memory
// and writes last, so a failure before the write leaves no file. The "reason" words in the details
// are what the pages go by, so changing one changes what the user is told.
Task<Result<json>> export_live_config(App& app) {
    auto& state = app.state();
    const bool connected = state.vpn.runtime_connected();
    auto runtime = vpn_process::active_runtime_snapshot(state);
    if (!connected || !runtime)
        co_return fail(kLiveConfigFailed, "No active VPN runtime is currently connected. Please connect VPN before exporting live config.",
                       export_failure_cause("notConnected"));

    auto prepared = co_await app.blocking([&app]() -> Result<std::pair<settings::Settings, std::optional<std::string>>> {
        auto settings = store::load_settings(app);
        if (!settings) return std::unexpected(settings.error());
        // The login cache is tested for presence only; nothing from it enters the export. The
        // outer result reports a failed read, the inner optional that nobody is signed in.
        auto login = store::load_login_cache_raw(app);
        if (!login) return std::unexpected(login.error());
        if (!login->has_value())
            return fail(kLiveConfigFailed, "No active session or login package available to render config",
                        export_failure_cause("notSignedIn"));
        // The text the running engine was started with, not a fresh render.
        return std::pair{std::move(*settings), active_runtime_config(app.state())};
    });
    if (!prepared) co_return std::unexpected(prepared.error());
    auto& [settings, config_text] = *prepared;
    if (!config_text) co_return fail(kLiveConfigFailed, "Failed to render runtime config from current state");

    auto desktop = desktop_folder(app);
    if (!desktop)
        co_return fail(kLiveConfigFailed, "Failed to resolve desktop directory: " + desktop.error(),
                       export_failure_cause("noDesktopFolder", desktop.error()));

    // The runtime id and mixed port come from the running snapshot, while the proxy mode, port
    // hopping and TLS fragment flags are the stored settings at this moment, which may have
    // changed since the engine started.
    auto bytes = redacted_live_config_bytes(*config_text, json{{"capturedAt", rfc3339_now_utc()},
                                                              {"clientRuntimeId", runtime->client_runtime_id},
                                                              {"hy2PortHoppingEnabled", settings.hy2_port_hopping_enabled},
                                                              {"mixedPort", runtime->mixed_port},
                                                              {"proxyMode", settings.proxy_mode},
                                                              {"redacted", true},
                                                              {"redactionMethod", "per-export-random-alias-mapping"},
                                                              {"tlsFragmentEnabled", settings.tls_fragment_enabled}});
    if (!bytes) co_return std::unexpected(bytes.error());

    // The stamp has a resolution of one second, so a second export within the same second replaces
    // the first.
    const auto path = *desktop / (std::string(kAppNameSlug) + "_redacted_live_singbox_config_" + local_file_stamp() + ".json");
    // Capturing by reference works because the coroutine is suspended here, with both locals alive
    // in its frame, until the write is done.
    auto err = co_await app.blocking([&path, &bytes] { return write_private_file(path, *bytes); });
    if (err)
        co_return fail(kLiveConfigFailed, "Failed to write live config to desktop: " + *err,
                       export_failure_cause("fileNotWritten", *err));
    const std::string text = path_to_string(path);
    spdlog::info("[diagnostic] Redacted live sing-box config exported successfully to: {}", text);
    co_return json{{"ok", true}, {"path", text}};
}

}  // namespace ravu2::diagnostics
