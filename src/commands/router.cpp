#include "commands/router.hpp"

#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/build_config.hpp"

namespace ravu2::commands {

namespace {
constexpr auto N = PayloadUse::None;
constexpr auto R = PayloadUse::Record;
constexpr auto K = PayloadUse::Keys;
constexpr auto W = PayloadUse::Whole;
}  // namespace

const std::array<ChannelEntry, 69> kChannelTable = {{
    // Application, window, presence and platform tools
    {"app:openExternal", R, false, ""},
    {"app:openTimeSettings", N, false, ""},
    {"app:editCustomRuleFile", K, false, ""},
    {"settings:openCustomRulesFile", K, false, "app:editCustomRuleFile"},
    {"app:consumeStartupAutoRefresh", N, false, ""},
    {"app:notifyBootstrapComplete", N, false, ""},
    {"app:installDotnet", N, false, ""},
    {"app:performOneKeyRepair", N, false, ""},
    {"app:getLanIpAddresses", N, false, ""},
    {"app:getLanFirewallStatus", K, false, ""},
    {"singboxDownload:getStatus", N, false, ""},
    {"window:minimize", N, false, ""},
    {"window:toggleMaximize", N, false, ""},
    {"window:close", N, false, ""},
    {"window:isMaximized", N, false, ""},
    {"window:setAlwaysOnTop", K, false, ""},
    {"window:setTitle", K, false, ""},
    {"discord:syncPresence", R, false, ""},
    {"discord:stop", N, false, ""},
    {"uwp:getApps", N, false, ""},
    {"uwp:setLoopback", R, false, ""},
    {"uwp:enableAll", N, false, ""},
    // Settings and selection
    {"settings:get", N, false, ""},
    {"settings:set", W, true, ""},
    {"selection:get", N, false, ""},
    {"selection:set", K, true, ""},
    // VPN
    {"vpn:start", R, true, ""},
    {"vpn:stop", N, true, ""},
    {"vpn:toggle", R, true, ""},
    {"vpn:getStatus", N, true, ""},
    {"vpn:getTraffic", N, true, ""},
    // Account and products
    {"auth:login", K, true, ""},
    {"auth:logout", N, true, ""},
    {"auth:getSessionSummary", N, false, ""},
    {"auth:getSessionPackages", N, false, ""},
    {"auth:refreshSessionSummary", K, true, ""},
    {"auth:getAutoAuth", K, true, ""},
    {"auth:getLoginIdentity", N, false, ""},
    {"auth:setLoginIdentity", R, false, ""},
    {"product:list", N, true, ""},
    {"nodeLatency:uploadResults", W, true, ""},
    // Updates, announcements and exports
    {"app:exportLiveConfig", N, true, ""},
    {"app:getVersionControl", N, true, ""},
    {"app:getAvatar", K, true, ""},
    {"app:getClientAnnouncement", N, true, ""},
    {"app:markClientAnnouncementShown", K, false, ""},
    {"app:startUpdateDownload", K, true, ""},
    {"app:cancelUpdateDownload", K, true, ""},
    {"app:exportDiagnosticLogs", N, true, ""},
    {"app:getDiagnosticCapabilities", N, false, ""},
    // Connections and inspector
    {"connections:start", K, false, ""},
    {"connections:stop", N, false, ""},
    {"connections:getSnapshot", N, true, ""},
    {"connections:close", R, true, ""},
    {"connections:closeAll", N, true, ""},
    {"connections:closeMany", R, true, ""},
    {"app:getProcessIcon", R, true, ""},
    {"process:listRunningApps", N, true, ""},
    {"app:openConnectionsWindow", N, false, ""},
    {"app:openInspectorWindow", K, false, ""},
    {"app:getInspectorTargetTab", N, false, ""},
    // Checker, latency and media unlock
    {"checker:getConfig", K, true, ""},
    {"checker:trace", K, true, ""},
    {"checker:probe", K, true, ""},
    {"checker:proxyChainLatency", N, true, ""},
    {"checker:lookupIp", K, true, ""},
    {"checker:lookupIpv6", N, true, ""},
    {"checker:checkMediaUnlock", N, true, ""},
    {"nodeLatency:test", K, true, ""},
}};

const ChannelEntry* find_channel(std::string_view name) {
    // Every name in the table is 8 to 31 bytes long.
    if (name.size() < 8 || name.size() > 31) return nullptr;
    for (const auto& entry : kChannelTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

bool Router::add(std::string_view channel, ChannelHandler handler) {
    return add(channel, OrderedChannelHandler([h = std::move(handler)](App& app, const std::string& window,
                                                                         const json& payload, std::uint64_t) {
        return h(app, window, payload);
    }));
}

bool Router::add(std::string_view channel, OrderedChannelHandler handler) {
    const ChannelEntry* entry = find_channel(channel);
    if (entry == nullptr || !entry->alias_of.empty()) {
        spdlog::error("[ipc] refused to attach an arm to channel \"{}\": not a channel of the table",
                      std::string(channel));
        return false;
    }
    handlers_[std::string(channel)] = std::move(handler);
    return true;
}

bool Router::has(std::string_view channel) const {
    const ChannelEntry* entry = find_channel(channel);
    if (entry == nullptr) return false;
    return handlers_.contains(entry->alias_of.empty() ? entry->name : entry->alias_of);
}

AppError unknown_channel_error(const IpcInvokeRequest& request) {
    return app_error("UNKNOWN_IPC_CHANNEL", "The requested IPC channel is not implemented",
                     json{{"channel", request.channel}, {"payload", request.payload}});
}

namespace {
// End-to-end tests read the order of the pages' calls from the log: builds that allow
// test overrides log every call's channel when RAVU2_TRACE_IPC is 1.
bool trace_channels() {
    static const bool on = [] {
        const auto& cfg = build_config();
        auto it = cfg.find("allowTestOverrides");
        const bool allowed = it != cfg.end() && it->is_boolean() && it->get<bool>();
        const char* raw = std::getenv("RAVU2_TRACE_IPC");
        return allowed && raw != nullptr && std::strcmp(raw, "1") == 0;
    }();
    return on;
}
}  // namespace

Task<Result<json>> Router::handle_invoke(App& app, const std::string& window, const IpcInvokeRequest& request) const {
    if (trace_channels()) spdlog::info("[ipc] call window={} channel={}", window, request.channel);
    const ChannelEntry* entry = find_channel(request.channel);
    if (entry == nullptr) co_return std::unexpected(unknown_channel_error(request));
    auto it = handlers_.find(entry->alias_of.empty() ? entry->name : entry->alias_of);
    if (it == handlers_.end()) co_return std::unexpected(unknown_channel_error(request));
    co_return co_await it->second(app, window, request.payload, request.arrival);
}

}  // namespace ravu2::commands
