#pragma once
// What the TUN set-up does, decided from what it found on the machine. Plain
// data in, plain data out: nothing here looks at the machine or runs anything.

namespace ravu2::platform::linux {

// What the set-up finds before it decides. The two answers that need a command
// (getcap, and the grant through an installed sudo rule) are only asked for a
// copy in place.
struct TunSetupFacts {
    bool running_as_root = false;
    bool setcap_found = false;       // in the system folders
    bool setfacl_found = false;
    bool digest_configured = false;  // the build carries the engine's SHA-256
    // The root-owned copy, reachable only through the folder kept for this
    // account, with the build's digest.
    bool copy_in_place = false;
    bool copy_has_capabilities = false;  // getcap shows both on it
    bool quick_grant_ok = false;         // sudo -n setcap on it succeeded
    bool marker_present = false;         // an earlier set-up finished for this user
    bool user_known = false;             // a plain account name for the rules
    bool sudo_rule_possible = false;     // a user name, visudo, and a rule text sudo can hold
    bool sudo_rule_current = false;      // the installed rule file holds that text
    bool dns_rule_folder_present = false;
    bool dns_rule_current = false;       // the installed DNS rule names resolved's actions and this user
};

// The parts of the root step (see the root script).
struct TunRootParts {
    bool copy = false;       // store the verified copy and rebuild the account's folder
    bool sudo_rule = false;  // the password-free grant rule
    bool dns_rule = false;   // resolved's DNS actions for active sessions
    bool grant = false;      // the capabilities on the stored copy
    bool any() const { return copy || sudo_rule || dns_rule || grant; }
    bool operator==(const TunRootParts&) const = default;
};

enum class TunSetupAction {
    use_engine_as_given,  // running as root: nothing to set up
    refuse_no_setcap,
    refuse_no_digest,
    refuse_no_setfacl,    // the account's folder cannot be given its access list
    already_set_up,       // the copy is in place with its capabilities (or was just granted them)
    run_root_step,        // with `parts`; none at all still asks for root once and confirms the set-up
};

struct TunSetupPlan {
    TunSetupAction action = TunSetupAction::run_root_step;
    TunRootParts parts;
    bool operator==(const TunSetupPlan&) const = default;
};

TunSetupPlan plan_tun_setup(const TunSetupFacts& seen);

}  // namespace ravu2::platform::linux
