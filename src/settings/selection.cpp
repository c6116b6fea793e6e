/*
 * Normalizes the user's mode, node and package choice from loosely typed JSON and writes it back
 * as JSON. Stored data is read against the defaults, while a patch is merged member by member
 * against the current selection. In a merge a missing member keeps the current value and null
 * clears the node or package, so callers pass a null pointer for "missing" and a JSON null for
 * "clear".
 */
#include "settings/selection.hpp"

#include <charconv>

#include "core/json_values.hpp"
#include "core/text.hpp"

namespace ravu2 {

namespace {

std::optional<std::int64_t> json_integer(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // A larger value would turn negative in the cast below.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_decimal_integer_text(std::string_view text) {
    auto t = trim_view(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    if (t.front() == '+' || t.front() == '-') {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    // Only one sign has been removed, so "+-5" fails here, as do "1.5" and "1 2".
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a minus but no plus, so only the minus is put back. Parsing with the sign
    // attached also lets the lowest 64-bit value through, whose digits alone would overflow.
    std::string digits = negative ? "-" + std::string(t) : std::string(t);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string normalize_connection_mode(const json* value, const std::string& fallback) {
    if (value == nullptr || !value->is_string()) return fallback;
    const auto& s = value->get_ref<const std::string&>();
    if (s == "mode.direct" || s == "mode.split" || s == "mode.smart" || s == "mode.global") return s;
    return fallback;
}

// Blank text clears the node just as null does, which keeps a stored id from ever being empty. A
// value of another type, such as a number, keeps the current id.
std::optional<std::string> normalize_node_id(const json* value, const std::optional<std::string>& current) {
    if (value == nullptr) return current;
    if (value->is_null()) return std::nullopt;
    if (value->is_string()) {
        auto t = trim(value->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return t;
    }
    return current;
}

// Unlike the node id, blank text does not clear the package: it fails to parse and the current id
// stays. So " 42 " gives 42, null gives none, and "abc", 1.5 or an integer beyond the signed range
// keep the current id.
std::optional<std::int64_t> normalize_product_sid(const json* value, const std::optional<std::int64_t>& current) {
    if (value == nullptr) return current;
    if (value->is_null()) return std::nullopt;
    if (value->is_number_integer()) {
        if (auto v = json_integer(*value)) return v;
        return current;
    }
    if (value->is_string()) {
        if (auto v = parse_decimal_integer_text(value->get_ref<const std::string&>())) return v;
        return current;
    }
    return current;
}

std::optional<std::int64_t> normalize_product_sid_from_value(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_integer()) return json_integer(*value);
    if (value->is_string()) return parse_decimal_integer_text(value->get_ref<const std::string&>());
    return std::nullopt;
}

UserSelection normalize_selection_snapshot(const json* stored) {
    UserSelection s;
    if (stored == nullptr || !stored->is_object()) return s;
    const json* mode = json_member(*stored, "modeKey");
    if (mode && mode->is_string()) {
        const auto& m = mode->get_ref<const std::string&>();
        // "mode.smart" needs no test because it is the default already in place; an unknown mode
        // ends up there too.
        if (m == "mode.direct" || m == "mode.split" || m == "mode.global") s.mode_key = m;
    }
    s.node_id = normalize_node_id(json_member(*stored, "nodeId"), std::nullopt);
    s.product_sid = normalize_product_sid(json_member(*stored, "productSid"), std::nullopt);
    return s;
}

UserSelection merge_selection(const UserSelection& current, const json& patch) {
    // A patch that is not an object changes nothing.
    if (!patch.is_object()) return current;
    UserSelection s;
    s.mode_key = normalize_connection_mode(json_member(patch, "modeKey"), current.mode_key);
    s.node_id = normalize_node_id(json_member(patch, "nodeId"), current.node_id);
    s.product_sid = normalize_product_sid(json_member(patch, "productSid"), current.product_sid);
    return s;
}

namespace {
// One body serves both JSON types: ordered_json keeps the insertion order below, while json sorts
// its keys.
template <class J>
J selection_json(const UserSelection& s) {
    J j = J::object();
    j["modeKey"] = s.mode_key;
    j["nodeId"] = s.node_id ? J(*s.node_id) : J(nullptr);
    j["productSid"] = s.product_sid ? J(*s.product_sid) : J(nullptr);
    return j;
}
}  // namespace

ordered_json to_ordered_json(const UserSelection& s) { return selection_json<ordered_json>(s); }

json to_json(const UserSelection& s) { return selection_json<json>(s); }

}  // namespace ravu2
