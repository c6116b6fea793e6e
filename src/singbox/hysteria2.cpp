/*
 * Builds hysteria2 outbounds for the engine configuration and works out which of them may use port
 * hopping. resolve_hy2_port_hopping_pins runs first and maps node tags to a fixed IP and a TLS
 * name, taken from the running configuration, from a literal address or from a DNS look-up.
 * build_hysteria then takes a node's pin and writes the port ranges when the server is a plain
 * IPv4 address. What it writes is what active_hy2_pinned_endpoints reads back at a later render,
 * so the two must agree on the field names. A node without a usable pin falls back to its single
 * port.
 */
#include "singbox/hysteria2.hpp"
#include "core/json_strict.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <future>
#include <memory>
#include <thread>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "singbox/outbound_builders.hpp"
#include "singbox/render.hpp"
#include "singbox/render_json.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {

// Upper bound on the wait for one look-up. It is not const, and resolve_hy2_ipv4 reads it at the
// start of each wait.
std::chrono::milliseconds hy2_lookup_timeout{3000};

namespace {

// "sha256:" and the first 12 hex digits of the text's digest; empty for no text.
std::string fp(const std::string& text) {
    if (text.empty()) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "sha256:";
    // Six bytes at two digits each make the twelve; a byte 0xa3 adds "a" and then "3".
    for (int i = 0; i < 6; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::optional<int> parse_port_number(std::string_view text) {
    auto t = trim(text);
    std::string_view s = t;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // The length limit keeps v at or below 999999, so the sum cannot overflow an int. "+443" and
    // "000443" both give 443, while "0000443" is too long.
    if (s.empty() || s.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
}

// A node waiting for DNS: host is the name to look up, and source_host becomes the TLS name of the
// pin.
struct Lookup {
    std::string tag;
    std::string host;
    std::int64_t port;
    std::string source_host;
};

}  // namespace

// Turns a comma-separated list into "start:end" entries: "20000-20100, 443" gives "20000:20100"
// and "443:443". One bad part rejects the whole list, and the result is then empty, as it is when
// there is nothing to hop between.
std::optional<std::vector<std::string>> hysteria2_server_ports(const json& node) {
    auto text = get_string_value(node, "server_ports");
    if (!text) text = get_string_value(node, "original_client_port");
    if (!text) return std::nullopt;
    std::vector<std::string> out;
    bool has_span = false;
    std::string_view rest = *text;
    while (true) {
        auto comma = rest.find(',');
        std::string part = trim(rest.substr(0, comma));
        // An empty part, as left by a trailing comma in "443,", rejects the list.
        if (part.empty()) return std::nullopt;
        // A dash takes precedence over a colon. In "1-2:3" the split is at the dash, and "2:3"
        // then fails as a port number.
        char sep = part.find('-') != std::string::npos ? '-' : part.find(':') != std::string::npos ? ':' : 0;
        int start = 0, end = 0;
        if (sep) {
            auto first = part.find(sep);
            auto second = part.find(sep, first + 1);
            if (second != std::string::npos) return std::nullopt;
            auto a = parse_port_number(std::string_view(part).substr(0, first));
            auto b = parse_port_number(std::string_view(part).substr(first + 1));
            if (!a || !b || *a > *b) return std::nullopt;
            start = *a;
            end = *b;
        } else {
            auto a = parse_port_number(part);
            if (!a) return std::nullopt;
            start = end = *a;
        }
        if (start < end) has_span = true;
        unique_push(out, std::to_string(start) + ":" + std::to_string(end));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // A lone port offers no choice: "443" and "443-443" are refused, "443,444" is accepted.
    if (!has_span && out.size() < 2) return std::nullopt;
    return out;
}

Hy2PinMap active_hy2_pinned_endpoints(const std::optional<std::string>& running_config) {
    Hy2PinMap out;
    if (!running_config) return out;
    json doc = parse_json_or_discarded(*running_config);
    if (doc.is_discarded() || !doc.is_object()) return out;
    for (const auto& ob : mutable_map_list_at(doc, "outbounds")) {
        auto type = get_string_value(ob, "type");
        if (!type || !iequals_ascii(*type, "hysteria2")) continue;
        // build_hysteria writes this field only when hopping is in use, so an outbound without it
        // holds no pin to carry over.
        if (!ob.contains("server_ports")) continue;
        auto tag = get_string_value(ob, "tag");
        auto server = get_string_value(ob, "server");
        // The literal check must precede make_address below, which throws on text that is not an
        // address.
        if (!tag || !server || !is_ipv4_literal(*server)) continue;
        std::string sni;
        if (auto tls = ob.find("tls"); tls != ob.end() && tls->is_object())
            if (auto s = tls->find("server_name"); s != tls->end() && s->is_string()) sni = trim(s->get_ref<const std::string&>());
        out[*tag] = Hy2PinnedEndpoint{sni, asio::ip::make_address(*server)};
    }
    return out;
}

bool active_hy2_pin_matches(const std::string& address, const std::string& source_host, const Hy2PinnedEndpoint& pin) {
    // For a host name the IP is not compared: the pin is kept when the node's host, its source
    // host and the pin's TLS name agree, ignoring case. For a literal the IP must be equal and the
    // TLS name must match exactly.
    if (!is_ip_literal(address))
        return iequals_ascii(address, source_host) && iequals_ascii(pin.tls_server_name, source_host);
    asio::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    return !ec && ip == pin.pinned_ip && pin.tls_server_name == source_host;
}

Task<std::variant<asio::ip::address, std::string>> resolve_hy2_ipv4(std::string host, std::int64_t port) {
    using R = std::variant<asio::ip::address, std::string>;
    if (port < 0 || port > 65535) co_return R{std::string("invalid-port")};
    // getaddrinfo on its own thread, so a hung resolver cannot hold the render past the bound.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    std::thread([promise, host, port] {
        // The family is left at zero, so IPv6 results may come back too; the loop below takes the
        // first IPv4 one, and a host with none gives "no-ipv4-address".
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
        if (rc != 0) {
            promise->set_value(R{std::string("dns-error")});
            return;
        }
        R result{std::string("no-ipv4-address")};
        for (addrinfo* p = res; p; p = p->ai_next) {
            if (p->ai_family == AF_INET) {
                auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
                asio::ip::address_v4::bytes_type b;
                // Both sides hold the bytes in network order, so no swap is needed.
                std::memcpy(b.data(), &sin->sin_addr, 4);
                result = R{asio::ip::address(asio::ip::address_v4(b))};
                break;
            }
        }
        freeaddrinfo(res);
        promise->set_value(std::move(result));
    }).detach();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto deadline = std::chrono::steady_clock::now() + hy2_lookup_timeout;
    // Polls every 5 ms through a timer, so the executor's thread stays free in between. Readiness
    // is tested before the deadline, so an answer that has arrived is used even if the time is
    // just up.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= deadline) co_return R{std::string("dns-timeout")};
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return future.get();
}

Task<Hy2PinMap> resolve_hy2_port_hopping_pins(const RenderSettings& settings, const json& login_data,
                                              const RenderSelection& selection,
                                              std::optional<std::string> running_config) {
    Hy2PinMap pins;
    if (!settings.hy2_port_hopping_enabled) co_return pins;
    const json* package = resolve_package_from_login_data(login_data, selection.product_sid);
    if (!package) co_return pins;
    const Hy2PinMap running = active_hy2_pinned_endpoints(running_config);
    std::vector<Lookup> queue;
    for (const auto& node : mutable_map_list_at(*package, "node")) {
        auto type = get_string_value(node, "type");
        if (!type || !iequals_ascii(*type, "hysteria2")) continue;
        if (!hysteria2_server_ports(node)) continue;
        auto tag = get_string_value(node, "id");
        auto endpoint = resolve_endpoint(node);
        if (!tag || !endpoint) continue;
        // The name for TLS: the node's snidomain, else its host if that is a name, else empty for
        // an IP literal.
        std::string source_host = get_string_value(node, "snidomain").value_or(is_ip_literal(endpoint->host) ? std::string() : endpoint->host);
        // Reusing the running pin skips the look-up and keeps the server address the same from one
        // render to the next, even if DNS would now answer differently.
        if (auto it = running.find(*tag); it != running.end() && active_hy2_pin_matches(endpoint->host, source_host, it->second)) {
            pins[*tag] = it->second;
            spdlog::info("event=hy2.port_hopping.pin nodeTagHash={} sourceHostHash={} pinnedIpHash={} ipFamily={} portsInjected=true reason=active-runtime",
                         fp(*tag), fp(endpoint->host), fp(it->second.pinned_ip.to_string()), it->second.pinned_ip.is_v4() ? "ipv4" : "ipv6");
            continue;
        }
        if (is_ipv4_literal(endpoint->host)) {
            auto ip = asio::ip::make_address(endpoint->host);
            pins[*tag] = Hy2PinnedEndpoint{source_host, ip};
            spdlog::info("event=hy2.port_hopping.pin nodeTagHash={} sourceHostHash={} pinnedIpHash={} ipFamily=ipv4 portsInjected=true reason=literal-ip",
                         fp(*tag), fp(endpoint->host), fp(ip.to_string()));
            continue;
        }
        if (is_ipv6_literal(endpoint->host)) {
            spdlog::warn("event=hy2.port_hopping.pin nodeTagHash={} sourceHostHash={} portsInjected=false reason=literal-ipv6 fallback=single-port",
                         fp(*tag), fp(endpoint->host));
            // No pin is stored, so build_hysteria leaves the port ranges out for this node.
            continue;
        }
        queue.push_back(Lookup{*tag, endpoint->host, endpoint->port, source_host});
    }
    // At most four look-ups in flight.
    std::vector<std::variant<asio::ip::address, std::string>> results(queue.size());
    using namespace asio::experimental::awaitable_operators;
    auto one = [&](std::size_t i) -> Task<void> {
        // The bounds test lets the last group be short. Each call writes its own slot, so results
        // stay in queue order.
        if (i < queue.size()) results[i] = co_await resolve_hy2_ipv4(queue[i].host, queue[i].port);
        co_return;
    };
    // A group starts when the one before it has ended. Six look-ups run as 0 to 3, then 4 and 5,
    // with indices 6 and 7 returning at once; at 3 seconds each that is about 6 seconds at worst.
    for (std::size_t i = 0; i < queue.size(); i += 4) co_await (one(i) && one(i + 1) && one(i + 2) && one(i + 3));
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const auto& q = queue[i];
        if (auto* ip = std::get_if<asio::ip::address>(&results[i])) {
            pins[q.tag] = Hy2PinnedEndpoint{q.source_host, *ip};
            spdlog::info("event=hy2.port_hopping.pin nodeTagHash={} sourceHostHash={} pinnedIpHash={} ipFamily=ipv4 portsInjected=true reason=resolved",
                         fp(q.tag), fp(q.host), fp(ip->to_string()));
        } else {
            spdlog::warn("event=hy2.port_hopping.pin nodeTagHash={} sourceHostHash={} portsInjected=false reason={} fallback=single-port",
                         fp(q.tag), fp(q.host), std::get<std::string>(results[i]));
        }
    }
    co_return pins;
}

std::optional<json> build_hysteria(std::optional<std::string> credential, const std::string& tag,
                                   const NodeEndpoint& endpoint, const json& node, bool hy2_port_hopping_enabled,
                                   const std::optional<Hy2PinnedEndpoint>& pin) {
    if (!credential) return std::nullopt;
    // A pin that is not IPv4 does not replace the server and does not enable hopping by itself.
    const bool pinned = pin && pin->pinned_ip.is_v4();
    json out = json::object();
    out["type"] = "hysteria2";
    out["tag"] = tag;
    out["server"] = pinned ? pin->pinned_ip.to_string() : endpoint.host;
    out["server_port"] = endpoint.port;
    out["password"] = std::move(*credential);
    json tls = json::object();
    tls["enabled"] = true;
    // With a pinned address in "server" the host name is gone from there, so the pin's TLS name
    // stands in when the node has no snidomain.
    tls["server_name"] = get_string_value(node, "snidomain").value_or(pin ? pin->tls_server_name : std::string());
    out["tls"] = std::move(tls);
    if (auto obfs = get_string_value(node, "encryption")) out["obfs"] = json{{"type", "salamander"}, {"password", *obfs}};
    if (hy2_port_hopping_enabled) {
        // server_port is set already and stays in either case, so leaving server_ports out is
        // enough to fall back to one port.
        auto ranges = hysteria2_server_ports(node);
        if (!ranges) {
            spdlog::info("event=hy2.port_hopping.config nodeTagHash={} serverPinned={} portsInjected=false reason=invalid-ports fallback=single-port serverPort={}",
                         fp(tag), pinned, endpoint.port);
        } else if (is_ipv4_literal(endpoint.host) || pinned) {
            out["server_ports"] = *ranges;
            spdlog::info("event=hy2.port_hopping.config nodeTagHash={} serverPinned={} portsInjected=true", fp(tag), pinned);
        } else {
            spdlog::warn("event=hy2.port_hopping.config nodeTagHash={} serverPinned=false portsInjected=false reason=unresolved fallback=single-port",
                         fp(tag));
        }
    }
    return out;
}

}  // namespace ravu2::singbox
