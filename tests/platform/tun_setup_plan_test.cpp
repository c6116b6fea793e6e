// What the TUN set-up decides from what it finds on the machine. The set-up
// tests beside this one run it against real files and a real root step; this
// table covers the decisions between them, one fact changed at a time.
#include <gtest/gtest.h>

#include "platform/linux/tun_setup_plan.hpp"

namespace pl = ravu2::platform::linux;

namespace {

using Action = pl::TunSetupAction;

// A machine with the tools, the build's digest and a user name, nothing set up yet.
pl::TunSetupFacts fresh_machine() {
    pl::TunSetupFacts f;
    f.setcap_found = f.setfacl_found = f.digest_configured = true;
    f.user_known = f.sudo_rule_possible = f.dns_rule_folder_present = true;
    return f;
}

// The same machine after a set-up: the copy in place with its capabilities, both rules installed.
pl::TunSetupFacts set_up_machine() {
    pl::TunSetupFacts f = fresh_machine();
    f.copy_in_place = f.copy_has_capabilities = f.marker_present = true;
    f.sudo_rule_current = f.dns_rule_current = true;
    return f;
}

pl::TunRootParts parts(bool copy, bool sudo_rule, bool dns_rule, bool grant) { return {copy, sudo_rule, dns_rule, grant}; }

std::string describe(const pl::TunSetupPlan& p) {
    return std::to_string(static_cast<int>(p.action)) + " copy=" + std::to_string(p.parts.copy) + " sudo_rule=" +
           std::to_string(p.parts.sudo_rule) + " dns_rule=" + std::to_string(p.parts.dns_rule) + " grant=" + std::to_string(p.parts.grant);
}

}  // namespace

TEST(TunSetupPlan, EachFindingLeadsToItsAnswer) {
    struct Case {
        const char* what;
        std::function<void(pl::TunSetupFacts&)> change;
        pl::TunSetupFacts (*start)();
        pl::TunSetupPlan want;
    };
    const auto run = [](pl::TunRootParts p) { return pl::TunSetupPlan{Action::run_root_step, p}; };
    const Case cases[] = {
        // Refusals, and root, come before anything the machine holds.
        {"root uses the engine as given", [](auto& f) { f.running_as_root = true; f.setcap_found = false; }, fresh_machine,
         {Action::use_engine_as_given, {}}},
        {"no setcap, even with the copy set up", [](auto& f) { f.setcap_found = false; }, set_up_machine, {Action::refuse_no_setcap, {}}},
        {"no digest in the build", [](auto& f) { f.digest_configured = false; }, fresh_machine, {Action::refuse_no_digest, {}}},
        {"no setfacl for a copy to make", [](auto& f) { f.setfacl_found = false; }, fresh_machine, {Action::refuse_no_setfacl, {}}},

        // Set up before (the marker): the copy working is enough ...
        {"set up, capabilities in place", [](auto&) {}, set_up_machine, {Action::already_set_up, {}}},
        {"set up, capabilities granted again without a password",
         [](auto& f) { f.copy_has_capabilities = false; f.quick_grant_ok = true; }, set_up_machine, {Action::already_set_up, {}}},
        {"set up, no setfacl needed for a copy in place", [](auto& f) { f.setfacl_found = false; }, set_up_machine,
         {Action::already_set_up, {}}},
        // ... otherwise both rules and the grant again, whatever the rule files hold.
        {"set up, capabilities lost and no password-free grant", [](auto& f) { f.copy_has_capabilities = false; }, set_up_machine,
         run(parts(false, true, true, true))},
        {"set up, copy changed", [](auto& f) { f.copy_in_place = f.copy_has_capabilities = false; }, set_up_machine,
         run(parts(true, true, true, true))},
        {"set up, no rule folder for DNS: it is made", [](auto& f) { f.copy_has_capabilities = false; f.dns_rule_folder_present = false; },
         set_up_machine, run(parts(false, true, true, true))},
        {"set up, no user name: only the grant",
         [](auto& f) { f.copy_has_capabilities = false; f.user_known = f.sudo_rule_possible = false; }, set_up_machine,
         run(parts(false, false, false, true))},

        // Not set up for this user: only what is missing, and root is asked even for nothing.
        {"fresh machine", [](auto&) {}, fresh_machine, run(parts(true, true, true, true))},
        {"everything in place but the marker", [](auto& f) { f.marker_present = false; }, set_up_machine, run(parts(false, false, false, false))},
        {"no marker: a password-free grant does not count",
         [](auto& f) { f.marker_present = false; f.quick_grant_ok = true; f.copy_has_capabilities = false; }, set_up_machine,
         run(parts(false, false, false, true))},
        {"no marker, the sudo rule outdated", [](auto& f) { f.marker_present = false; f.sudo_rule_current = false; }, set_up_machine,
         run(parts(false, true, false, false))},
        {"no marker, the DNS rule outdated", [](auto& f) { f.marker_present = false; f.dns_rule_current = false; }, set_up_machine,
         run(parts(false, false, true, false))},
        {"no marker, no rule folder for DNS: that rule is left out", [](auto& f) { f.dns_rule_folder_present = false; }, fresh_machine,
         run(parts(true, true, false, true))},
        {"no marker, no sudo rule possible (no visudo)", [](auto& f) { f.sudo_rule_possible = false; }, fresh_machine,
         run(parts(true, false, true, true))},
        {"no marker, no user name", [](auto& f) { f.user_known = f.sudo_rule_possible = false; }, fresh_machine,
         run(parts(true, false, false, true))},
        {"capabilities reported for a copy not in place count for nothing",
         [](auto& f) { f.copy_in_place = false; f.copy_has_capabilities = true; }, fresh_machine, run(parts(true, true, true, true))},
    };
    for (const auto& c : cases) {
        pl::TunSetupFacts facts = c.start();
        c.change(facts);
        const auto got = pl::plan_tun_setup(facts);
        EXPECT_EQ(got, c.want) << c.what << ": got " << describe(got) << ", want " << describe(c.want);
    }
}
