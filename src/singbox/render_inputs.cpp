// The renderer run for the application: the options and inputs a render
// takes from the running core (the stored switches, the control-API secret,
// the region template, the Hysteria2 look-ups it waits for), then the render.
#include <chrono>
#include <cstdlib>

#include "core/text.hpp"
#include "singbox/hysteria2.hpp"
#include "singbox/render.hpp"

namespace ravu2::singbox {
namespace {

std::int32_t utc_year_now() {
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return static_cast<int>(std::chrono::year_month_day(today).year());
}

}  // namespace

Result<RenderOptions> render_options(App& app) {
    auto stored = stored_render_settings(app);
    if (!stored) return std::unexpected(stored.error());
    return render_options(app, *stored);
}

Result<RenderOptions> render_options(App& app, const RenderSettings& stored) {
    RenderOptions o;
    auto data = app.dir(AppDir::Data);
    if (!data) return fail("APP_STORE_READ_FAILED", "Failed to resolve app data directory", json{{"reason", "unknown path"}});
    o.app_data_dir = *data;
    o.resource_dir = app.dir(AppDir::Resource);
    o.platform = "linux";
    if (const char* v = std::getenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER"); v && is_valid_utf8(v)) {
        auto t = trim(v);
        if (!t.empty()) o.clash_api_external_controller = t;
    }
    o.clash_api_secret = render_control_api_secret();
    o.current_utc_year = utc_year_now();
    o.strict_route_enabled = stored.strict_route_enabled;
    o.hy2_port_hopping_enabled = stored.hy2_port_hopping_enabled;
    o.tls_fragment_enabled = stored.tls_fragment_enabled;
    return o;
}

Task<Result<std::optional<RenderInputs>>> prepare_render_inputs(App& app, const json& login_data,
                                                                const RenderSettings& settings,
                                                                const RenderSelection& selection) {
    using R = Result<std::optional<RenderInputs>>;
    if (!resolve_package_from_login_data(login_data, selection.product_sid)) co_return R(std::nullopt);
    auto document = read_region_template(app, settings.usage_region);
    if (!document) co_return std::unexpected(document.error());
    auto options = render_options(app);
    if (!options) co_return std::unexpected(options.error());
    auto running = active_runtime_config(app.state());
    options->hy2_pinned_endpoints = co_await resolve_hy2_port_hopping_pins(settings, login_data, selection, running);
    co_return R(RenderInputs{std::move(*document), std::move(*options)});
}

Task<Result<std::optional<std::string>>> render_config_from_state(App& app, const json& login_data,
                                                                  const RenderSettings& settings,
                                                                  const RenderSelection& selection) {
    using R = Result<std::optional<std::string>>;
    auto inputs = co_await prepare_render_inputs(app, login_data, settings, selection);
    if (!inputs) co_return std::unexpected(inputs.error());
    if (!*inputs) co_return R(std::nullopt);
    auto rendered = render_runtime_config_from_template(login_data, settings, selection,
                                                        std::move((*inputs)->template_document), (*inputs)->options);
    if (!rendered) co_return std::unexpected(rendered.error());
    if (!*rendered) co_return R(std::nullopt);
    co_return R(std::move((*rendered)->config_text));
}

Result<std::optional<RuntimeConfigBuildResult>> render_for_start(App& app, const json& login_data,
                                                                 const RenderSettings& settings,
                                                                 const RenderSelection& selection) {
    auto inputs = app.executor().block_on(prepare_render_inputs(app, login_data, settings, selection));
    if (!inputs) return std::unexpected(inputs.error());
    if (!*inputs) return std::optional<RuntimeConfigBuildResult>();
    return render_runtime_config_from_template(login_data, settings, selection, std::move((*inputs)->template_document),
                                               (*inputs)->options);
}

Task<Result<std::string>> render_current_start_config(App& app, std::optional<std::uint16_t> port) {
    auto state = co_await app.blocking([&app] { return load_render_state(app); });
    if (!state) co_return std::unexpected(state.error());
    auto not_found = [] {
        return app_error("SINGBOX_CONFIG_NOT_FOUND", "Missing sing-box runtime config and no login cache available");
    };
    if (!state->login_data) co_return std::unexpected(not_found());
    if (port) state->settings.mixed_port = *port;
    if (auto ready = co_await ensure_start_templates(app); !ready) co_return std::unexpected(ready.error());
    auto text = co_await render_config_from_state(app, *state->login_data, state->settings, state->selection);
    if (!text) co_return std::unexpected(text.error());
    if (!*text) co_return std::unexpected(not_found());
    co_return std::move(**text);
}

}  // namespace ravu2::singbox
