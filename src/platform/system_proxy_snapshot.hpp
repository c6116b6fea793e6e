#pragma once
// The desktop proxy settings as one record, with its fixed JSON form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravu2::platform {

struct SystemProxySnapshot {
    bool enabled = false;
    std::optional<std::string> server;
    std::optional<std::string> auto_config_url;
    std::optional<std::string> bypass;
    std::string mode;
    std::optional<std::string> http_server;
    std::optional<std::uint16_t> http_port;
    std::optional<std::string> https_server;
    std::optional<std::uint16_t> https_port;
    std::optional<std::string> ftp_server;
    std::optional<std::uint16_t> ftp_port;
    std::optional<std::string> socks_server;
    std::optional<std::uint16_t> socks_port;
    std::vector<std::string> ignore_hosts;
    bool use_same_proxy = false;
    // "enabled" of the HTTP proxy schema; none in a snapshot recorded by a version
    // that did not read it (such a snapshot neither compares nor restores it).
    std::optional<bool> http_enabled;

    bool operator==(const SystemProxySnapshot& other) const;
};

// All fifteen keys in declared order, then "http_enabled" when it was read.
nlohmann::ordered_json snapshot_to_json(const SystemProxySnapshot& s);

// Reads the object form (any key order, other keys ignored) or the positional
// array form. Duplicate keys must be caught by the text parser (see parse_json_strict).
std::expected<SystemProxySnapshot, std::string> snapshot_from_json(const nlohmann::ordered_json& value);

// Parses JSON text, refusing an object that names a key twice ("duplicate field `k`").
std::expected<nlohmann::ordered_json, std::string> parse_json_strict(std::string_view text);

}  // namespace ravu2::platform
