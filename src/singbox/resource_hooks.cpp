/*
 * Stores two forwarding lambdas in the app's hooks; each passes on the App it is called with,
 * capturing nothing.
 */
#include "singbox/resource_hooks.hpp"

#include "singbox/rule_sets.hpp"
#include "singbox/start_files.hpp"

namespace ravu2::singbox {

void install_resource_hooks(App& app) {
    app.hooks().ensure_warp_account = [](App& a) { return ensure_warp_account_ready(a); };
    app.hooks().trigger_ruleset_update = [](App& a) { trigger_background_ruleset_update(a); };
}

}  // namespace ravu2::singbox
