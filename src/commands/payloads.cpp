#include "commands/payloads.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <variant>

#include "core/text.hpp"

namespace ravu2::commands {
namespace {

enum class FieldType { Text, OptionalText, TextList };

struct FieldSpec {
    std::string_view key;
    FieldType type;
};

// std::monostate: the optional field without a value.
using FieldValue = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct RecordSpec {
    std::string_view description;        // "struct X"
    std::string_view short_description;  // "struct X with N element(s)"
    std::span<const FieldSpec> fields;
};

// Reads a code point from UTF-8; advances `i`. Invalid bytes read as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        int c = cont(static_cast<std::size_t>(k));
        if (c < 0) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Characters a debug string literal writes as \u{...}: controls, format and
// separator characters, combining marks, private use and non-characters.
bool escaped_as_unicode(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E) return true;
    if (cp >= 0x300 && cp <= 0x36F) return true;
    if (cp >= 0x200B && cp <= 0x200F) return true;
    if (cp >= 0x2028 && cp <= 0x202E) return true;
    if (cp >= 0x2060 && cp <= 0x206F) return true;
    if (cp >= 0xD800 && cp <= 0xF8FF) return true;  // surrogates and private use
    if (cp >= 0xFE00 && cp <= 0xFE0F) return true;
    if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB)) return true;
    if ((cp & 0xFFFE) == 0xFFFE) return true;
    if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
    if (cp >= 0xF0000) return true;
    return false;
}

// Shortest digits that read back to the same value, written without an
// exponent; whole values keep a ".0".
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(v);
    std::string sci(buf, end);
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    // digits d0 d1 ... with the decimal point after d0, shifted by exponent.
    const int point = 1 + exponent;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

using DecodeResult = std::expected<FieldValue, std::string>;

DecodeResult decode_field(const json& value, FieldType type) {
    switch (type) {
        case FieldType::Text:
            if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
            return FieldValue(value.get<std::string>());
        case FieldType::OptionalText:
            if (value.is_null()) return FieldValue(std::monostate{});
            if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
            return FieldValue(value.get<std::string>());
        case FieldType::TextList: {
            if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
            std::vector<std::string> items;
            items.reserve(value.size());
            for (const auto& element : value) {
                if (!element.is_string()) return std::unexpected(invalid_type_text(element, "a string"));
                items.push_back(element.get<std::string>());
            }
            return FieldValue(std::move(items));
        }
    }
    return std::unexpected(std::string("unsupported field"));
}

std::expected<std::vector<FieldValue>, std::string> decode_record(const json& payload, const RecordSpec& spec) {
    const auto& fields = spec.fields;
    std::vector<FieldValue> values(fields.size());
    std::vector<bool> seen(fields.size(), false);

    if (payload.is_object()) {
        // nlohmann keeps object members in ascending byte order of the key.
        for (const auto& [key, value] : payload.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != key) continue;
                if (seen[i]) return std::unexpected("duplicate field `" + std::string(key) + "`");
                auto decoded = decode_field(value, fields[i].type);
                if (!decoded) return std::unexpected(decoded.error());
                values[i] = std::move(*decoded);
                seen[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].type != FieldType::OptionalText)
                return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
        }
        return values;
    }

    if (payload.is_array()) {
        const std::size_t n = payload.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= n) {
                if (fields[i].type == FieldType::OptionalText) continue;
                return std::unexpected("invalid length " + std::to_string(n) + ", expected " +
                                       std::string(spec.short_description));
            }
            auto decoded = decode_field(payload[i], fields[i].type);
            if (!decoded) return std::unexpected(decoded.error());
            values[i] = std::move(*decoded);
        }
        if (n > fields.size())
            return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return values;
    }

    return std::unexpected(invalid_type_text(payload, spec.description));
}

template <class R, class Build>
Result<R> decode_with(const json& payload, const RecordSpec& spec, Build build) {
    const json copy = payload;  // the request keeps its own value
    auto values = decode_record(copy, spec);
    if (!values) return std::unexpected(invalid_payload_error(values.error()));
    return build(*values);
}

std::string take_text(FieldValue& v) { return std::get<std::string>(std::move(v)); }
std::vector<std::string> take_list(FieldValue& v) { return std::get<std::vector<std::string>>(std::move(v)); }
std::optional<std::string> take_optional(FieldValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
    return std::nullopt;
}

constexpr FieldSpec kVpnProfileFields[] = {{"profileId", FieldType::Text}};
constexpr FieldSpec kOpenExternalFields[] = {{"url", FieldType::Text}};
constexpr FieldSpec kCloseFields[] = {{"id", FieldType::Text}};
constexpr FieldSpec kDiscordFields[] = {{"applicationId", FieldType::Text}, {"activityJson", FieldType::Text}};
constexpr FieldSpec kLoginIdentityFields[] = {{"email", FieldType::OptionalText}};
constexpr FieldSpec kUwpFields[] = {{"sids", FieldType::TextList}};
constexpr FieldSpec kProcessIconFields[] = {{"path", FieldType::Text}};
constexpr FieldSpec kCloseManyFields[] = {{"ids", FieldType::TextList}};

}  // namespace

const json* payload_member(const json& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

AppError validation_error(std::string message) { return app_error("VALIDATION_ERROR", std::move(message)); }

AppError invalid_payload_error(std::string reason) {
    return app_error("VALIDATION_ERROR", "invalid request payload: " + reason);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (escaped_as_unicode(cp)) {
            char hex[16];
            auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
            (void)ec;
            out += "\\u{";
            out.append(hex, end);
            out += "}";
        } else {
            append_utf8(out, cp);
        }
    }
    out += "\"";
    return out;
}

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
        case json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "unit value";
    }
    return "unit value";
}

std::string invalid_type_text(const json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

template <>
Result<VpnProfilePayload> parse_payload<VpnProfilePayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct VpnProfilePayload", "struct VpnProfilePayload with 1 element",
                                     kVpnProfileFields};
    return decode_with<VpnProfilePayload>(payload, spec,
                                          [](auto& v) { return VpnProfilePayload{take_text(v[0])}; });
}

template <>
Result<AppOpenExternalPayload> parse_payload<AppOpenExternalPayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct AppOpenExternalPayload", "struct AppOpenExternalPayload with 1 element",
                                     kOpenExternalFields};
    return decode_with<AppOpenExternalPayload>(payload, spec,
                                               [](auto& v) { return AppOpenExternalPayload{take_text(v[0])}; });
}

template <>
Result<ConnectionsClosePayload> parse_payload<ConnectionsClosePayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct ConnectionsClosePayload",
                                     "struct ConnectionsClosePayload with 1 element", kCloseFields};
    return decode_with<ConnectionsClosePayload>(payload, spec,
                                                [](auto& v) { return ConnectionsClosePayload{take_text(v[0])}; });
}

template <>
Result<DiscordSyncPresencePayload> parse_payload<DiscordSyncPresencePayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct DiscordSyncPresencePayload",
                                     "struct DiscordSyncPresencePayload with 2 elements", kDiscordFields};
    return decode_with<DiscordSyncPresencePayload>(payload, spec, [](auto& v) {
        return DiscordSyncPresencePayload{take_text(v[0]), take_text(v[1])};
    });
}

template <>
Result<AuthSetLoginIdentityPayload> parse_payload<AuthSetLoginIdentityPayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct AuthSetLoginIdentityPayload", "struct AuthSetLoginIdentityPayload",
                                     kLoginIdentityFields};
    return decode_with<AuthSetLoginIdentityPayload>(
        payload, spec, [](auto& v) { return AuthSetLoginIdentityPayload{take_optional(v[0])}; });
}

template <>
Result<UwpSetPayload> parse_payload<UwpSetPayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct UwpSetPayload", "struct UwpSetPayload with 1 element", kUwpFields};
    return decode_with<UwpSetPayload>(payload, spec, [](auto& v) { return UwpSetPayload{take_list(v[0])}; });
}

template <>
Result<GetProcessIconPayload> parse_payload<GetProcessIconPayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct GetProcessIconPayload", "struct GetProcessIconPayload with 1 element",
                                     kProcessIconFields};
    return decode_with<GetProcessIconPayload>(payload, spec,
                                              [](auto& v) { return GetProcessIconPayload{take_text(v[0])}; });
}

template <>
Result<CloseManyConnectionsPayload> parse_payload<CloseManyConnectionsPayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct CloseManyConnectionsPayload",
                                     "struct CloseManyConnectionsPayload with 1 element", kCloseManyFields};
    return decode_with<CloseManyConnectionsPayload>(
        payload, spec, [](auto& v) { return CloseManyConnectionsPayload{take_list(v[0])}; });
}

}  // namespace ravu2::commands
