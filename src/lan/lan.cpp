/*
 * Finds the IPv4 addresses under which this machine can be reached on its local network, and tests
 * whether that network works. Addresses come from the output of the ip command, filtered, sorted
 * and with duplicates removed; when none remain, the source address the kernel picks for a
 * configured endpoint is used. Readiness is tested by connecting to several endpoints at once and
 * accepting the first success. Both the fallback and the probes split their "host:port" text in
 * the same way. The firewall status validates a port and gives a fixed answer.
 */
#include "lan/lan.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "control_api/engine_control_config.hpp"
#include "runtime/control_inputs.hpp"
#include "runtime/task_group.hpp"
#include "core/text.hpp"

namespace ravu2::lan {

namespace {

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:443" gives "::1" and "443". An
// empty host or port gives nullopt; whether the port is a valid number or service name is left to
// the resolver.
std::optional<std::pair<std::string, std::string>> split_endpoint(const std::string& endpoint) {
    auto colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == endpoint.size()) return std::nullopt;
    std::string host = endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{host, endpoint.substr(colon + 1)};
}

// True when a TCP connection succeeds before the timeout; failures of any sort give false. The
// endpoint is taken by value because the coroutine can outlive the caller's string.
Task<bool> probe_endpoint(std::string endpoint, std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto parts = split_endpoint(endpoint);
    if (!parts) co_return false;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer timer(executor, timeout);
    // A refusal must end the race at once, so the attempt reports it instead of throwing.
    auto attempt = [&]() -> Task<bool> {
        try {
            auto results = co_await resolver.async_resolve(parts->first, parts->second, asio::use_awaitable);
            co_await asio::async_connect(socket, results, asio::use_awaitable);
            co_return true;
        } catch (...) {
            co_return false;
        }
    };
    try {
        auto connect_op = attempt();
        auto timer_op = timer.async_wait(asio::use_awaitable);
        // The operator waits for the first side that finishes without an exception and cancels the
        // other.
        auto race = std::move(connect_op) || std::move(timer_op);
        auto outcome = co_await std::move(race);
        // Index 0 means the attempt finished first, and its value says whether it connected. A
        // quick refusal gives index 0 with false; an expired timer gives index 1.
        co_return outcome.index() == 0 && std::get<0>(outcome);
    } catch (...) {
        co_return false;
    }
}

}  // namespace

ordered_json to_json(const LanAddressItem& item) { return ordered_json{{"name", item.name}, {"ip", item.ip}}; }

bool is_usable_ipv4(std::string_view text) {
    in_addr addr{};
    std::string s(text);
    if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return false;
    // The address arrives in network byte order; without ntohl the shifts would pick the wrong
    // octets on a little-endian machine.
    const std::uint32_t v = ntohl(addr.s_addr);
    const unsigned a = v >> 24, b = (v >> 16) & 0xFF, d = v & 0xFF;
    if (v == 0) return false;
    if (a == 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (d == 0 || d == 255) return false;
    return true;
}

std::vector<LanAddressItem> parse_lan_listing(std::string_view output) {
    std::vector<LanAddressItem> items;
    const std::string text = to_valid_utf8(output);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 4) continue;
        std::string ip = fields[3].substr(0, fields[3].find('/'));
        if (!is_usable_ipv4(ip)) continue;
        items.push_back({fields[1], ip});
    }
    std::stable_sort(items.begin(), items.end(), [](const LanAddressItem& x, const LanAddressItem& y) {
        if (x.ip != y.ip) return x.ip < y.ip;
        return x.name < y.name;
    });
    items.erase(std::unique(items.begin(), items.end(),
                            [](const LanAddressItem& x, const LanAddressItem& y) { return x.ip == y.ip; }),
                items.end());
    return items;
}

// Asks the kernel which local address it would use to reach the endpoint. Connecting a UDP socket
// sends no packet; it only selects a route and a source address, which getsockname then reads.
// Name resolution may block.
std::optional<std::string> route_local_address(const std::string& endpoint) {
    auto parts = split_endpoint(endpoint);
    if (!parts) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
    // Frees the resolver's list on each later return, including the one for a failed socket.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> holder(res, freeaddrinfo);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
            char buf[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
        }
    }
    close(fd);
    return out;
}

std::vector<LanAddressItem> local_lan_address_items() {
    auto output = runtime::run_capture({"ip", "-o", "-4", "addr", "show", "scope", "global"});
    // A command that failed counts as empty output and so leads to the fallback below.
    auto items = parse_lan_listing(output.value_or(""));
    if (!items.empty()) return items;
    auto local = route_local_address(runtime::engine_control_endpoints().lan_fallback_endpoint);
    // The fallback address must pass the same filter as listed ones, so a loopback route yields an
    // empty list.
    if (local && is_usable_ipv4(*local)) return {LanAddressItem{"LAN", *local}};
    return {};
}

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> out;
    for (auto& item : local_lan_address_items()) out.push_back(std::move(item.ip));
    return out;
}

Task<bool> is_physical_network_ready(App& app) {
    (void)app;
    const auto endpoints = runtime::engine_control_endpoints().physical_probe_endpoints;
    if (endpoints.empty()) co_return false;
    const auto timeout = runtime::engine_control_timings().physical_probe_timeout;
    runtime::TaskGroup<bool> group(co_await asio::this_coro::executor, endpoints.size());
    // Each probe gets its own copy of the endpoint, because an early success destroys this vector
    // while other probes may still be running.
    for (const auto& e : endpoints) group.spawn(probe_endpoint(e, timeout));
    while (group.pending() > 0) {
        auto [index, ok] = co_await group.next();
        (void)index;
        // A probe that ended without a result counts as a failure, and the loop waits for the next
        // one.
        if (ok && *ok) co_return true;  // the remaining probes end by their own time-out
    }
    co_return false;
}

// A payload that is not an object, a missing port, a non-integer and a port such as 1023 all give
// the same error. The port is only validated; it does not change the answer.
Result<json> lan_firewall_status(const json& payload) {
    bool valid = false;
    if (payload.is_object()) {
        auto it = payload.find("port");
        if (it != payload.end()) {
            auto port = runtime::json_non_negative_integer(*it);
            valid = port && *port >= 1024 && *port <= 65535;
        }
    }
    if (!valid) return fail("VALIDATION_ERROR", "port must be between 1024 and 65535");
    return json{{"isSupported", false}, {"allowsInbound", true}, {"tunReady", false}};
}

}  // namespace ravu2::lan
