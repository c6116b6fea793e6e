// "checker:getConfig", "checker:trace", "checker:probe", "checker:lookupIp",
// "checker:lookupIpv6" and "checker:checkMediaUnlock".
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "checker/checker.hpp"
#include "commands/router.hpp"
#include "media_unlock/media_unlock.hpp"

namespace ravu2::commands {
namespace {

Task<Result<json>> check_media_unlock(App& app) {
    // The port is copied under the lock; no network work happens while it is held.
    const auto running = app.state().vpn.runtime();
    std::optional<std::optional<std::uint16_t>> port;
    if (running) port = *running ? std::optional<std::uint16_t>((*running)->mixed_port) : std::nullopt;
    if (!port) co_return fail("TOVAN_BRIDGE_STATE_LOCK_FAILED", "Failed to access active VPN runtime state");
    auto run_all = [p = *port]() { return media_unlock::check_all_media_unlock(p); };
    auto run = co_await app.blocking(std::move(run_all));
    json items = json::array();
    for (const auto& item : run.items) items.push_back(media_unlock::to_json(item));
    // Proxied only when the probes really went through the engine's port: a
    // record with port 0 runs them directly and says so.
    co_return json{{"isProxy", run.proxied}, {"items", std::move(items)}};
}

}  // namespace

void register_checker_commands(Router& router) {
    router.add("checker:getConfig", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return co_await checker::get_config(app, payload);
    });
    router.add("checker:trace", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return co_await checker::trace(app, payload);
    });
    router.add("checker:probe", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return co_await checker::probe(app, payload);
    });
    router.add("checker:lookupIp", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return co_await checker::lookup_ip(app, payload);
    });
    router.add("checker:lookupIpv6", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await checker::lookup_ipv6(app);
    });
    router.add("checker:checkMediaUnlock", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await check_media_unlock(app);
    });
}

}  // namespace ravu2::commands
