#pragma once
// The invoke router: the fixed channel table and the arms attached to it.
//
// The table lists every channel the pages may invoke. A channel routes once
// its arm is attached with `Router::add`; until then it answers
// "UNKNOWN_IPC_CHANNEL" like a name outside the table. Names are matched byte
// for byte on the whole text (no trimming, no case folding).

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ravu2::commands {

struct IpcInvokeRequest {
    std::string channel;
    json payload;  // null when absent
    // Position of the call in the order the shell delivered the pages' calls
    // (1, 2, ...), taken before the worker threads can reorder them; 0 for a
    // call that did not come from a page.
    std::uint64_t arrival = 0;
};

// A channel body: (app, calling window label, payload) -> value or error.
using ChannelHandler = std::function<Task<Result<json>>(App&, const std::string& window, const json& payload)>;
// An arm that also reads the call's delivery position (IpcInvokeRequest::arrival).
using OrderedChannelHandler =
    std::function<Task<Result<json>>(App&, const std::string& window, const json& payload, std::uint64_t arrival)>;
// An arm whose reply passes on service records: object members stay in the
// order the record keeps them (the service's), where `json` would sort them.
using ServiceRecordHandler =
    std::function<Task<Result<ordered_json>>(App&, const std::string& window, const json& payload)>;

struct ChannelEntry {
    std::string_view name;
    std::string_view alias_of;  // non-empty: runs the arm of that channel
};

// Every channel the router accepts: 68 channels and one alias.
extern const std::array<ChannelEntry, 69> kChannelTable;

// The table entry of a name, or none when the name is not in the table.
const ChannelEntry* find_channel(std::string_view name);

class Router {
public:
    // Attaches the arm of a channel in the table. A name outside the table, or
    // an alias, is refused (returns false and logs): aliases follow their target.
    bool add(std::string_view channel, ChannelHandler handler);
    bool add(std::string_view channel, OrderedChannelHandler handler);
    bool add(std::string_view channel, ServiceRecordHandler handler);
    // True when the name is in the table and its arm (or its alias target's) is attached.
    bool has(std::string_view channel) const;
    // The reply keeps each arm's member order (sorted for the `json` arms).
    Task<Result<ordered_json>> handle_invoke(App& app, const std::string& window, const IpcInvokeRequest& request) const;

private:
    using Arm = std::function<Task<Result<ordered_json>>(App&, const std::string& window, const json& payload,
                                                         std::uint64_t arrival)>;
    bool attach(std::string_view channel, Arm arm);
    std::map<std::string, Arm, std::less<>> handlers_;
};

AppError unknown_channel_error(const IpcInvokeRequest& request);

// The reply of channels that only report success: {"ok": true}.
inline json ok_reply() { return json{{"ok", true}}; }

// Fills the router with every channel arm this build has.
void register_all_channels(Router& router);

}  // namespace ravu2::commands
