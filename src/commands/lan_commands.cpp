// "app:getLanIpAddresses" and "app:getLanFirewallStatus".
#include "commands/router.hpp"

#include "lan/lan.hpp"

namespace ravu2::commands {

// Answers two LAN queries: the address listing is built in one closure that runs through
// app.blocking, while the firewall status comes straight from a call with the payload.
void register_lan_commands(Router& router) {
    router.add("app:getLanIpAddresses", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        // The listing runs an outside command: keep it off the runtime's threads.
        std::function<json()> work = [] {
            json items = json::array();
            // The two lists come from separate lan calls, and nothing here matches their entries
            // or their order.
            auto addresses = lan::local_ipv4_addresses();
            for (const auto& item : lan::local_lan_address_items()) items.push_back(json{{"name", item.name}, {"ip", item.ip}});
            return json{{"addresses", addresses}, {"items", std::move(items)}};
        };
        auto op = app.blocking(std::move(work));
        co_return co_await std::move(op);
    });
    router.add("app:getLanFirewallStatus", [](App&, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return lan::lan_firewall_status(payload);
    });
}

}  // namespace ravu2::commands
