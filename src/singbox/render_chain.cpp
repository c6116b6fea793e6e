/*
 * Adds a second proxy hop, tagged "proxy-chain-out", behind the selected node, and moves traffic
 * onto it. The hop is either a custom proxy built from the settings or a WireGuard endpoint built
 * from the cached WARP account. Both kinds detour through "selectorMain", so traffic runs from the
 * chain tag through the node to the exit. References to "selectorMain" are rewritten only once the
 * hop is in the document, since otherwise they would name a tag that does not exist.
 */
#include <asio/ip/address.hpp>
#include <spdlog/spdlog.h>

#include "singbox/outbound_builders.hpp"
#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"
#include "core/text.hpp"
#include "warp/warp_account.hpp"

namespace ravu2::singbox {
namespace {

// Does nothing when the section or its "rules" array is missing; it does not create them. Of two
// rules inserted in turn, the later one ends up first.
void insert_front(json& document, const char* section, json rule) {
    auto holder = document.find(section);
    if (holder == document.end() || !holder->is_object()) return;
    auto rules = holder->find("rules");
    if (rules == holder->end() || !rules->is_array()) return;
    rules->insert(rules->begin(), std::move(rule));
}

// Leaves the hop's own detour alone: among the outbounds only "selectorOther" is edited. Rewriting
// that detour as well would make the hop dial through itself.
void reroute(json& document, RoutingMode mode) {
    if (auto obs = document.find("outbounds"); obs != document.end() && obs->is_array())
        for (auto& ob : *obs) {
            // The lookup returns JSON rather than a string, because asking for a string would
            // throw on a tag of another type.
            if (!ob.is_object() || ob.value("tag", json()) != "selectorOther") continue;
            auto members = ob.find("outbounds");
            if (members != ob.end() && members->is_array()) {
                // Checked first so that a template already listing the chain tag does not get it
                // twice.
                if (std::find(members->begin(), members->end(), json("proxy-chain-out")) == members->end())
                    members->push_back("proxy-chain-out");
            } else {
                ob["outbounds"] = json::array({"proxy-chain-out"});
            }
            // In the other modes the chain becomes a choice in this selector, but its default
            // stays as it was.
            if (mode == RoutingMode::Global) ob["default"] = "proxy-chain-out";
            break;
        }
    if (auto route = document.find("route"); route != document.end() && route->is_object()) {
        if (auto rules = route->find("rules"); rules != route->end() && rules->is_array())
            for (auto& r : *rules)
                if (r.is_object() && r.value("outbound", json()) == "selectorMain") r["outbound"] = "proxy-chain-out";
        // "final" takes the traffic no rule matched, so it has to move with the rules or that
        // traffic would leave at the node.
        if (route->value("final", json()) == "selectorMain") (*route)["final"] = "proxy-chain-out";
    }
    // DNS servers that were reached through the node now go through the chain too; those with
    // another detour, or none, are untouched.
    if (auto dns = document.find("dns"); dns != document.end() && dns->is_object())
        if (auto servers = dns->find("servers"); servers != dns->end() && servers->is_array())
            for (auto& s : *servers)
                if (s.is_object() && s.value("detour", json()) == "selectorMain") s["detour"] = "proxy-chain-out";
}

// Succeeds without adding anything when the server is empty or the protocol is unknown; the caller
// tells this apart by counting outbounds. Settings the engine would refuse are an error instead.
Status apply_custom_chain(json& document, const RenderSettings& settings) {
    const std::string server = normalize_server_address(trim(settings.proxy_chain_custom_server));
    if (server.empty()) {
        spdlog::warn("[proxy-chain] Custom proxy server is empty, skipping proxy chain injection");
        return {};
    }
    const std::uint16_t port = settings.proxy_chain_custom_port == 0 ? 1080 : settings.proxy_chain_custom_port;
    const bool domain = !is_ip_literal(server);
    const std::string protocol = to_lower_unicode(trim(settings.proxy_chain_custom_protocol));
    json ob{{"tag", "proxy-chain-out"}, {"server", server}, {"server_port", port}, {"detour", "selectorMain"}};
    const std::string username = trim(settings.proxy_chain_custom_username);
    // Used untrimmed, unlike the other text fields, because spaces can be part of a password.
    const std::string& password = settings.proxy_chain_custom_password;
    if (protocol == "socks" || protocol == "socks5" || protocol == "http" || protocol == "https") {
        // "https" has no type of its own: it becomes "http" with a tls object added below, while
        // "socks5" becomes "socks".
        ob["type"] = protocol == "socks" || protocol == "socks5" ? "socks" : "http";
        if (!username.empty()) ob["username"] = username;
        if (!password.empty()) ob["password"] = password;
        if (protocol == "https") {
            json tls{{"enabled", true}};
            // A certificate name is set only for a host name, not for an IP address.
            if (domain) tls["server_name"] = server;
            ob["tls"] = tls;
        }
    } else if (protocol == "ss" || protocol == "shadowsocks") {
        ob["type"] = "shadowsocks";
        ob["password"] = password;
        const std::string method = trim(settings.proxy_chain_custom_method);
        ob["method"] = method.empty() ? std::string("aes-256-gcm") : method;
    } else {
        spdlog::warn("[proxy-chain] Unsupported custom protocol: {}, skipping", protocol);
        return {};
    }
    // A chain the engine would refuse stops the render here, with the reason, rather than at the engine.
    if (auto why = outbound_engine_refusal(ob))
        return fail("PROXY_CHAIN_CUSTOM_INVALID", "The custom proxy chain settings cannot be used: " + *why,
                    json{{"reason", *why}});
    // The chain exit's name is looked up directly; only a resolver the document has is named.
    const bool has_resolver = document_has_dns_server(document, "dns_resolver");
    if (has_resolver) ob["domain_resolver"] = "dns_resolver";
    // The first change to the document; every earlier return leaves it as it was.
    if (!document.contains("outbounds") || !document["outbounds"].is_array()) document["outbounds"] = json::array();
    document["outbounds"].push_back(std::move(ob));
    // A server given as an IP address needs no lookup and gets neither rule. For
    // "proxy.example.com" both rules match that exact name, and reroute leaves the route rule
    // alone because its outbound is "direct".
    if (domain) {
        if (has_resolver) insert_front(document, "dns", json{{"domain", json::array({server})}, {"server", "dns_resolver"}});
        insert_front(document, "route", json{{"domain", json::array({server})}, {"outbound", "direct"}});
    }
    return {};
}

Status apply_warp_chain(json& document, const std::filesystem::path& app_data_dir) {
    auto account = warp::load_cached_warp_account(app_data_dir);
    // Unlike an incomplete custom chain, a missing or unregistered account stops the render, so
    // the user is not connected without the hop they asked for.
    if (!account || !warp::is_registered_warp_account(*account))
        return fail("WARP_ACCOUNT_UNAVAILABLE", "Cloudflare WARP registration did not complete. Check your connection and try again.");
    const std::string endpoint = trim(account->endpoint);
    std::string host;
    int port = 2408;
    asio::error_code ec;
    // Handles the bracketed IPv6 form. In "[2001:db8::1]:2408" the "]:" is at index 12, so the
    // host is the 11 characters from index 1 and the port starts at index 14.
    if (!endpoint.empty() && endpoint.front() == '[') {
        auto close = endpoint.find("]:");
        if (close != std::string::npos && is_ipv6_literal(endpoint.substr(1, close - 1))) {
            host = endpoint.substr(1, close - 1);
            port = std::atoi(endpoint.c_str() + close + 2);
        }
    }
    if (host.empty()) {
        if (std::count(endpoint.begin(), endpoint.end(), ':') == 1) {
            auto colon = endpoint.find(':');
            host = normalize_server_address(trim(endpoint.substr(0, colon)));
            const std::string p = trim(endpoint.substr(colon + 1));
            // The length limit keeps atoi within int range. Five digits can still exceed a port,
            // as 70000 does, hence the second test.
            port = p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 ? 0 : std::atoi(p.c_str());
            if (port > 65535) port = 0;
        } else {
            host = normalize_server_address(endpoint);
        }
    }
    json peer{{"address", host},
              {"port", port},
              {"public_key", account->peer_public_key},
              {"allowed_ips", json::array({"0.0.0.0/0", "::/0"})}};
    if (account->reserved) peer["reserved"] = json::array({(*account->reserved)[0], (*account->reserved)[1], (*account->reserved)[2]});
    // Stored under "endpoints" rather than "outbounds", but with the same tag as the custom hop,
    // so reroute serves both.
    json ep{{"type", "wireguard"},
            {"tag", "proxy-chain-out"},
            {"address", json::array({warp::normalize_warp_cidr(account->local_ipv4, false),
                                     warp::normalize_warp_cidr(account->local_ipv6, true)})},
            {"private_key", account->private_key},
            {"mtu", 1280},
            {"detour", "selectorMain"},
            {"peers", json::array({peer})}};
    if (!document.contains("endpoints") || !document["endpoints"].is_array()) document["endpoints"] = json::array();
    document["endpoints"].push_back(std::move(ep));
    return {};
}

}  // namespace

Status apply_proxy_chain_outbound(json& document, const std::filesystem::path& app_data_dir, const RenderSettings& settings,
                                  RoutingMode mode) {
    const std::string chain = trim(settings.proxy_chain_mode);
    Status added;
    if (chain == "custom") {
        // The count taken here is compared after the call: if it has not grown, the custom hop was
        // skipped and the routing has to stay on "selectorMain".
        const auto before = document.value("outbounds", json::array()).size();
        added = apply_custom_chain(document, settings);
        if (!added) return added;
        if (document.value("outbounds", json::array()).size() == before) return {};
    } else if (chain == "warp") {
        added = apply_warp_chain(document, app_data_dir);
        if (!added) return added;
    } else {
        return {};
    }
    // Reached only when a hop was added; an unknown or empty chain mode returns above with the
    // document unchanged.
    reroute(document, mode);
    return {};
}

}  // namespace ravu2::singbox
