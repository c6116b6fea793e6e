#pragma once
// What engine control and monitoring reads besides the engine: the stored
// settings and selection in the form it uses, and the machine's addresses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"

namespace ravu2::runtime {

// The settings fields engine control reads.
struct ControlSettings {
    std::string language;
    std::string proxy_chain_mode = "none";
    bool ad_block_primary_enabled = false;
    bool privacy_protection_enabled = false;
    bool diagnostic_debug_enabled = false;
};

// The saved user selection.
struct ControlSelection {
    std::string mode_key = "mode.smart";
    std::optional<std::string> node_id;
    std::optional<std::int64_t> product_sid;
};

// The stored settings and selection, read for engine control.
Result<ControlSettings> load_control_settings(App& app);
Result<ControlSelection> load_control_selection(App& app);

// Runs a program (never through a shell) and returns its standard output;
// none when it could not be started. `ok` tells whether it exited with 0.
std::optional<std::string> run_capture(const std::vector<std::string>& argv, bool* ok = nullptr);

}  // namespace ravu2::runtime

namespace ravu2::runtime {
// A JSON integer that is not negative (built in code or parsed), as unsigned.
inline std::optional<std::uint64_t> json_non_negative_integer(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}
}  // namespace ravu2::runtime
