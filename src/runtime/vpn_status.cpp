/*
 * Builds the status answer from the state held in BridgeState and looks up the localized text for
 * disconnecting. It only reads the state and changes none of it.
 */
#include "runtime/vpn_status.hpp"
#include "core/shared_i18n.hpp"

#include "runtime/control_inputs.hpp"

namespace ravu2::runtime {

namespace {

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json active_mixed_port_value(BridgeState& state) {
    const auto running = state.vpn.runtime();
    if (!running || !*running) return nullptr;
    return (*running)->mixed_port;
}

json current_vpn_status_value(BridgeState& state) {
    // With no status recorded yet, a default-constructed snapshot is reported, so the answer keeps
    // its shape.
    VpnStatusSnapshot rec = state.vpn.status().value_or(VpnStatusSnapshot{});
    json value{{"state", std::string(vpn_status_text(rec.status))},
               {"detail", optional_json(rec.detail)},
               {"connectedAtMs", optional_json(rec.connected_at_ms)},
               {"activeMixedPort", active_mixed_port_value(state)}};
    add_status_cause(value, rec);
    return value;
}

std::string disconnecting_status_text(App& app) {
    auto settings = load_control_settings(app);
    // "en-US" steps in only when the settings cannot be loaded; a loaded language is passed on as
    // it is.
    std::optional<std::string> language = settings ? settings->language : std::string("en-US");
    return shared_i18n::shared_message(language.value_or(""), "vpn.status.disconnecting");
}

}  // namespace ravu2::runtime
