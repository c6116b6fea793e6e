#include <algorithm>

#include "core/build_config.hpp"
#include "http/curl_library.hpp"
#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {
namespace {

AppError dns_invalid(std::string message) { return app_error("SINGBOX_DNS_INVALID", std::move(message)); }

bool tag_matches(const json& object, std::string_view key, std::string_view fixed) {
    auto v = get_string_value(object, key);
    return v && *v == fixed;
}

// The parser's reason for a rejected DoH address, in the URL standard's words.
std::string url_failure_text(CURLUcode rc) {
    switch (rc) {
        case CURLUE_NO_HOST: return "empty host";
        case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
        case CURLUE_BAD_IPV6: return "invalid IPv6 address";
        default: return "invalid domain character";
    }
}

// The engine's rule for a server given by name (the same as the Go resolver's): labels of ASCII
// letters, digits, "-" and "_", 1 to 63 long, no "-" at either end of a label, 253 characters at
// most (254 with a final dot), and not made of digits alone, which would be a malformed IP address.
bool engine_host_name(std::string_view s) {
    if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
    char last = '.';
    bool non_numeric = false;
    std::size_t label = 0;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u) || c == '_') {
            non_numeric = true;
            ++label;
        } else if (std::isdigit(u)) {
            ++label;
        } else if (c == '-') {
            if (last == '.') return false;
            non_numeric = true;
            ++label;
        } else if (c == '.') {
            if (last == '.' || last == '-' || label == 0 || label > 63) return false;
            label = 0;
        } else {
            return false;
        }
        last = c;
    }
    return last != '-' && label <= 63 && non_numeric;
}

bool only_digits_and_dots(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos; }

// A server address the engine takes: an IP literal (IPv4 as four decimal numbers 0 to 255) or a
// host name. Digits and dots alone are an IPv4 address and get their own message.
Status check_server_host(std::string_view host, std::string_view invalid_message) {
    if (is_ip_literal(host) || engine_host_name(host)) return {};
    if (only_digits_and_dots(host))
        return std::unexpected(dns_invalid("DNS address " + std::string(host) + " is not an IPv4 address (four numbers from 0 to 255)"));
    return std::unexpected(dns_invalid(std::string(invalid_message)));
}

// The host of an https:// address as written, before any parser rewrites it ("1.1.1" would
// otherwise become 1.1.0.1): the authority's text after a user part, up to a port.
std::string written_doh_host(std::string_view text) {
    std::string_view rest = text.substr(std::string_view("https://").size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

Result<ParsedDnsConfig> parse_doh(const std::string& text, const std::string& scheme) {
    // A URL holds no blanks, control characters or backslashes; browsers would quietly rewrite them.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; }))
        return std::unexpected(dns_invalid("Invalid DNS URL: spaces, control characters and backslashes are not allowed"));
    if (const std::string written = written_doh_host(text); only_digits_and_dots(written) && !is_ipv4_literal(written))
        return std::unexpected(dns_invalid("DNS address " + written + " is not an IPv4 address (four numbers from 0 to 255)"));
    unsigned flags = CURLU_NON_SUPPORT_SCHEME;
#ifdef CURLU_PUNYCODE
    flags |= CURLU_PUNYCODE;
#endif
    auto parsed = http::parse_curl_url_or_code(text, flags);
    if (!parsed) return std::unexpected(dns_invalid("Invalid DNS URL: " + url_failure_text(parsed.error())));
    auto part = [&](CURLUPart p, unsigned f = 0) { return http::curl_url_part(parsed->get(), p, f); };
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return std::unexpected(dns_invalid("DNS URL is missing a host"));
    ParsedDnsConfig out;
    out.server_type = scheme;
    out.server = lower_ascii(*host);
    const std::string_view bare = out.server.starts_with('[') && out.server.ends_with(']')
                                      ? std::string_view(out.server).substr(1, out.server.size() - 2)
                                      : std::string_view(out.server);
    if (auto checked = check_server_host(bare, "Invalid DNS URL: invalid domain character"); !checked)
        return std::unexpected(checked.error());
    if (auto port = part(CURLUPART_PORT)) {
        int p = std::atoi(port->c_str());
        if (p < 1 || p > 65535) return std::unexpected(dns_invalid("Invalid DNS URL: invalid port number"));
        const int default_port = scheme == "https" ? 443 : 80;
        if (p != default_port) out.port = static_cast<std::uint16_t>(p);
    }
    std::string path = part(CURLUPART_PATH).value_or("/");
    if (path.empty() || path == "/") path = "/dns-query";
    if (auto query = part(CURLUPART_QUERY); query && !query->empty()) path += "?" + *query;
    out.path = path;
    return out;
}

bool is_ip_server(const std::string& server) { return is_ip_literal(server); }

// The port-less checks above leave the host; the engine refuses anything else.
Result<ParsedDnsConfig> checked_plain(ParsedDnsConfig out) {
    if (auto checked = check_server_host(out.server, "DNS address host is invalid"); !checked)
        return std::unexpected(checked.error());
    return out;
}

}  // namespace

Result<std::uint16_t> parse_dns_port(const std::string& text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected(dns_invalid("Invalid DNS port: " + text));
    int v = std::stoi(std::string(s));
    if (v < 1 || v > 65535) return std::unexpected(dns_invalid("Invalid DNS port: " + text));
    return static_cast<std::uint16_t>(v);
}

Result<ParsedDnsConfig> parse_dns_address(const std::string& raw) {
    const std::string text = trim(raw);
    if (text.empty()) return std::unexpected(dns_invalid("DNS address is empty"));
    if (text.starts_with("https://")) return parse_doh(text, "https");
    // The engine has no plain-HTTP DNS server type, so "http://" is refused like any other scheme.
    if (text.find("://") != std::string::npos)
        return std::unexpected(dns_invalid("Unsupported DNS scheme; use https:// for DoH or a plain host/IP for UDP"));
    ParsedDnsConfig out;
    out.server_type = "udp";
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) return std::unexpected(dns_invalid("DNS address has an unclosed IPv6 bracket"));
        if (close == 1) return std::unexpected(dns_invalid("DNS address host is empty"));
        out.server = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return std::unexpected(dns_invalid("DNS address has invalid characters after IPv6 bracket"));
            auto port = parse_dns_port(text.substr(close + 2));
            if (!port) return std::unexpected(port.error());
            out.port = *port;
        }
        return checked_plain(std::move(out));
    }
    if (is_ipv6_literal(text)) {
        out.server = text;
        return checked_plain(std::move(out));
    }
    auto last = text.rfind(':');
    if (last == std::string::npos) {
        out.server = text;
        return checked_plain(std::move(out));
    }
    if (last == 0) return std::unexpected(dns_invalid("DNS address host is empty"));
    if (text.find(':') != last) {
        out.server = text;
        return checked_plain(std::move(out));
    }
    out.server = text.substr(0, last);
    auto port = parse_dns_port(text.substr(last + 1));
    if (!port) return std::unexpected(port.error());
    out.port = *port;
    return checked_plain(std::move(out));
}

// A DNS address stored before addresses were checked on saving can be one the
// engine refuses, which would stop every start: the build's default server takes its place.
DnsSettingChoice choose_dns_setting(std::string_view key, const std::string& stored, std::string_view default_key) {
    DnsSettingChoice choice;
    std::string text = trim(stored);
    if (text.empty()) return choice;
    auto parsed = parse_dns_address(text);
    if (parsed) {
        choice.address = std::move(text);
        return choice;
    }
    std::optional<std::string> fallback = build_config_optional_string(default_key);
    if (fallback) *fallback = trim(*fallback);
    if (fallback && (fallback->empty() || !parse_dns_address(*fallback))) fallback.reset();
    choice.address = fallback;
    choice.refused = UnusableDnsSetting{std::string(key), std::move(text), parsed.error().message, std::move(fallback)};
    return choice;
}

bool document_has_dns_server(const json& document, std::string_view tag) {
    auto dns = document.find("dns");
    if (dns == document.end() || !dns->is_object()) return false;
    for (const auto& s : mutable_map_list_at(*dns, "servers"))
        if (get_string_value(s, "tag") == std::string(tag)) return true;
    return false;
}

std::vector<std::string> rule_set_names(const json& rule) {
    std::vector<std::string> out;
    auto it = rule.find("rule_set");
    if (it == rule.end()) return out;
    if (it->is_string()) {
        auto t = trim(it->get_ref<const std::string&>());
        if (!t.empty()) out.push_back(t);
    } else if (it->is_array()) {
        out = get_string_list_value(*it);
    }
    return out;
}

Status apply_secure_dns(json& document, const std::optional<std::string>& proxy_dns) {
    // Server list clean-up: only objects stay.
    if (auto dns = document.find("dns"); dns != document.end() && dns->is_object()) {
        auto servers = mutable_map_list_at(*dns, "servers");
        if (!servers.empty()) (*dns)["servers"] = servers;
    }
    if (!proxy_dns) return {};
    auto parsed = parse_dns_address(*proxy_dns);
    if (!parsed) return std::unexpected(parsed.error());
    json dns = document.contains("dns") && document["dns"].is_object() ? document["dns"] : json::object();
    const auto servers = mutable_map_list_at(dns, "servers");
    std::optional<std::string> resolver;
    if (std::any_of(servers.begin(), servers.end(), [](const json& s) { return tag_matches(s, "tag", "dns_resolver"); })) {
        resolver = "dns_resolver";
    } else {
        for (const auto& s : servers)
            if (auto tag = get_string_value(s, "tag"); tag && *tag != "dns_secure") {
                resolver = tag;
                break;
            }
    }
    const bool ip = is_ip_server(parsed->server);
    if (!ip && !resolver)
        return fail("SINGBOX_SECURE_DNS_RESOLVER_MISSING", "secureDns is a domain but dns.domain_resolver is unavailable in template");
    json server{{"type", parsed->server_type}, {"tag", "dns_secure"}, {"server", parsed->server}, {"detour", "selectorMain"}};
    if (parsed->port) server["server_port"] = *parsed->port;
    if (parsed->server_type != "udp") {
        if (parsed->path) server["path"] = *parsed->path;
        server["tls"] = json::object();
    }
    if (!ip) server["domain_resolver"] = *resolver;
    json new_servers = json::array({server});
    for (const auto& s : servers)
        if (!tag_matches(s, "tag", "dns_secure")) new_servers.push_back(s);

    std::vector<std::string> wanted;
    if (const auto route = document.find("route"); route != document.end() && route->is_object())
        for (const auto& rule : mutable_map_list_at(*route, "rules")) {
            bool to_main = false;
            if (auto ob = rule.find("outbound"); ob != rule.end()) {
                if (ob->is_string()) to_main = trim(ob->get_ref<const std::string&>()) == "selectorMain";
                else if (ob->is_array()) {
                    auto list = get_string_list_value(*ob);
                    to_main = std::find(list.begin(), list.end(), "selectorMain") != list.end();
                }
            }
            if (!to_main) continue;
            for (const auto& name : rule_set_names(rule)) unique_push(wanted, name);
        }
    const bool had_rules = dns.contains("rules") && dns["rules"].is_array();
    std::vector<json> secure, others;
    for (auto& r : mutable_map_list_at(dns, "rules")) (tag_matches(r, "server", "dns_secure") ? secure : others).push_back(r);
    std::vector<std::string> covered;
    for (const auto& r : secure)
        for (const auto& n : rule_set_names(r)) unique_push(covered, n);
    bool appended = false;
    for (const auto& name : wanted) {
        if (std::find(covered.begin(), covered.end(), name) != covered.end()) continue;
        secure.push_back(json{{"rule_set", name}, {"server", "dns_secure"}});
        appended = true;
    }
    dns["servers"] = new_servers;
    if (had_rules || appended) {
        json rules = json::array();
        for (auto& r : secure) rules.push_back(std::move(r));
        for (auto& r : others) rules.push_back(std::move(r));
        dns["rules"] = rules;
    }
    document["dns"] = dns;
    return {};
}

Status apply_direct_dns(json& document, const std::optional<std::string>& direct_dns) {
    if (!direct_dns) return {};
    auto parsed = parse_dns_address(*direct_dns);
    if (!parsed) return std::unexpected(parsed.error());
    json dns = document.contains("dns") && document["dns"].is_object() ? document["dns"] : json::object();
    auto servers = mutable_map_list_at(dns, "servers");
    const bool ip = is_ip_server(parsed->server);
    if (!ip) {
        auto missing = [] {
            return app_error("SINGBOX_DIRECT_DNS_BOOTSTRAP_MISSING",
                             "customDirectDns is a domain but no IP-based bootstrap resolver is available in template");
        };
        auto it = std::find_if(servers.begin(), servers.end(), [](const json& s) { return tag_matches(s, "tag", "dns_resolver"); });
        if (it == servers.end()) return std::unexpected(missing());
        auto bootstrap = get_string_value(*it, "server");
        if (!bootstrap || !is_ip_literal(*bootstrap)) return std::unexpected(missing());
        if (std::none_of(servers.begin(), servers.end(), [](const json& s) { return tag_matches(s, "tag", "dns_resolver_bootstrap"); }))
            servers.push_back(json{{"tag", "dns_resolver_bootstrap"}, {"type", "udp"}, {"server", *bootstrap}});
    }
    for (auto& s : servers) {
        if (!tag_matches(s, "tag", "dns_resolver")) continue;
        s["type"] = parsed->server_type;
        s["server"] = parsed->server;
        if (parsed->port) s["server_port"] = *parsed->port;
        else s.erase("server_port");
        if (parsed->server_type != "udp") {
            if (parsed->path) s["path"] = *parsed->path;
            s["tls"] = json::object();
        } else {
            s.erase("path");
            s.erase("tls");
        }
        if (!ip) s["domain_resolver"] = "dns_resolver_bootstrap";
        else s.erase("domain_resolver");
    }
    dns["servers"] = servers;
    document["dns"] = dns;
    return {};
}

}  // namespace ravu2::singbox
