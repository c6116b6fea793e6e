// "vpn:getStatus" and "vpn:getTraffic".
#include "commands/router.hpp"
#include "runtime/traffic.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::commands {

// Neither arm reads its payload or the calling window. The status arm goes through a sync call
// rather than returning a stored value directly, so it may suspend before it answers.
void register_vpn_status_commands(Router& router) {
    router.add("vpn:getStatus", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await vpn_process::sync_vpn_runtime_status(app);
    });
    router.add("vpn:getTraffic", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await runtime::get_traffic_snapshot(app);
    });
}

}  // namespace ravu2::commands
