#include "singbox/resource_hooks.hpp"

#include "singbox/rule_sets.hpp"
#include "warp/warp_account.hpp"

namespace ravu2::singbox {

void install_resource_hooks(App& app) {
    app.hooks().ensure_warp_account = [](App& a) -> Task<Status> {
        auto data = a.dir(AppDir::Data);
        if (!data)
            co_return fail("WARP_ACCOUNT_PATH_UNAVAILABLE",
                           "Failed to locate the application data directory for Cloudflare WARP.",
                           json{{"reason", "unknown path"}});
        auto account = co_await warp::get_or_register_warp_account(a, *data);
        if (!account) co_return std::unexpected(account.error());
        co_return Status{};
    };
    app.hooks().trigger_ruleset_update = [](App& a) { trigger_background_ruleset_update(a); };
}

}  // namespace ravu2::singbox
