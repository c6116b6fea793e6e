// "app:getLanIpAddresses" and "app:getLanFirewallStatus".
#include "commands/router.hpp"

// GCC 12 misreads the coroutine frame allocator of Asio awaitables run on the blocking pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "lan/lan.hpp"

namespace ravu2::commands {

void register_lan_commands(Router& router) {
    router.add("app:getLanIpAddresses", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        // The listing runs an outside command: keep it off the runtime's threads.
        co_return co_await app.blocking([] {
            json items = json::array();
            auto addresses = lan::local_ipv4_addresses();
            for (const auto& item : lan::local_lan_address_items()) items.push_back(json{{"name", item.name}, {"ip", item.ip}});
            return json{{"addresses", addresses}, {"items", std::move(items)}};
        });
    });
    router.add("app:getLanFirewallStatus", [](App&, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return lan::lan_firewall_status(payload);
    });
}

}  // namespace ravu2::commands
