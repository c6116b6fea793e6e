/*
 * Answers the download status channel with the status value held in the application state; it
 * starts no download and ignores the payload.
 */
#include "commands/singbox_download_commands.hpp"

#include "singbox/download.hpp"

namespace ravu2::commands {

void register_singbox_download_channels(Router& router) {
    router.add("singboxDownload:getStatus", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return singbox::download_status_value(app.state().singbox_download_status);
    });
}

}  // namespace ravu2::commands
