#pragma once
// Everything an engine start needs: the verified executable, the templates,
// the WARP account when the chain uses it, the rendered configuration, and a
// sealed copy of that configuration in the cache directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "settings/selection.hpp"
#include "settings/settings.hpp"

namespace ravu2::singbox {

// What the renderer hands back for one start (the fields the start needs).
struct RenderedRuntimeConfig {
    std::string config_text;  // pretty JSON with a final newline
    std::optional<std::int64_t> product_sid;
    std::string region;  // "mainland-china", "russia", "iran" or "other"
    std::optional<std::string> proxy_dns;
    std::optional<std::string> direct_dns;
    std::string ad_block_state = "off";  // "on" / "off"
    std::string privacy_state = "off";
    std::size_t node_count = 0;
    bool has_tun_inbound = false;
    bool has_mixed_inbound = false;
    std::string node_tag;          // for the log line
    std::string routing_mode_key;  // "mode.direct", "mode.split", "mode.smart", "mode.global"
};

// Runs the renderer's input sequence and the rendering from the region template.
// None when the login data holds no usable package.
Result<std::optional<RenderedRuntimeConfig>> render_runtime_config(App& app, const json& login_data,
                                                                   const settings::Settings& settings,
                                                                   const UserSelection& selection);

// What a start needs: the rendered configuration and the files prepared for it.
struct RuntimeStartFiles : RenderedRuntimeConfig {
    std::filesystem::path binary_path;
    std::filesystem::path config_path;  // <runtime root>/config.json (never written)
    std::filesystem::path cache_path;   // the sealed copy written for this start
};

// "runtime-sid-{sid|unknown}-{region}-{adBlock}-{privacy}-v2.json"
std::string runtime_cache_file_name(const std::optional<std::int64_t>& sid, const std::string& region,
                                    const std::string& ad_block_state, const std::string& privacy_state);

// Registers the WARP account in the application data directory unless a valid
// one is cached there.
Task<Status> ensure_warp_account_ready(App& app);

// Prepares one start. `settings.mixed_port` holds the port chosen for this
// attempt; `login_data` is the login cache's JSON.
Task<Result<RuntimeStartFiles>> prepare_runtime_start_files(App& app, json login_data, settings::Settings settings,
                                                            UserSelection selection);

// Writes the sealed copy unless the file already opens to exactly `config_text`;
// the file is created owner-only. Returns whether it was written.
Result<bool> write_sealed_config_copy(App& app, const std::filesystem::path& file, const std::string& config_text);
// Opens a sealed copy (tests, diagnostics).
Result<std::string> read_sealed_config_copy(App& app, const std::filesystem::path& file);

// Sign-out: removes every cached configuration copy ("runtime-sid-*.json") from the cache directory.
Status remove_cached_runtime_configs(App& app);

}  // namespace ravu2::singbox
