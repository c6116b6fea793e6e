// "nodeLatency:test" and "checker:proxyChainLatency".
#include "commands/router.hpp"
#include "runtime/latency.hpp"

namespace ravu2::commands {

// Connects two channels to the runtime's latency coroutines, giving the payload to the node test
// and only the app to the chain test, and returns their results unchanged.
void register_latency_commands(Router& router) {
    router.add("nodeLatency:test", [](App& app, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return co_await runtime::test_node_latency(app, payload);
    });
    router.add("checker:proxyChainLatency", [](App& app, const std::string&, const json&) -> Task<Result<json>> {
        co_return co_await runtime::test_proxy_chain_latency(app);
    });
}

}  // namespace ravu2::commands
