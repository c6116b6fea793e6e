/*
 * Turns one loosely typed node record into the JSON outbound the engine reads. resolve_endpoint
 * yields the endpoint that the builders take along with a credential; a builder starts from
 * common_outbound, adds its credential fields, then TLS and a transport where the protocol has
 * them. A missing credential ends a builder at once, before any warning is logged. Values copied
 * from the node unchecked, such as the REALITY keys, are judged later by outbound_engine_refusal,
 * which looks at the finished outbound alone. No state is kept between calls except constants
 * built on first use.
 */
#include "singbox/outbound_builders.hpp"
#include "core/json_values.hpp"
#include "core/json_strict.hpp"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "core/build_config.hpp"
#include "singbox/render_json.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {

namespace {

// Logs a skipped node when `log` is SkipLog::Warn; with another value the node is dropped silently
// and the caller learns of it from the empty result alone.
template <class... Args>
void builder_warn(SkipLog log, spdlog::format_string_t<Args...> fmt, Args&&... args) {
    if (log == SkipLog::Warn) spdlog::warn(fmt, std::forward<Args>(args)...);
}

// Objects are filled member by member below: a braced JSON object first builds
// a two-element array for every member, and renders build one per node.
json utls_chrome() {
    // Built once and handed out by copy, so a caller may change its block without touching the
    // next node's.
    static const json utls = json{{"enabled", true}, {"fingerprint", "chrome"}};
    return utls;
}

json common_outbound(std::string_view type, const std::string& tag, const NodeEndpoint& endpoint) {
    json out = json::object();
    out["type"] = type;
    out["tag"] = tag;
    out["server"] = endpoint.host;
    out["server_port"] = endpoint.port;
    return out;
}

// TLS of VMess and Trojan: server name, uTLS and the optional fragment switch.
json plain_tls(const json& node, bool tls_fragment_enabled) {
    json tls = json::object();
    tls["enabled"] = true;
    tls["utls"] = utls_chrome();
    if (auto sni = get_string_value(node, "snidomain")) tls["server_name"] = *sni;
    if (tls_fragment_enabled) tls["fragment"] = true;
    return tls;
}

// Lower-cased because apply_node_transport compares the name exactly. An absent network becomes
// the empty string, which there means "no transport block" and is not an error.
std::string network_of(const json& node) {
    auto n = get_string_value(node, "network");
    return n ? to_lower_unicode(*n) : std::string();
}

// The "h2" network is written as the engine's "http" transport, whose host is a list;
// "httpupgrade" below takes its host as a plain string.
void apply_h2_transport(json& transport, const json& settings) {
    transport["type"] = "http";
    if (auto host = get_string_value(settings, "host")) transport["host"] = json::array({*host});
    if (auto path = get_string_value(settings, "path")) transport["path"] = *path;
}

void apply_httpupgrade_transport(json& transport, const json& settings) {
    transport["type"] = "httpupgrade";
    if (auto host = get_string_value(settings, "host")) transport["host"] = *host;
    if (auto path = get_string_value(settings, "path")) transport["path"] = *path;
}

// Number of bytes of the first `n` UTF-8 characters of `s`.
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t n) {
    // The lead byte gives the length of a character: 0xC3 >> 5 is 6, so two bytes. For "aé€" and n
    // = 2 the result is 1 + 2 = 3. A byte that cannot lead a character counts as one character of
    // one byte, so the loop moves on over malformed text too.
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // Clamped because a character cut off at the end would carry the index past the text;
        // callers pass the result straight to substr.
        i = std::min(s.size(), i + len);
        ++count;
    }
    return i;
}

}  // namespace

// Strips the brackets of an IPv6 literal: "[::1]" becomes "::1". Brackets around text without a
// colon stay, so "[host]" and "[]" come back unchanged.
std::string normalize_server_address(const std::string& text) {
    // The size test comes first: front() and back() need a non-empty string, and a lone "[" has no
    // inner part to cut out.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        auto inner = text.substr(1, text.size() - 2);
        if (inner.find(':') != std::string::npos) return inner;
    }
    return text;
}

// Both the address and a finite client_port are needed; without either there is no endpoint to
// build for.
std::optional<NodeEndpoint> resolve_endpoint(const json& node) {
    auto address = get_string_value(node, "address");
    if (!address) return std::nullopt;
    auto port = finite_number(json_member(node, "client_port"));
    if (!port) return std::nullopt;
    return NodeEndpoint{normalize_server_address(*address), saturating_i64(*port)};
}

// Accepts the settings as an object or as a string holding the JSON text of one. Null, blank,
// unparsable or non-object input gives an empty object, so the transport functions can look
// members up without checking first.
json parse_network_settings(const json* value) {
    if (!value) return json::object();
    if (value->is_object()) return *value;
    if (value->is_string()) {
        auto t = trim(value->get_ref<const std::string&>());
        if (t.empty()) return json::object();
        json parsed = parse_json_or_discarded(t);
        if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    }
    return json::object();
}

// TLS is on for text other than blank, "0" and "none", in any case: "tls", "1" and "reality" all
// count. A JSON number or boolean counts as off, since the value has to be a string.
bool has_tls(const json* value) {
    if (!value || !value->is_string()) return false;
    auto t = trim(value->get_ref<const std::string&>());
    if (t.empty()) return false;
    auto lower = to_lower_unicode(t);
    return lower != "0" && lower != "none";
}

// The type is set whatever the settings hold, so a ws node gets a transport block even with empty
// settings. Of the headers, Host alone is carried over.
void apply_ws_transport(json& transport, const json& settings) {
    transport["type"] = "ws";
    if (auto path = get_string_value(settings, "path")) transport["path"] = *path;
    if (const json* headers = json_member(settings, "headers"); headers && headers->is_object())
        if (auto host = get_string_value(*headers, "Host")) transport["headers"] = json{{"Host", *host}};
}

// Plain TCP leaves `transport` empty. The type is set for an "http" header alone, while host and
// path are taken from the request whatever the header type: {"type": "none", "request": {"path":
// ["/"]}} gives {"path": "/"} without a type, which outbound_engine_refusal then turns down.
void apply_tcp_transport(json& transport, const json& settings) {
    const json* header = json_member(settings, "header");
    if (!header || !header->is_object()) return;
    if (auto type = get_string_value(*header, "type"); type && to_lower_unicode(*type) == "http") transport["type"] = "http";
    const json* request = json_member(*header, "request");
    if (!request || !request->is_object()) return;
    if (const json* headers = json_member(*request, "headers"); headers && headers->is_object())
        if (auto host = get_string_value(*headers, "Host")) transport["host"] = json::array({*host});
    // The request lists several possible paths, while the transport takes one: the first is used,
    // and a blank one is left out.
    if (const json* path = json_member(*request, "path"); path && path->is_array() && !path->empty() && path->front().is_string()) {
        auto p = trim(path->front().get_ref<const std::string&>());
        if (!p.empty()) transport["path"] = p;
    }
}

// `settings` is the object that holds serviceName directly; for a REALITY node build_vless passes
// the nested "grpcSettings" instead of the whole settings.
void apply_grpc_transport(json& transport, const json& settings) {
    transport["type"] = "grpc";
    if (auto name = get_string_value(settings, "serviceName")) transport["service_name"] = *name;
}

// Adds the node's transport to `out` when the protocol offers that network
// (none for an empty one); false, with the skip warning, when it does not.
bool apply_node_transport(json& out, std::string_view protocol, const std::string& tag, const std::string& network,
                          std::initializer_list<std::string_view> offered, const json& settings,
                          const json& grpc_settings, const json& h2_settings, SkipLog log) {
    // An empty network passes without being in `offered`. On refusal `out` is already partly
    // filled, so the caller has to drop it, as the builders here do.
    if (!network.empty() && std::find(offered.begin(), offered.end(), network) == offered.end()) {
        builder_warn(log, "[singbox] Skipping {} node '{}' due to unrecognized transport: '{}'", protocol, tag, network);
        return false;
    }
    json transport = json::object();
    if (network == "ws") apply_ws_transport(transport, settings);
    else if (network == "tcp") apply_tcp_transport(transport, settings);
    else if (network == "grpc") apply_grpc_transport(transport, grpc_settings);
    else if (network == "h2") apply_h2_transport(transport, h2_settings);
    else if (network == "httpupgrade") apply_httpupgrade_transport(transport, settings);
    // Plain "tcp" and an empty network end here with nothing set. An empty block must not be
    // written: outbound_engine_refusal rejects a transport that has no type.
    if (!transport.empty()) out["transport"] = std::move(transport);
    return true;
}


// The one credential serves as both user name and password.
std::optional<json> build_http(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint) {
    if (!credential) return std::nullopt;
    json out = common_outbound("http", tag, endpoint);
    // Copied here and moved on the next line; in the other order the user name would be read from
    // a moved-from string.
    out["username"] = *credential;
    out["password"] = std::move(*credential);
    return out;
}

std::optional<json> build_socks(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint) {
    if (!credential) return std::nullopt;
    json out = common_outbound("socks", tag, endpoint);
    out["username"] = *credential;
    out["password"] = std::move(*credential);
    // The engine takes the SOCKS version as a string.
    out["version"] = "5";
    return out;
}

std::optional<json> build_vmess(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint,
                                const json& node, bool tls_fragment_enabled, SkipLog log) {
    if (!credential) return std::nullopt;
    json out = common_outbound("vmess", tag, endpoint);
    out["uuid"] = std::move(*credential);
    // The node's cipher is used when it is one of the five names below, in any case; other text
    // falls back to "auto". "AES-128-GCM" gives "aes-128-gcm", "aes-256-gcm" gives "auto".
    std::string security = "auto";
    if (auto enc = get_string_value(node, "encryption")) {
        auto lower = to_lower_unicode(*enc);
        if (lower == "chacha20-poly1305" || lower == "aes-128-gcm" || lower == "auto" || lower == "none" || lower == "zero")
            security = lower;
    }
    out["security"] = security;
    out["alter_id"] = 0;
    if (has_tls(json_member(node, "tls"))) out["tls"] = plain_tls(node, tls_fragment_enabled);
    const json settings = parse_network_settings(json_member(node, "network_settings_json"));
    const std::string network = network_of(node);
    // The same settings serve all three roles, as VMess nodes keep gRPC values at the top level.
    // "h2" is not in the offered list, so the h2 argument goes unread.
    if (!apply_node_transport(out, "VMess", tag, network, {"ws", "tcp", "grpc"}, settings, settings, settings, log))
        return std::nullopt;
    return out;
}

// REALITY changes several steps here: the flow, where the server name comes from, the fragment
// switch and where the gRPC and h2 settings are looked up. It is chosen by the "tls" text, while
// has_tls decides whether there is a TLS block at all.
std::optional<json> build_vless(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint,
                                const json& node, bool tls_fragment_enabled, SkipLog log) {
    if (!credential) return std::nullopt;
    json out = common_outbound("vless", tag, endpoint);
    out["uuid"] = std::move(*credential);
    out["packet_encoding"] = "packetaddr";
    const json settings = parse_network_settings(json_member(node, "network_settings_json"));
    const std::string network = network_of(node);
    auto tls_text = get_string_value(node, "tls");
    const bool reality = tls_text && to_lower_unicode(*tls_text) == "reality";
    // Tested ahead of the offered list so that the log says "unsupported" for this known transport
    // rather than "unrecognized".
    if (network == "xhttp") {
        builder_warn(log, "[singbox] Skipping VLESS node '{}' due to unsupported transport: 'xhttp'", tag);
        return std::nullopt;
    }
    if (has_tls(json_member(node, "tls"))) {
        json tls = json::object();
        tls["enabled"] = true;
        if (reality) {
            // The Vision flow works on the raw TLS stream, so it is set for plain TCP alone; a
            // "ws" or "grpc" node gets no flow.
            if (network.empty() || network == "tcp") out["flow"] = "xtls-rprx-vision";
            const json* rs = json_member(settings, "realitySettings");
            const json reality_settings = rs && rs->is_object() ? *rs : json::object();
            // The first of serverNames wins and the node's own snidomain is the fallback; with
            // neither, server_name is left out. A missing list reads as null here.
            auto names = get_string_list_value(reality_settings.value("serverNames", json()));
            if (!names.empty()) tls["server_name"] = names.front();
            else if (auto sni = get_string_value(node, "snidomain")) tls["server_name"] = *sni;
            // The public key travels in the node's "encryption" field. If it is absent, the empty
            // text written here is refused by reality_refusal for its length, whereas an empty
            // short id is accepted.
            auto ids = get_string_list_value(reality_settings.value("shortIds", json()));
            tls["reality"] = json{{"enabled", true},
                                  {"public_key", get_string_value(node, "encryption").value_or("")},
                                  {"short_id", ids.empty() ? std::string() : ids.front()}};
        } else if (auto sni = get_string_value(node, "snidomain")) {
            tls["server_name"] = *sni;
        }
        tls["utls"] = utls_chrome();
        // The fragment switch applies to ordinary TLS and is left off for REALITY.
        if (tls_fragment_enabled && !reality) tls["fragment"] = true;
        out["tls"] = std::move(tls);
    }
    // REALITY nodes may nest these settings, as in {"grpcSettings": {"serviceName": "a"}}; when
    // the member is missing or not an object the whole settings are used. The result refers into
    // `settings`, which has to outlive its use. The ws, tcp and httpupgrade settings are read from
    // the top level in both cases.
    auto sub_settings = [&](std::string_view key) -> const json& {
        if (reality)
            if (const json* s = json_member(settings, key); s && s->is_object()) return *s;
        return settings;
    };
    if (!apply_node_transport(out, "VLESS", tag, network, {"ws", "tcp", "grpc", "h2", "httpupgrade"}, settings,
                              sub_settings("grpcSettings"), sub_settings("httpSettings"), log))
        return std::nullopt;
    return out;
}

std::optional<json> build_trojan(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint,
                                 const json& node, bool tls_fragment_enabled, SkipLog log) {
    if (!credential) return std::nullopt;
    json out = common_outbound("trojan", tag, endpoint);
    out["password"] = std::move(*credential);
    // Trojan gets TLS whatever the node's "tls" member says; has_tls is not asked.
    out["tls"] = plain_tls(node, tls_fragment_enabled);
    const json settings = parse_network_settings(json_member(node, "network_settings_json"));
    const std::string network = network_of(node);
    // Trojan over "tcp" is the plain protocol: no transport block.
    if (!apply_node_transport(out, "Trojan", tag, network == "tcp" ? std::string() : network, {"ws", "grpc"}, settings,
                              settings, settings, log))
        return std::nullopt;
    return out;
}

// TLS is unconditional here as well, with a fixed ALPN list and no uTLS block. The node's network
// is not read, so there is no transport to refuse and no need for a log switch.
std::optional<json> build_anytls(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint,
                                 const json& node, bool tls_fragment_enabled) {
    if (!credential) return std::nullopt;
    json out = common_outbound("anytls", tag, endpoint);
    out["password"] = *credential;
    json tls{{"enabled", true}, {"alpn", json::array({"h2", "http/1.1"})}};
    if (auto sni = get_string_value(node, "snidomain")) tls["server_name"] = *sni;
    if (tls_fragment_enabled) tls["fragment"] = true;
    out["tls"] = std::move(tls);
    return out;
}

std::string ss2022_year_key_text() { return build_config_string("ss2022YearKeyText"); }

// The year's digits come first, so they are part of the key: for 2025 and length 16 the key is
// "2025" plus the first 12 characters of the text. The length counts characters, which equals
// bytes as long as the text is ASCII. The year is passed in, so equal arguments give equal keys.
std::string year_to_server_key(std::size_t key_length, std::int32_t year) {
    std::string base = std::to_string(year) + ss2022_year_key_text();
    return base64_encode(std::string_view(base).substr(0, utf8_prefix_bytes(base, key_length)));
}

// Takes the credential's text, dashes included, and not the 16 bytes a UUID stands for:
// "01234567-89ab-cdef-..." with length 16 gives "01234567-89ab-cd", then base64. A credential
// shorter than the length gives a short key, which shadowsocks_refusal reports.
std::string uuid_to_user_key(const std::string& credential, std::size_t key_length) {
    return base64_encode(std::string_view(credential).substr(0, utf8_prefix_bytes(credential, key_length)));
}

// A missing or blank key is replaced by the year key. A key that is present but malformed skips
// the node and does not fall back to the year key.
std::optional<std::string> resolve_ss2022_server_key(const std::optional<std::string>& server_key, std::size_t key_length,
                                                     std::int32_t year, const std::string& tag, SkipLog log) {
    if (!server_key || is_blank(*server_key)) return year_to_server_key(key_length, year);
    const std::string text = trim(*server_key);
    auto decoded = base64_decode(text);
    if (!decoded) {
        builder_warn(log, "[singbox] Skipping Shadowsocks node '{}' due to invalid SS2022 server_key base64 decoding failure", tag);
        return std::nullopt;
    }
    // The decoded size counts, not the text's: a 16-byte key is 24 base64 characters with padding.
    if (decoded->size() != key_length) {
        builder_warn(log, "[singbox] Skipping Shadowsocks node '{}' due to invalid SS2022 server_key length: expected {} bytes, got {} bytes",
                     tag, key_length, decoded->size());
        return std::nullopt;
    }
    // The node's own text is passed on, trimmed but not encoded again.
    return text;
}

std::optional<json> build_shadowsocks(std::optional<std::string> credential, const std::string& tag,
                                      const NodeEndpoint& endpoint, const json& node, std::int32_t current_utc_year,
                                      SkipLog log) {
    if (!credential) return std::nullopt;
    // The method is compared and copied exactly as written; a name in another case misses the
    // comparisons below and the lists in shadowsocks_refusal.
    auto method = get_string_value(node, "encryption");
    if (!method) return std::nullopt;
    std::string password = *credential;
    // Zero marks a method whose password is the credential itself; 16 and 32 are the key sizes of
    // the two methods that need derived keys.
    std::size_t n = *method == "2022-blake3-aes-128-gcm" ? 16 : *method == "2022-blake3-aes-256-gcm" ? 32 : 0;
    if (n != 0) {
        auto server_key = resolve_ss2022_server_key(get_string_value(node, "server_key"), n, current_utc_year, tag, log);
        if (!server_key) return std::nullopt;
        // Server key first, user key second, joined by a colon, the form shadowsocks_refusal
        // splits again. Base64 has no colon, so the split is unambiguous.
        password = *server_key + ":" + uuid_to_user_key(*credential, n);
    }
    json out = common_outbound("shadowsocks", tag, endpoint);
    out["method"] = *method;
    out["password"] = password;
    return out;
}

namespace {

// True for empty text, so a caller that needs content checks the length itself.
bool all_of_alphabet(std::string_view text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string_view::npos;
}

// REALITY: a 32-byte X25519 key in unpadded URL-safe base64, and a short id of
// at most 8 bytes in hex (an even number of digits).
std::optional<std::string> reality_refusal(const json& reality) {
    const std::string key = reality.value("public_key", std::string());
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. A
    // padded key has 44 and is refused.
    if (key.size() != 43 ||
        !all_of_alphabet(key, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"))
        return "REALITY public key is not a 32-byte URL-safe base64 key";
    const std::string short_id = reality.value("short_id", std::string());
    // Empty is allowed, as zero is even. "ab12" passes, "abc" fails for its odd length.
    if (short_id.size() % 2 != 0 || short_id.size() > 16 || !all_of_alphabet(short_id, "0123456789abcdefABCDEF"))
        return "REALITY short id is not up to 16 hex digits";
    return std::nullopt;
}

std::optional<std::string> shadowsocks_refusal(const json& outbound) {
    static const std::set<std::string, std::less<>> kPlain = {
        "none",          "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
        "aes-128-ctr",   "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb",             "aes-256-cfb",
        "rc4-md5",       "chacha20-ietf", "xchacha20"};
    const std::string method = outbound.value("method", std::string());
    const std::string password = outbound.value("password", std::string());
    // Stays zero for the plain methods, which take the password as free text; the 2022 methods set
    // it to the key size in bytes.
    std::size_t key_length = 0;
    bool single_key = false;
    if (method == "2022-blake3-aes-128-gcm") key_length = 16;
    else if (method == "2022-blake3-aes-256-gcm") key_length = 32;
    else if (method == "2022-blake3-chacha20-poly1305") key_length = 32, single_key = true;
    else if (!kPlain.contains(method)) return "unsupported Shadowsocks method '" + method + "'";
    if (key_length == 0) {
        // Method "none" is the one that may go without a password.
        if (method != "none" && password.empty()) return "empty Shadowsocks password";
        return std::nullopt;
    }
    // 2022 methods: one or more base64 keys of the method's length, joined by ":".
    if (password.empty()) return "empty Shadowsocks 2022 key";
    std::size_t keys = 0;
    // Ends at the last part and not by a loop condition. For "A:B" the parts are "A" and "B". An
    // empty part, as after a trailing colon, cannot have the key's length and is refused; `start`
    // is then at most the text's size, which substr accepts.
    for (std::size_t start = 0;;) {
        const auto colon = password.find(':', start);
        const std::string_view part = std::string_view(password).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        auto decoded = base64_decode(part);
        if (!decoded) return "Shadowsocks 2022 key is not base64";
        if (decoded->size() != key_length)
            return "Shadowsocks 2022 key of " + std::to_string(decoded->size()) + " bytes, expected " + std::to_string(key_length);
        ++keys;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Checked after the loop, so a malformed key is reported before a surplus one.
    if (single_key && keys > 1) return "method '" + method + "' takes a single key";
    return std::nullopt;
}

}  // namespace

// Returns the first reason found, in the order REALITY, transport, Shadowsocks. Disabled REALITY
// blocks are not checked, and other protocols pass once their TLS and transport do.
std::optional<std::string> outbound_engine_refusal(const json& outbound) {
    if (!outbound.is_object()) return "not an object";
    if (auto tls = outbound.find("tls"); tls != outbound.end() && tls->is_object())
        if (auto reality = tls->find("reality"); reality != tls->end() && reality->is_object() && reality->value("enabled", false))
            if (auto why = reality_refusal(*reality)) return why;
    if (auto transport = outbound.find("transport"); transport != outbound.end()) {
        // A transport that is not an object yields end(), so the next test refuses it together
        // with one that lacks a type.
        const auto type = transport->is_object() ? transport->find("type") : transport->end();
        if (type == transport->end() || !type->is_string() || type->get_ref<const std::string&>().empty())
            return "a transport without a type (only the HTTP header can be carried over TCP)";
    }
    if (outbound.value("type", std::string()) == "shadowsocks") return shadowsocks_refusal(outbound);
    return std::nullopt;
}

}  // namespace ravu2::singbox
