#pragma once
// Background refresh of the region template's remote rule sets into
// <app data>/sing-box/rules, a little after each connection.

#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ravu2::singbox {

// The local file name of a remote rule set: the text after the URL's last "/",
// accepted only when it is a plain name (letters, digits, '.', '_', '-', not
// starting with '.'); none otherwise.
std::optional<std::string> rule_set_file_name(std::string_view url);

// The refresh itself (no initial delay): downloads every stale remote rule set
// of `template_doc`. One refresh runs at a time; a second waits for the first.
Task<void> refresh_remote_rule_sets(App& app, json template_doc);

// The task body: waits the start delay, loads the settings, skips when custom
// rules are on, reads the region template and refreshes.
Task<void> run_background_ruleset_update(App& app);

// Spawns run_background_ruleset_update detached and returns at once.
void trigger_background_ruleset_update(App& app);

}  // namespace ravu2::singbox
