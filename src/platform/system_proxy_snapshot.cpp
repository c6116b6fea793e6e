/*
 * Converts the desktop proxy record to and from JSON and defines when two records count as equal.
 * Reading accepts an object or a positional array, and both end in read_field, which picks a typed
 * reader by field number. The readers return an error text instead of throwing, and the first
 * error ends the whole read. Text should pass through parse_json_strict first, since a parsed
 * value no longer shows a repeated key.
 */
#include "platform/system_proxy_snapshot.hpp"

#include "core/json_strict.hpp"

namespace ravu2::platform {
namespace {

using ojson = nlohmann::ordered_json;

// The position in this table is the field number used by read_field and by the array form. Moving
// an entry without changing the switch would load values into the wrong member.
constexpr const char* kFields[] = {"enabled",      "server",      "auto_config_url", "bypass",       "mode",
                                   "http_server",  "http_port",   "https_server",    "https_port",   "ftp_server",
                                   "ftp_port",     "socks_server", "socks_port",     "ignore_hosts", "use_same_proxy",
                                   "http_enabled"};
// Has to equal the length of kFields: it bounds the key lookup and the longest array accepted.
constexpr int kFieldCount = 16;

// Names a value for error texts, quoting scalars but not the contents of arrays or objects. A
// string comes out in its JSON quotes, so 5 reads as integer `5` and "5" as string "5".
std::string json_kind(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::null: return "null";
        case ojson::value_t::boolean: return "boolean `" + v.dump() + "`";
        case ojson::value_t::string: return "string " + v.dump();
        case ojson::value_t::number_integer:
        case ojson::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case ojson::value_t::number_float: return "floating point `" + v.dump() + "`";
        case ojson::value_t::array: return "sequence";
        case ojson::value_t::object: return "map";
        default: return "value";
    }
}

std::string type_error(const ojson& v, const std::string& expected) {
    return "invalid type: " + json_kind(v) + ", expected " + expected;
}

using Err = std::unexpected<std::string>;

std::expected<bool, std::string> read_bool(const ojson& v) {
    if (!v.is_boolean()) return Err(type_error(v, "a boolean"));
    return v.get<bool>();
}
std::expected<std::string, std::string> read_string(const ojson& v) {
    if (!v.is_string()) return Err(type_error(v, "a string"));
    return v.get<std::string>();
}
// Null means not set, which is kept apart from an empty string.
std::expected<std::optional<std::string>, std::string> read_opt_string(const ojson& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = read_string(v);
    if (!s) return Err(s.error());
    return std::optional<std::string>(*s);
}
// Accepts null or 0 to 65535. Both 70000 and -1 are reported as an invalid value, while 80.5 or
// "80" is reported as an invalid type.
std::expected<std::optional<std::uint16_t>, std::string> read_opt_port(const ojson& v) {
    if (v.is_null()) return std::optional<std::uint16_t>{};
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) return std::optional<std::uint16_t>(v.get<std::uint16_t>());
    if (v.is_number_integer() || v.is_number_unsigned()) return Err("invalid value: integer `" + v.dump() + "`, expected u16");
    return Err(type_error(v, "u16"));
}
// One item that is not a string, null included, fails the whole list.
std::expected<std::vector<std::string>, std::string> read_list(const ojson& v) {
    if (!v.is_array()) return Err(type_error(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v) {
        auto s = read_string(item);
        if (!s) return Err(s.error());
        out.push_back(*s);
    }
    return out;
}

// Reads field `index` of the record from `v` into `s`.
std::expected<void, std::string> read_field(SystemProxySnapshot& s, int index, const ojson& v) {
    // Stores a reader's value, or passes its error on and leaves the member unchanged.
    auto assign = [](auto& target, auto result) -> std::expected<void, std::string> {
        if (!result) return Err(result.error());
        target = *result;
        return {};
    };
    switch (index) {
        case 0: return assign(s.enabled, read_bool(v));
        case 1: return assign(s.server, read_opt_string(v));
        case 2: return assign(s.auto_config_url, read_opt_string(v));
        case 3: return assign(s.bypass, read_opt_string(v));
        case 4: return assign(s.mode, read_string(v));
        case 5: return assign(s.http_server, read_opt_string(v));
        case 6: return assign(s.http_port, read_opt_port(v));
        case 7: return assign(s.https_server, read_opt_string(v));
        case 8: return assign(s.https_port, read_opt_port(v));
        case 9: return assign(s.ftp_server, read_opt_string(v));
        case 10: return assign(s.ftp_port, read_opt_port(v));
        case 11: return assign(s.socks_server, read_opt_string(v));
        case 12: return assign(s.socks_port, read_opt_port(v));
        case 13: return assign(s.ignore_hosts, read_list(v));
        case 14: return assign(s.use_same_proxy, read_bool(v));
        case 15:
            // read_bool would refuse null, but here null means the same as an absent key: the
            // switch was not recorded.
            if (v.is_null()) return {};
            return assign(s.http_enabled, read_bool(v));
        default: return {};
    }
}

}  // namespace

// Unset optional members are written as null so that their keys stay present, with http_enabled as
// the one exception.
ojson snapshot_to_json(const SystemProxySnapshot& s) {
    auto opt = [](const auto& o) -> ojson { return o ? ojson(*o) : ojson(nullptr); };
    ojson j = ojson::object();
    j["enabled"] = s.enabled;
    j["server"] = opt(s.server);
    j["auto_config_url"] = opt(s.auto_config_url);
    j["bypass"] = opt(s.bypass);
    j["mode"] = s.mode;
    j["http_server"] = opt(s.http_server);
    j["http_port"] = opt(s.http_port);
    j["https_server"] = opt(s.https_server);
    j["https_port"] = opt(s.https_port);
    j["ftp_server"] = opt(s.ftp_server);
    j["ftp_port"] = opt(s.ftp_port);
    j["socks_server"] = opt(s.socks_server);
    j["socks_port"] = opt(s.socks_port);
    j["ignore_hosts"] = s.ignore_hosts;
    j["use_same_proxy"] = s.use_same_proxy;
    // Left out when unknown, so reading the text back yields none again and not a made-up false.
    if (s.http_enabled) j["http_enabled"] = *s.http_enabled;
    return j;
}

// An unknown http_enabled matches either state, so that a record without it can still equal a
// current reading. Equality is therefore not transitive: none equals true and none equals false,
// yet true differs from false.
bool SystemProxySnapshot::operator==(const SystemProxySnapshot& o) const {
    const bool switches_agree = !http_enabled || !o.http_enabled || *http_enabled == *o.http_enabled;
    return switches_agree && enabled == o.enabled && server == o.server && auto_config_url == o.auto_config_url &&
           bypass == o.bypass && mode == o.mode && http_server == o.http_server && http_port == o.http_port &&
           https_server == o.https_server && https_port == o.https_port && ftp_server == o.ftp_server &&
           ftp_port == o.ftp_port && socks_server == o.socks_server && socks_port == o.socks_port &&
           ignore_hosts == o.ignore_hosts && use_same_proxy == o.use_same_proxy;
}

// Starts from a default record and fills in what the input names, so fields that are left out keep
// their defaults.
std::expected<SystemProxySnapshot, std::string> snapshot_from_json(const ojson& value) {
    SystemProxySnapshot s;
    if (value.is_array()) {
        // Arrays of 4 to 16 items are accepted. One with 4 items sets enabled, server,
        // auto_config_url and bypass, and leaves mode empty and the ports unset.
        if (value.size() < 4)
            return Err("invalid length " + std::to_string(value.size()) + ", expected struct SystemProxySnapshot with 15 elements");
        if (value.size() > kFieldCount) return Err("invalid length " + std::to_string(value.size()) + ", expected struct SystemProxySnapshot with 15 elements");
        for (size_t i = 0; i < value.size(); ++i) {
            if (auto r = read_field(s, static_cast<int>(i), value[i]); !r) return Err(r.error());
        }
        return s;
    }
    if (!value.is_object()) return Err(type_error(value, "struct SystemProxySnapshot"));
    bool have_enabled = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (int i = 0; i < kFieldCount; ++i) {
            // A key found nowhere in the table falls through the inner loop and is ignored.
            if (it.key() != kFields[i]) continue;
            if (auto r = read_field(s, i, it.value()); !r) return Err(r.error());
            if (i == 0) have_enabled = true;
        }
    }
    // This is the only key the object form must contain; without the check, {} would pass as a
    // valid record with the proxy off.
    if (!have_enabled) return Err("missing field `enabled`");
    return s;
}

// Parses into ordered_json, which keeps keys in the order of the text.
std::expected<ojson, std::string> parse_json_strict(std::string_view text) {
    return parse_json_unique_members<ojson>(text);
}

}  // namespace ravu2::platform
