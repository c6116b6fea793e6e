// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Fills the account subsystem's hooks from the engine-control and renderer
// modules when they are part of this build; hooks already filled elsewhere are
// left as they are.

#include "auth/account_hooks.hpp"

#if __has_include("runtime/vpn_status.hpp") && __has_include("runtime/traffic.hpp") && __has_include("runtime/latency.hpp")
#include "runtime/latency.hpp"
#include "runtime/traffic.hpp"
#include "runtime/vpn_status.hpp"
#define RAVU2_ACCOUNT_HAS_ENGINE_CONTROL 1
#endif
#if __has_include("singbox/render.hpp")
#include "singbox/render.hpp"
#define RAVU2_ACCOUNT_HAS_RENDERER 1
#endif

namespace ravu2::auth {

#ifdef RAVU2_ACCOUNT_HAS_ENGINE_CONTROL
namespace {
Task<void> refresh_traffic(App& app) {
    json ignored = co_await runtime::get_traffic_snapshot(app);
    (void)ignored;
}
Task<std::optional<std::uint64_t>> outbound_delay(App& app, std::string tag, std::string url,
                                                  std::chrono::milliseconds timeout) {
    const auto ms = static_cast<std::uint64_t>(timeout.count());
    co_return co_await runtime::test_outbound_delay(app, *app.state().http_client, std::move(tag), std::move(url), ms);
}
}  // namespace
#endif

#ifdef RAVU2_ACCOUNT_HAS_RENDERER
namespace {
Task<Result<std::optional<std::string>>> render_now(App& app, const json& login_cache) {
    auto state = singbox::load_render_state(app);
    if (!state) co_return std::unexpected(state.error());
    // Rendered for the port the running engine took: a start may have moved past a taken one.
    auto running_port = app.state().active_runtime.with(
        [](std::optional<ActiveRuntime>& r) -> std::uint16_t { return r ? r->mixed_port : 0; });
    if (running_port && *running_port != 0) state->settings.mixed_port = *running_port;
    co_return co_await singbox::render_config_from_state(app, login_cache, state->settings, state->selection);
}
}  // namespace
#endif

void install_account_hooks(App& app) {
    [[maybe_unused]] auto& hooks = app.hooks();
#ifdef RAVU2_ACCOUNT_HAS_ENGINE_CONTROL
    if (!hooks.set_vpn_status) {
        hooks.set_vpn_status = [](App& a, std::string status, std::optional<std::string> detail,
                                  std::optional<std::uint64_t> connected_at_ms) {
            runtime::set_vpn_status_with_connected_at_ms(a, status, std::move(detail), connected_at_ms);
        };
    }
    if (!hooks.refresh_traffic_snapshot) hooks.refresh_traffic_snapshot = [](App& a) { return refresh_traffic(a); };
    if (!hooks.test_outbound_delay) {
        hooks.test_outbound_delay = [](App& a, std::string tag, std::string url, std::chrono::milliseconds t) {
            return outbound_delay(a, std::move(tag), std::move(url), t);
        };
    }
#endif
#ifdef RAVU2_ACCOUNT_HAS_RENDERER
    if (!hooks.render_config_for_login_cache) {
        hooks.render_config_for_login_cache = [](App& a, const json& login_cache) { return render_now(a, login_cache); };
    }
#endif
}

}  // namespace ravu2::auth
