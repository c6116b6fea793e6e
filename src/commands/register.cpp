#include "commands/router.hpp"
#include "commands/settings_commands.hpp"
#include "commands/singbox_download_commands.hpp"

namespace ravu2::commands {

void register_all_channels(Router& router) {
    register_settings_channels(router);
    register_singbox_download_channels(router);
}

}  // namespace ravu2::commands
