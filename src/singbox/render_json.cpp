/*
 * Reads values out of JSON so that an unexpected kind comes back as absent or as an empty list,
 * and turns the finished document into text. The single-string readers share string_view_value, so
 * trimming and the blank rule are the same for both. Numbers take two steps: finite_number accepts
 * a JSON number or numeric text, and saturating_i64 then brings the result into integer range.
 * Nothing is kept between calls; encode_config is the one function here that reports an error to
 * its caller.
 */
#include "singbox/render_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <asio/ip/address.hpp>

#include "core/text.hpp"

namespace ravu2::singbox {

// The view points into the string held by object, so it is valid only while that string is alive
// and unchanged. A blank string reads the same as a missing key: " a " gives "a", "  " gives
// nothing.
std::optional<std::string_view> string_view_value(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto v = trim_view(it->get_ref<const std::string&>());
    if (v.empty()) return std::nullopt;
    return v;
}

std::optional<std::string> get_string_value(const json& object, std::string_view key) {
    if (auto v = string_view_value(object, key)) return std::string(*v);
    return std::nullopt;
}

std::vector<std::string> get_string_list_value(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& e : value) {
        if (!e.is_string()) continue;
        auto v = trim(e.get_ref<const std::string&>());
        if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
}

std::vector<json> mutable_map_list(const json& value) {
    std::vector<json> out;
    if (!value.is_array()) return out;
    for (const auto& e : value)
        if (e.is_object()) out.push_back(e);
    return out;
}

std::vector<json> mutable_map_list_at(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end()) return {};
    return mutable_map_list(*it);
}

// A linear scan keeps the first occurrence and the order of insertion, so pushing a, b, a leaves
// a, b.
void unique_push(std::vector<std::string>& list, const std::string& text) {
    for (const auto& e : list)
        if (e == text) return;
    list.push_back(text);
}

// The index operator overwrites an existing key and turns a null value into an object. On an
// array, string or number it throws, so object must be one of the first two kinds.
void insert_string(json& object, std::string_view key, std::string text) { object[std::string(key)] = std::move(text); }

void insert_i64(json& object, std::string_view key, std::int64_t value) { object[std::string(key)] = value; }

std::optional<double> finite_number(const json* value) {
    if (!value) return std::nullopt;
    double d = 0;
    if (value->is_number()) {
        d = value->get<double>();
    } else if (value->is_string()) {
        auto t = trim(value->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        // A decimal floating-point number: optional sign, digits, fraction, exponent.
        std::string_view s = t;
        // std::from_chars takes a leading minus but not a plus, so the plus is removed first.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
        // The whole text has to be consumed: "1e3" gives 1000, while "12abc" stops at the a and
        // reads as absent.
        if (ec != std::errc() || ptr != s.data() + s.size()) {
            if (ec == std::errc::result_out_of_range && ptr == s.data() + s.size()) return std::nullopt;
            return std::nullopt;
        }
        // from_chars accepts "inf"/"nan"; those are not decimal numbers.
        for (char c : s)
            if (std::isalpha(static_cast<unsigned char>(c)) && c != 'e' && c != 'E') return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::int64_t saturating_i64(double value) {
    double t = std::trunc(value);
    // As a double this bound is rounded up to 2^63, one past the largest integer, so >= also
    // catches the values whose cast would be undefined. NaN passes both comparisons, so the caller
    // must exclude it first, as finite_number does.
    if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\")";
    return out;
}

bool is_ipv4_literal(std::string_view text) {
    asio::error_code ec;
    asio::ip::make_address_v4(std::string(text), ec);
    return !ec;
}

bool is_ipv6_literal(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return false;  // zone suffixes are not plain literals
    asio::error_code ec;
    asio::ip::make_address_v6(std::string(text), ec);
    return !ec;
}

bool is_ip_literal(std::string_view text) { return is_ipv4_literal(text) || is_ipv6_literal(text); }

Result<std::string> encode_config(const json& config) {
    // The strict handler makes dump throw on a string that is not valid UTF-8, and the catch turns
    // that into an error result instead of letting it reach the caller.
    try {
        // nlohmann's object is a std::map keyed by std::string, whose comparison is byte order.
        auto text = config.dump(2, ' ', false, json::error_handler_t::strict);
        text.push_back('\n');
        return text;
    } catch (const std::exception& e) {
        return fail("SINGBOX_TEMPLATE_INVALID", "Failed to encode rendered sing-box config", json{{"reason", e.what()}});
    }
}

}  // namespace ravu2::singbox
