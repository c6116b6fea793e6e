#pragma once
// Switching the engine's selector groups to the saved selection without a restart.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "http/http_client.hpp"
#include "runtime/control_inputs.hpp"

namespace ravu2::runtime {

using SelectorTarget = std::pair<std::string, std::string>;  // (selector tag, outbound tag)

// The node the configuration selects for the login cache and selection; none
// when the chosen package has no usable node.
std::optional<std::string> resolve_node_tag_for_runtime(const json& login_cache, const ControlSelection& selection);

// True when the rendered configuration carries the "proxy-chain-out" exit.
bool config_has_proxy_chain_exit(const std::string& config_text);

// Exactly four pairs: selectorMain, selectorOther, selectorAD, selectorPrivacy.
std::vector<SelectorTarget> resolve_runtime_selector_targets(const json& login_cache, const ControlSettings& settings,
                                                             const ControlSelection& selection, bool chain_exit_rendered);

// Switches the four selectors to the saved choice and closes the open
// connections, so they reconnect on the new choice (a selection the user
// saved). True when switched, false when skipped (not connected, nobody
// signed in), or the first error. Await it at once; the reason is copied when
// the switch starts.
Task<Result<bool>> switch_selectors_to_saved_choice(App& app, const HttpClient& client, const std::string& reason);

// How long an engine that cannot say where its selectors stand, or refuses a
// switch, is waited for: `tries` in all, `pause` apart.
struct SelectorPatience {
    std::uint32_t tries = 1;
    std::chrono::milliseconds pause{0};
};

// Moves the selectors to the saved choice only where the engine stands
// elsewhere, and closes the open connections only then: a switch closes every
// connection, and right after a start (or after a setting that moves no
// selector) the engine normally stands on the targets already. An engine that
// cannot say where they stand is asked again while `patience` has tries left;
// after the last one it is switched, since the saved choice is where it has
// to stand. True when in place or moved, false when skipped, or the last
// try's error.
Task<Result<bool>> move_selectors_standing_elsewhere(App& app, const HttpClient& client, const std::string& reason,
                                                     SelectorPatience patience = {});

// Node id -> node object over all packages; the first node with an id wins.
std::map<std::string, json> build_node_map(const json& login_cache);
// Texts of an array, trimmed, blanks and duplicates dropped, sorted.
std::vector<std::string> normalize_node_ids(const json* value);

}  // namespace ravu2::runtime
