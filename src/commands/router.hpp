#pragma once
// The invoke router: one table from channel name to the command body.

#include <functional>
#include <map>
#include <string>

#include "app.hpp"

namespace ravu2::commands {

struct IpcInvokeRequest {
    std::string channel;
    json payload;  // null when absent
};

// A channel body: (app, calling window label, payload) -> value or error.
using ChannelHandler = std::function<Task<Result<json>>(App&, const std::string& window, const json& payload)>;

class Router {
public:
    void add(std::string channel, ChannelHandler handler);
    bool has(const std::string& channel) const { return handlers_.contains(channel); }
    Task<Result<json>> handle_invoke(App& app, const std::string& window, const IpcInvokeRequest& request) const;

private:
    std::map<std::string, ChannelHandler, std::less<>> handlers_;
};

AppError unknown_channel_error(const IpcInvokeRequest& request);

// Fills the router with every channel arm this build has.
void register_all_channels(Router& router);

}  // namespace ravu2::commands
