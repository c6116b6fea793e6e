/*
 * Fills one router with the arms of the whole command set by handing it to each registrar in turn.
 * Most registrars are declared here because they have no header of their own, so a changed
 * signature must be changed here too. The order matters only if two registrars attach the same
 * channel, where the later arm replaces the earlier one.
 */
#include "commands/router.hpp"
#include "commands/settings_commands.hpp"
#include "commands/singbox_download_commands.hpp"

#include "commands/account_channels.hpp"

namespace ravu2::commands {

void register_vpn_runtime_channels(Router& router);
void register_vpn_status_commands(Router& router);
void register_latency_commands(Router& router);
void register_lan_commands(Router& router);
void register_connections_commands(Router& router);
void register_window_commands(Router& router);
void register_presence_commands(Router& router);
void register_checker_commands(Router& router);
void register_update_commands(Router& router);

void register_all_channels(Router& router) {
    register_settings_channels(router);
    register_vpn_runtime_channels(router);
    register_account_channels(router);
    register_singbox_download_channels(router);
    register_vpn_status_commands(router);
    register_latency_commands(router);
    register_lan_commands(router);
    register_connections_commands(router);
    register_window_commands(router);
    register_presence_commands(router);
    register_checker_commands(router);
    register_update_commands(router);
}

}  // namespace ravu2::commands
