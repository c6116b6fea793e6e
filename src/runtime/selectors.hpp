#pragma once
// Switching the engine's selector groups to the saved selection without a restart.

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

// Always: every switch closes the open connections, so they reconnect on the
// new choice. OnlyWhenChanged: nothing is switched or closed when the engine
// reports every selector on its target already (the synchronisation after a
// start); a report that does not come is the call's error, nothing switched.
enum class SwitchScope { Always, OnlyWhenChanged };

// Switches the four selectors and closes open connections. True when switched
// or already in place, false when skipped (not connected, nobody signed in),
// or the first error. Await it at once; the reason is copied when the switch starts.
Task<Result<bool>> apply_selectors_from_state(App& app, const HttpClient& client, const std::string& reason,
                                              SwitchScope scope = SwitchScope::Always);

// Node id -> node object over all packages; the first node with an id wins.
std::map<std::string, json> build_node_map(const json& login_cache);
// Texts of an array, trimmed, blanks and duplicates dropped, sorted.
std::vector<std::string> normalize_node_ids(const json* value);

}  // namespace ravu2::runtime
