#include "platform/linux/tun_setup_plan.hpp"

namespace ravu2::platform::linux {

TunSetupPlan plan_tun_setup(const TunSetupFacts& seen) {
    using enum TunSetupAction;
    if (seen.running_as_root) return {use_engine_as_given, {}};
    if (!seen.setcap_found) return {refuse_no_setcap, {}};
    if (!seen.digest_configured) return {refuse_no_digest, {}};

    const bool has_capabilities = seen.copy_in_place && seen.copy_has_capabilities;
    TunRootParts parts;
    parts.copy = !seen.copy_in_place;
    parts.grant = !has_capabilities;
    if (seen.marker_present) {
        // Set up before: the rules are trusted as long as the copy works; when
        // it does not, everything is installed again whatever the files hold.
        if (seen.copy_in_place && (seen.quick_grant_ok || has_capabilities)) return {already_set_up, {}};
        parts.sudo_rule = seen.sudo_rule_possible;
        parts.dns_rule = seen.user_known;
        parts.grant = true;
    } else {
        parts.sudo_rule = seen.sudo_rule_possible && !seen.sudo_rule_current;
        parts.dns_rule = seen.user_known && seen.dns_rule_folder_present && !seen.dns_rule_current;
    }
    if (parts.copy && !seen.setfacl_found) return {refuse_no_setfacl, {}};
    return {run_root_step, parts};
}

}  // namespace ravu2::platform::linux
