/*
 * Sets up the shared application state and supplies small readers that turn environment variables,
 * paths, JSON values and the OS release file into checked values. Unusable input gives an empty
 * optional or a fixed fallback text. The two JSON number readers share parse_decimal for text and
 * differ in how they treat sign, fractions and range.
 */
#include "bridge_state.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "text.hpp"

namespace ravu2 {

BridgeState::BridgeState() : http_client(std::make_shared<const HttpClient>()) {
    traffic_snapshot.set(TrafficSnapshot{0, 0, now_ms_u64()});
}

AppError bridge_state_lock_error(std::string_view state) {
    return app_error("TOVAN_BRIDGE_STATE_LOCK_FAILED", "Failed to access Tovan bridge state",
                     json{{"state", std::string(state)}});
}

std::optional<std::string> active_runtime_config(BridgeState& state) {
    auto v = state.active_config_text.get();
    if (!v) return std::nullopt;
    return *v;
}

std::uint64_t now_ms_u64() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Unset, invalid UTF-8 and blank all count as absent, so a caller that gets a value has non-empty
// trimmed text.
std::optional<std::string> env_non_empty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    auto t = trim(v);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string path_to_string(const std::filesystem::path& p) { return to_valid_utf8(p.native()); }

std::optional<std::string> trimmed_string(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    auto t = trim(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

namespace {
// The whole trimmed text must be a number: "12px" gives none. from_chars rejects a leading plus
// sign, hence its removal, but accepts "inf" and "nan", which the callers filter.
std::optional<double> parse_decimal(std::string_view text) {
    auto t = trim_view(text);
    if (t.empty()) return std::nullopt;
    std::string s(t);
    if (s.front() == '+') s.erase(0, 1);
    double out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return out;
}
}  // namespace

std::optional<double> parse_number(const json* value, bool text_allowed) {
    if (value == nullptr) return std::nullopt;
    std::optional<double> out;
    if (value->is_number()) out = value->get<double>();
    else if (text_allowed && value->is_string()) out = parse_decimal(value->get_ref<const std::string&>());
    if (out && std::isfinite(*out)) return out;
    return std::nullopt;
}

// Negatives and NaN give none, fractions are cut ("12.9" gives 12) and oversized values saturate.
// An infinite float saturates too, while the text "inf" gives none.
std::optional<std::uint64_t> to_non_negative_u64(const json* value) {
    if (value == nullptr) return std::nullopt;
    std::optional<double> n;
    // Must come before the integer test, which is also true for unsigned values; reading a large
    // one as signed would make it negative.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto i = value->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    if (value->is_number_float()) n = value->get<double>();
    else if (value->is_string()) n = parse_decimal(value->get_ref<const std::string&>());
    if (!n || std::isnan(*n) || *n < 0) return std::nullopt;
    if (value->is_string() && !std::isfinite(*n)) return std::nullopt;
    // As a double the literal rounds to 2^64, so a value that gets past this test fits the cast
    // below.
    if (*n >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(*n));
}

// The first PRETTY_NAME line wins, with its surrounding quotes stripped: PRETTY_NAME="Example 12"
// gives Example 12.
std::string get_precise_os_version(const std::filesystem::path& os_release) {
    std::ifstream in(os_release);
    if (!in) return "Linux (Unknown Version)";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        auto first = line.find('=');
        auto second = line.find('=', first + 1);
        std::string piece = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        while (!piece.empty() && piece.front() == '"') piece.erase(0, 1);
        while (!piece.empty() && piece.back() == '"') piece.pop_back();
        return piece;
    }
    return "Linux (Unknown Version)";
}

}  // namespace ravu2
