#pragma once
// The engine configuration renderer: region template + login data + settings
// + selection (+ cached WARP account) -> the JSON text the engine runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "core/app_error.hpp"
#include "settings/selection.hpp"
#include "settings/settings.hpp"
#include "singbox/render_types.hpp"

namespace ravu2::singbox {

// The tags the renderer itself gives outbounds; a node may not carry one of them as its id.
const std::vector<std::string>& fixed_outbound_tags();

// ---- inputs ---------------------------------------------------------------

// The package whose nodes are rendered (nullptr when there is none).
const json* resolve_package_from_login_data(const json& login_data, std::optional<std::int64_t> product_sid);

// The node the configuration and the switched selectors default to. `package`
// is the package the renderer uses; `node_tag` is the selected node when an
// outbound is built for it, else the first node (in package order) for which
// one is built, else none (the selectors then fall back to "direct").
struct DefaultNodeChoice {
    const json* package = nullptr;
    std::optional<std::string> node_tag;
};
DefaultNodeChoice resolve_default_node(const json& login_data, std::optional<std::int64_t> product_sid,
                                       const std::optional<std::string>& node_id);

// Options for one render; the three switches are copied from the stored settings.
Result<RenderOptions> render_options(App& app);
Result<RenderOptions> render_options(App& app, const RenderSettings& stored);

struct RenderInputs {
    json template_document;
    RenderOptions options;
};
Task<Result<std::optional<RenderInputs>>> prepare_render_inputs(App& app, const json& login_data,
                                                                const RenderSettings& settings,
                                                                const RenderSelection& selection);

// ---- the renderer ---------------------------------------------------------

Result<std::optional<RuntimeConfigBuildResult>> render_runtime_config_from_template(
    const json& login_data, const RenderSettings& settings, const RenderSelection& selection, json template_document,
    const RenderOptions& options);

Task<Result<std::optional<std::string>>> render_config_from_state(App& app, const json& login_data,
                                                                  const RenderSettings& settings,
                                                                  const RenderSelection& selection);

// The same for the stored record types.
Task<Result<std::optional<std::string>>> render_config_from_state(App& app, const json& login_data,
                                                                  const settings::Settings& settings,
                                                                  const UserSelection& selection);

// Steps and helpers, public for the start files and for tests.
std::optional<std::string> resolve_node_tag_in_package(const json& package, const RenderSelection& selection);
void apply_system_proxy_inbound(json& document);
void apply_mixed_proxy_inbound(json& document, std::uint16_t port, bool allow_lan, bool set_system_proxy);
void ensure_loopback_excluded(json& inbound);
// One node outbound, or none (the node is skipped, with the reason in the log
// unless `log` says otherwise).
std::optional<json> build_node_outbound(const json& node, const json& package, const RenderOptions& options,
                                        SkipLog log = SkipLog::Warn);
bool inject_node_ids_by_tag(std::vector<json>& outbounds, const std::string& group_tag,
                            const std::vector<std::string>& node_tags);
void apply_selector_rule(std::vector<json>& outbounds, const std::string& tag, const std::string& wanted,
                         const std::vector<std::string>& members, const std::unordered_set<std::string_view>& existing);

// The inputs and the rendering a start runs, synchronously (the Hysteria2
// look-ups are awaited on the runtime). Call from a blocking-pool thread.
Result<std::optional<RuntimeConfigBuildResult>> render_for_start(App& app, const json& login_data,
                                                                 const RenderSettings& settings,
                                                                 const RenderSelection& selection);

// What `ravu2-headless render` prints: the configuration a start would write to
// the engine now, for the stored login cache, settings and selection, with the
// local proxy port replaced when one is given.
Task<Result<std::string>> render_current_start_config(App& app, std::optional<std::uint16_t> port);

// ---- adapters to the stored records ---------------------------------------

RenderSettings render_settings_from_json(const json& settings);
RenderSelection render_selection_from_json(const json& selection);
RenderSettings render_settings_from(const settings::Settings& settings);
RenderSelection render_selection_from(const UserSelection& selection);

// What a start would render from now: the login cache, the stored settings and selection.
struct RenderState {
    std::optional<json> login_data;
    RenderSettings settings;
    RenderSelection selection;
};
Result<RenderState> load_render_state(App& app);

Result<RenderSettings> stored_render_settings(App& app);
// The region templates installed the way a start installs them.
Task<Status> ensure_start_templates(App& app);

// The process-wide control-API secret the configuration carries.
std::string render_control_api_secret();

// The parsed region template for a usage region.
Result<json> read_region_template(App& app, const std::string& region);

}  // namespace ravu2::singbox
