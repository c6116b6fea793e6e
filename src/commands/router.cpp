// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/router.hpp"

#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/build_config.hpp"

namespace ravu2::commands {

// An empty second column marks a real channel, a filled one an alias: a call to
// "settings:openCustomRulesFile" runs the arm stored under "app:editCustomRuleFile". Aliases are
// followed one step only, so a target must itself be a real channel. The array size has to grow
// with the list: too many entries do not compile, while too few leave blank entries at the end.
const std::array<ChannelEntry, 69> kChannelTable = {{
    // Application, window, presence and platform tools
    {"app:openExternal", ""},
    {"app:openTimeSettings", ""},
    {"app:editCustomRuleFile", ""},
    {"settings:openCustomRulesFile", "app:editCustomRuleFile"},
    {"app:consumeStartupAutoRefresh", ""},
    {"app:notifyBootstrapComplete", ""},
    {"app:installDotnet", ""},
    {"app:performOneKeyRepair", ""},
    {"app:getLanIpAddresses", ""},
    {"app:getLanFirewallStatus", ""},
    {"singboxDownload:getStatus", ""},
    {"window:minimize", ""},
    {"window:toggleMaximize", ""},
    {"window:close", ""},
    {"window:isMaximized", ""},
    {"window:setAlwaysOnTop", ""},
    {"window:setTitle", ""},
    {"discord:syncPresence", ""},
    {"discord:stop", ""},
    {"uwp:getApps", ""},
    {"uwp:setLoopback", ""},
    {"uwp:enableAll", ""},
    // Settings and selection
    {"settings:get", ""},
    {"settings:set", ""},
    {"selection:get", ""},
    {"selection:set", ""},
    // VPN
    {"vpn:start", ""},
    {"vpn:stop", ""},
    {"vpn:toggle", ""},
    {"vpn:getStatus", ""},
    {"vpn:getTraffic", ""},
    // Account and products
    {"auth:login", ""},
    {"auth:logout", ""},
    {"auth:getSessionSummary", ""},
    {"auth:getSessionPackages", ""},
    {"auth:refreshSessionSummary", ""},
    {"auth:getAutoAuth", ""},
    {"auth:getLoginIdentity", ""},
    {"auth:setLoginIdentity", ""},
    {"product:list", ""},
    {"nodeLatency:uploadResults", ""},
    // Updates, announcements and exports
    {"app:exportLiveConfig", ""},
    {"app:getVersionControl", ""},
    {"app:getAvatar", ""},
    {"app:getClientAnnouncement", ""},
    {"app:markClientAnnouncementShown", ""},
    {"app:startUpdateDownload", ""},
    {"app:cancelUpdateDownload", ""},
    {"app:exportDiagnosticLogs", ""},
    {"app:getDiagnosticCapabilities", ""},
    // Connections and inspector
    {"connections:start", ""},
    {"connections:stop", ""},
    {"connections:getSnapshot", ""},
    {"connections:close", ""},
    {"connections:closeAll", ""},
    {"connections:closeMany", ""},
    {"app:getProcessIcon", ""},
    {"process:listRunningApps", ""},
    {"app:openConnectionsWindow", ""},
    {"app:openInspectorWindow", ""},
    {"app:getInspectorTargetTab", ""},
    // Checker, latency and media unlock
    {"checker:getConfig", ""},
    {"checker:trace", ""},
    {"checker:probe", ""},
    {"checker:proxyChainLatency", ""},
    {"checker:lookupIp", ""},
    {"checker:lookupIpv6", ""},
    {"checker:checkMediaUnlock", ""},
    {"nodeLatency:test", ""},
}};

// Returns a pointer into the constant table, so it stays valid as long as the program runs. The
// length bounds are tight: "vpn:stop" has exactly 8 bytes and "app:markClientAnnouncementShown"
// exactly 31. A new name outside that range needs wider bounds, or it would be turned away before
// the scan.
const ChannelEntry* find_channel(std::string_view name) {
    // Every name in the table is 8 to 31 bytes long.
    if (name.size() < 8 || name.size() > 31) return nullptr;
    for (const auto& entry : kChannelTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Wraps a plain handler so that it accepts the arrival number and drops it. Naming
// OrderedChannelHandler explicitly picks the next overload, which does the reply conversion for
// both kinds.
bool Router::add(std::string_view channel, ChannelHandler handler) {
    return add(channel, OrderedChannelHandler([h = std::move(handler)](App& app, const std::string& window,
                                                                         const json& payload, std::uint64_t) {
        return h(app, window, payload);
    }));
}

// The inner reply is a sorted json, so the ordered_json built from it has its members in sorted
// order; an error is moved through unchanged. The wrapper is a coroutine whose captured handler
// lives in the closure kept in handlers_, not in the coroutine's frame, so an arm has to stay
// attached while one of its calls is running.
bool Router::add(std::string_view channel, OrderedChannelHandler handler) {
    return attach(channel, [h = std::move(handler)](App& app, const std::string& window, const json& payload,
                                                    std::uint64_t arrival) -> Task<Result<ordered_json>> {
        auto reply = co_await h(app, window, payload, arrival);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return ordered_json(*reply);
    });
}

// Passes the handler's task on without a conversion. Going through json here would sort the
// members and lose the order the record came in.
bool Router::add(std::string_view channel, ServiceRecordHandler handler) {
    return attach(channel, [h = std::move(handler)](App& app, const std::string& window, const json& payload,
                                                    std::uint64_t) { return h(app, window, payload); });
}

// All overloads of add end here, so the table check holds for each kind of handler. The registrars
// do not test the returned bool, which makes the log line the sign of a misspelt channel name.
// Attaching a channel a second time replaces its earlier arm.
bool Router::attach(std::string_view channel, Arm arm) {
    const ChannelEntry* entry = find_channel(channel);
    if (entry == nullptr || !entry->alias_of.empty()) {
        spdlog::error("[ipc] refused to attach an arm to channel \"{}\": not a channel of the table",
                      std::string(channel));
        return false;
    }
    handlers_[std::string(channel)] = std::move(arm);
    return true;
}

// Follows an alias the same way handle_invoke does, so both agree on whether a call would find an
// arm. The map's transparent comparison lets the string_view be looked up without building a
// string.
bool Router::has(std::string_view channel) const {
    const ChannelEntry* entry = find_channel(channel);
    if (entry == nullptr) return false;
    return handlers_.contains(entry->alias_of.empty() ? entry->name : entry->alias_of);
}

// Used both for a name outside the table and for a listed channel without an arm, so the caller
// gets the same code in both cases. The channel and payload are copied into the details.
AppError unknown_channel_error(const IpcInvokeRequest& request) {
    return app_error("UNKNOWN_IPC_CHANNEL", "The requested IPC channel is not implemented",
                     json{{"channel", request.channel}, {"payload", request.payload}});
}

namespace {
// End-to-end tests read the order of the pages' calls from the log: builds that allow
// test overrides log every call's channel when RAVU2_TRACE_IPC is 1.
bool trace_channels() {
    // Worked out once, on the first call, and kept: changing the environment variable later has no
    // effect. A missing or non-boolean "allowTestOverrides" counts as false.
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

// The arm receives references to the window label and to the request's payload, so the caller has
// to keep app, window and request alive until the returned task has finished.
Task<Result<ordered_json>> Router::handle_invoke(App& app, const std::string& window, const IpcInvokeRequest& request) const {
    if (trace_channels()) spdlog::info("[ipc] call window={} channel={}", window, request.channel);
    const ChannelEntry* entry = find_channel(request.channel);
    if (entry == nullptr) co_return std::unexpected(unknown_channel_error(request));
    // The handlers are stored under real channel names only, so an alias has to be translated
    // before the lookup. The arm then gets the payload unchanged and is not told which name was
    // used.
    auto it = handlers_.find(entry->alias_of.empty() ? entry->name : entry->alias_of);
    if (it == handlers_.end()) co_return std::unexpected(unknown_channel_error(request));
    co_return co_await it->second(app, window, request.payload, request.arrival);
}

}  // namespace ravu2::commands
