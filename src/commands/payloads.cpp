/*
 * Turns request JSON into typed records by means of small field tables. Each parse_payload
 * specialization names its table and descriptions and calls decode_with, which has decode_record
 * check the payload and fill one value per field, then lets a build lambda move those values out
 * by position. Failures travel up as plain reason text and become an AppError only in decode_with,
 * so the message prefix is added in one place. A new record needs a table, a specialization and
 * lambda indexes that match the table's order.
 */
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

// Only OptionalText may be absent or null. An empty string or an empty list counts as a value and
// is accepted.
enum class FieldType { Text, OptionalText, TextList };

struct FieldSpec {
    std::string_view key;
    FieldType type;
};

// std::monostate: the optional field without a value.
using FieldValue = std::variant<std::monostate, std::string, std::vector<std::string>>;

// Holds views only: the texts are literals and the field tables are constants at namespace scope,
// so they outlive the static specs that point to them.
struct RecordSpec {
    std::string_view description;        // "struct X"
    std::string_view short_description;  // "struct X with N element(s)"
    std::span<const FieldSpec> fields;
};

using DecodeResult = std::expected<FieldValue, std::string>;

// The alternative stored in the result follows from the type: Text gives a string, TextList a
// vector, and OptionalText a string or monostate. The take_ helpers rely on this pairing.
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
                // One bad element rejects the whole list, and the reason describes that element
                // without its index.
                if (!element.is_string()) return std::unexpected(invalid_type_text(element, "a string"));
                items.push_back(element.get<std::string>());
            }
            return FieldValue(std::move(items));
        }
    }
    return std::unexpected(std::string("unsupported field"));
}

// Values are stored by table position, whichever JSON form arrived. Decoding stops at the first
// problem, so at most one reason is reported.
std::expected<std::vector<FieldValue>, std::string> decode_record(const json& payload, const RecordSpec& spec) {
    const auto& fields = spec.fields;
    // Each value starts as monostate, the variant's first alternative, so an optional field that
    // is never filled reads as having no value.
    std::vector<FieldValue> values(fields.size());
    std::vector<bool> seen(fields.size(), false);

    if (payload.is_object()) {
        // nlohmann keeps object members in ascending byte order of the key.
        for (const auto& [key, value] : payload.items()) {
            // Members are visited in key order, not table order: with {"applicationId": 1,
            // "activityJson": 2} the reason is about the 2, because "activityJson" sorts first. A
            // key that matches no table entry simply runs through this loop.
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
        // Presence is checked after all members are decoded, so a wrong type is reported ahead of
        // a missing field. Among missing fields the first in table order is named.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].type != FieldType::OptionalText)
                return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
        }
        return values;
    }

    if (payload.is_array()) {
        const std::size_t n = payload.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // For the two-field Discord record, ["a"] fails at i = 1 with "invalid length 1,
            // expected struct DiscordSyncPresencePayload with 2 elements".
            if (i >= n) {
                if (fields[i].type == FieldType::OptionalText) continue;
                return std::unexpected("invalid length " + std::to_string(n) + ", expected " +
                                       std::string(spec.short_description));
            }
            auto decoded = decode_field(payload[i], fields[i].type);
            if (!decoded) return std::unexpected(decoded.error());
            values[i] = std::move(*decoded);
        }
        // Surplus elements are noticed only after the declared ones decode: for a one-text record,
        // ["a", "b"] gives the length reason, but [1, "b"] gives the type reason for the 1.
        if (n > fields.size())
            return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return values;
    }

    // A null payload also ends here, even for a record whose only field is optional; such a record
    // needs at least {} or [].
    return std::unexpected(invalid_type_text(payload, spec.description));
}

// build runs only after a successful decode, so it can index one value per table entry and expect
// the alternative that matches each field's type.
template <class R, class Build>
Result<R> decode_with(const json& payload, const RecordSpec& spec, Build build) {
    const json copy = payload;  // the request keeps its own value
    auto values = decode_record(copy, spec);
    if (!values) return std::unexpected(invalid_payload_error(values.error()));
    return build(*values);
}

// std::get throws if the variant holds another alternative, so this fits Text fields only. The
// value is moved out, so each one should be taken once.
std::string take_text(FieldValue& v) { return std::get<std::string>(std::move(v)); }
std::vector<std::string> take_list(FieldValue& v) { return std::get<std::vector<std::string>>(std::move(v)); }
std::optional<std::string> take_optional(FieldValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
    return std::nullopt;
}

// The order of entries is part of the contract: it sets both the element order of the array form
// and the v[...] indexes in the build lambdas. Swapping the two Discord entries would exchange the
// id and the activity text.
constexpr FieldSpec kVpnProfileFields[] = {{"profileId", FieldType::Text}};
constexpr FieldSpec kOpenExternalFields[] = {{"url", FieldType::Text}};
constexpr FieldSpec kCloseFields[] = {{"id", FieldType::Text}};
constexpr FieldSpec kDiscordFields[] = {{"applicationId", FieldType::Text}, {"activityJson", FieldType::Text}};
constexpr FieldSpec kLoginIdentityFields[] = {{"email", FieldType::OptionalText}};
constexpr FieldSpec kUwpFields[] = {{"sids", FieldType::TextList}};
constexpr FieldSpec kProcessIconFields[] = {{"path", FieldType::Text}};
constexpr FieldSpec kCloseManyFields[] = {{"ids", FieldType::TextList}};

}  // namespace

// The pointer refers into payload and is good only while that value lives unchanged. A key holding
// null gives a pointer to a JSON null, not nullptr.
const json* payload_member(const json& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

AppError validation_error(std::string message) { return app_error("VALIDATION_ERROR", std::move(message)); }

AppError invalid_payload_error(std::string reason) {
    return app_error("VALIDATION_ERROR", "invalid request payload: " + reason);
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
    // Both descriptions are the same because the length reason that uses the second cannot arise
    // with a single optional field.
    static constexpr RecordSpec spec{"struct AuthSetLoginIdentityPayload", "struct AuthSetLoginIdentityPayload",
                                     kLoginIdentityFields};
    return decode_with<AuthSetLoginIdentityPayload>(
        payload, spec, [](auto& v) { return AuthSetLoginIdentityPayload{take_optional(v[0])}; });
}

template <>
Result<UwpSetPayload> parse_payload<UwpSetPayload>(const json& payload) {
    static constexpr RecordSpec spec{"struct UwpSetPayload", "struct UwpSetPayload with 1 element", kUwpFields};
    // The list is itself one field, so the array form is nested: [["a", "b"]] decodes to two sids,
    // while ["a", "b"] fails because its first element is not a list.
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
