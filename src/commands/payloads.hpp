#pragma once
// Typed payload records of the invoke channels and their one decoder.
//
// `parse_payload<R>(payload)` accepts a JSON object (fields by key, unknown keys
// ignored) or a JSON array holding one element per field in declared order.
// Every failure is "VALIDATION_ERROR" with the message
// "invalid request payload: <reason>" and no details. Texts are kept exactly as
// they arrived (no trimming); checks beyond type and presence belong to the
// channel that uses the record.

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/json_describe.hpp"

namespace ravu2::commands {

// "vpn:start", "vpn:toggle"
struct VpnProfilePayload {
    std::string profile_id;  // "profileId"
};

// "app:openExternal"
struct AppOpenExternalPayload {
    std::string url;  // "url"
};

// "connections:close"
struct ConnectionsClosePayload {
    std::string id;  // "id"
};

// "discord:syncPresence"
struct DiscordSyncPresencePayload {
    std::string application_id;  // "applicationId"
    std::string activity_json;   // "activityJson"
};

// "auth:setLoginIdentity": a missing key, null or a missing array element is no e-mail.
struct AuthSetLoginIdentityPayload {
    std::optional<std::string> email;  // "email"
};

// "uwp:setLoopback"
struct UwpSetPayload {
    std::vector<std::string> sids;  // "sids"
};

// "app:getProcessIcon"
struct GetProcessIconPayload {
    std::string path;  // "path"
};

// "connections:closeMany"
struct CloseManyConnectionsPayload {
    std::vector<std::string> ids;  // "ids"
};

// Decodes a copy of the request's payload (null when the request carried none).
template <class R>
Result<R> parse_payload(const json& payload);

template <> Result<VpnProfilePayload> parse_payload<VpnProfilePayload>(const json& payload);
template <> Result<AppOpenExternalPayload> parse_payload<AppOpenExternalPayload>(const json& payload);
template <> Result<ConnectionsClosePayload> parse_payload<ConnectionsClosePayload>(const json& payload);
template <> Result<DiscordSyncPresencePayload> parse_payload<DiscordSyncPresencePayload>(const json& payload);
template <> Result<AuthSetLoginIdentityPayload> parse_payload<AuthSetLoginIdentityPayload>(const json& payload);
template <> Result<UwpSetPayload> parse_payload<UwpSetPayload>(const json& payload);
template <> Result<GetProcessIconPayload> parse_payload<GetProcessIconPayload>(const json& payload);
template <> Result<CloseManyConnectionsPayload> parse_payload<CloseManyConnectionsPayload>(const json& payload);

// For arms that read single keys: the value of `key` when the payload is a JSON
// object holding it; nullptr for any other payload or a missing key.
const json* payload_member(const json& payload, std::string_view key);

// A "VALIDATION_ERROR" with an arm's own sentence and no details.
AppError validation_error(std::string message);

// The "VALIDATION_ERROR" of a payload that cannot be read: "invalid request payload: <reason>".
AppError invalid_payload_error(std::string reason);

// Descriptions of the value found (json_describe.hpp).
using ravu2::debug_quoted;
using ravu2::describe_json_value;
using ravu2::invalid_type_text;

}  // namespace ravu2::commands
