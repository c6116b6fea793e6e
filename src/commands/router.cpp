#include "commands/router.hpp"

namespace ravu2::commands {

void Router::add(std::string channel, ChannelHandler handler) { handlers_[std::move(channel)] = std::move(handler); }

AppError unknown_channel_error(const IpcInvokeRequest& request) {
    return app_error("UNKNOWN_IPC_CHANNEL", "The requested IPC channel is not implemented",
                     json{{"channel", request.channel}, {"payload", request.payload}});
}

Task<Result<json>> Router::handle_invoke(App& app, const std::string& window, const IpcInvokeRequest& request) const {
    auto it = handlers_.find(request.channel);
    if (it == handlers_.end()) co_return std::unexpected(unknown_channel_error(request));
    co_return co_await it->second(app, window, request.payload);
}

}  // namespace ravu2::commands
