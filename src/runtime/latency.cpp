/*
 * Measures how long nodes and the running proxy outbounds take to respond. While the VPN runs, the
 * engine's control API is asked to test an outbound by its tag; otherwise the node's own address
 * is timed with a plain TCP connect on a blocking worker. Both routes give an optional number of
 * milliseconds, where none means that no figure was obtained, and the two public tests turn that
 * into JSON null or an error. Node tests run in small batches and also update the latency cache in
 * the shared state.
 */
#include "runtime/latency.hpp"
#include "core/diagnostic_timeline.hpp"
#include "store/login_store.hpp"
#include "core/json_strict.hpp"


#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control_api/control_api.hpp"
#include "control_api/engine_control_config.hpp"
#include "runtime/control_inputs.hpp"
#include "runtime/selectors.hpp"
#include "runtime/task_group.hpp"
#include "core/text.hpp"

namespace ravu2::runtime {

namespace {

// Accepts integers, floats and numeric strings. Fractions are cut, so 12.9 gives 12 and 0.4 gives
// 0, which delay_from_answer() then passes over.
std::optional<std::uint64_t> delay_value(const json& v) {
    if (auto n = json_non_negative_integer(v)) return n;
    if (v.is_number_integer()) return std::nullopt;  // negative
    double d = 0;
    if (v.is_number_float()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        auto p = parse_number(&v, true);
        if (!p) return std::nullopt;
        d = *p;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    // As a double this constant rounds to 2^64, and converting a value that large to uint64 is
    // undefined, so it is capped first.
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// Takes an integer or a decimal string from 1 to 65535. " +443 " gives 443; "0", "70000", "44a"
// and the JSON float 443.0 give none.
std::optional<std::uint16_t> parse_port(const json& v) {
    if (v.is_number_integer()) {
        auto u = json_non_negative_integer(v);
        if (u && *u >= 1 && *u <= 65535) return static_cast<std::uint16_t>(*u);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string t = trim(v.get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') t.erase(0, 1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    // The digits are already checked, so from_chars can still fail here only when the number is
    // too large for unsigned.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || p != t.data() + t.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Must run on a thread that may block. The timeout bounds only the wait for the connection, not
// the name lookup before it, while the result counts from `started` and so includes both. The
// first address the resolver returns is the one tried.
std::optional<std::uint64_t> blocking_tcp_connect_ms(const std::string& host, std::uint16_t port,
                                                     std::chrono::milliseconds timeout,
                                                     std::chrono::steady_clock::time_point started) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> holder(res, freeaddrinfo);
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) return std::nullopt;
    bool ok = false;
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        // A non-blocking connect reports its end by making the socket writable, and a refused
        // connection does so too. SO_ERROR tells the two apart; a poll timeout leaves ok false.
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    close(fd);
    if (!ok) return std::nullopt;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Whole milliseconds are counted, so a connect of 0.4 ms comes out as 0 and is raised to 1.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max<long long>(0, elapsed)));
}

// The reported latency: the measured milliseconds, never below 1.
json shown_latency(const std::optional<std::uint64_t>& measured) {
    if (!measured) return nullptr;
    return std::max<std::uint64_t>(1, *measured);
}

}  // namespace

std::optional<std::uint64_t> delay_from_answer(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    // The first key with a positive value wins, and an unusable one does not stop the search:
    // {"delay": 0, "latency": 87} gives 87.
    for (const char* key : {"delay", "latency", "value"}) {
        auto it = answer.find(key);
        if (it == answer.end()) continue;
        if (auto v = delay_value(*it); v && *v > 0) return v;
    }
    return std::nullopt;
}

Task<std::optional<std::uint64_t>> test_outbound_delay(App& app, const HttpClient& client, const std::string& tag_ref,
                                                       const std::string& url_ref, std::uint64_t timeout_ms) {
    const std::string url = url_ref;
    const std::string trimmed = trim(tag_ref);
    if (trimmed.empty()) co_return std::nullopt;
    // The tag becomes a path segment and the test address a query value, so each gets its own
    // encoding; a slash in a tag must not split the path.
    std::string full = control_api::control_endpoint() + "/proxies/" + control_api::encode_path_segment(trimmed) +
                       "/delay?timeout=" + std::to_string(timeout_ms) + "&url=" + control_api::form_urlencode(url);
    // The request is given 1500 ms more than the engine's own test, so the engine can still answer
    // when its test runs out: 5000 becomes 6500.
    const control_api::ControlRequest request{.path_or_url = full, .timeout_ms = timeout_ms + 1500, .is_absolute_url = true};
    auto r = co_await control_api::fetch_control_endpoint(app, client, request);
    if (!r || r->status < 200 || r->status > 299) co_return std::nullopt;
    json answer = parse_json_or_discarded(r->body);
    if (answer.is_discarded()) co_return std::nullopt;
    co_return delay_from_answer(answer);
}

// Gives the host and port for a direct test, or none when the node lacks a usable one. Brackets
// are removed because the resolver wants a bare IPv6 address: "[::1]" becomes "::1".
std::optional<std::pair<std::string, std::uint16_t>> resolve_tcp_test_target(const json& node) {
    if (!node.is_object()) return std::nullopt;
    auto addr = node.find("address");
    if (addr == node.end() || !addr->is_string()) return std::nullopt;
    std::string host = trim(addr->get_ref<const std::string&>());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = trim(host.substr(1, host.size() - 2));
    if (host.empty()) return std::nullopt;
    auto type = node.find("type");
    // For this type the port is fixed and client_port is not looked at, so a node without one can
    // still be tested.
    if (type != node.end() && type->is_string() && to_lower_unicode(trim(type->get_ref<const std::string&>())) == "hysteria2")
        return std::pair{host, std::uint16_t{2333}};
    auto port = node.find("client_port");
    if (port == node.end()) return std::nullopt;
    auto p = parse_port(*port);
    if (!p) return std::nullopt;
    return std::pair{host, *p};
}

Task<std::optional<std::uint64_t>> measure_tcp_latency(App& app, const std::string& host_ref, std::uint16_t port,
                                                       std::chrono::milliseconds timeout) {
    const std::string host = host_ref;
    // The clock starts before the work is handed over, so a wait for a free worker counts towards
    // the latency.
    const auto started = std::chrono::steady_clock::now();
    try {
        // The host is captured by value, giving the worker its own string. An exception from the
        // hand-over or the work ends as none, like a failed connect.
        std::function<std::optional<std::uint64_t>()> work = [host, port, timeout, started]() {
            return blocking_tcp_connect_ms(host, port, timeout, started);
        };
        auto op = app.blocking(std::move(work));
        co_return co_await std::move(op);
    } catch (...) {
        co_return std::nullopt;
    }
}

// Tests the nodes named in "nodeIds" and answers with the mode and one entry per finished test, in
// the order of the normalized ids. A saved login is required, since the node data comes from its
// cache.
Task<Result<json>> test_node_latency(App& app, const json& payload) {
    const json* ids_value = nullptr;
    if (payload.is_object()) {
        auto it = payload.find("nodeIds");
        if (it != payload.end()) ids_value = &*it;
    }
    const auto ids = normalize_node_ids(ids_value);
    auto login = store::load_login_cache_raw(app);
    if (!login) co_return std::unexpected(login.error());
    if (!*login) co_return fail("AUTH_REAUTH_REQUIRED", "Please login again to continue");
    BridgeState& state = app.state();
    // Read once, so the whole run uses one method and agrees with the reported mode even if the
    // VPN state changes meanwhile.
    const bool connected = state.vpn.runtime_connected();
    const std::string mode = connected ? "connect" : "tcp";
    const auto nodes = build_node_map(**login);
    auto client = state.http_client;
    const auto& timings = engine_control_timings();
    const std::string url = engine_control_endpoints().delay_test_url;

    // The captures live in this closure, not in the coroutine frames, so it must outlive the tasks
    // it starts; each batch is joined while it is still in scope. The node and id are parameters
    // by value, so each task owns its copies.
    auto measure = [&app, client, connected, url, &timings](std::optional<json> node,
                                                             std::string id) -> Task<std::optional<std::uint64_t>> {
        if (!node) co_return std::nullopt;
        if (connected) co_return co_await test_outbound_delay(app, *client, id, url, timings.delay_test_timeout_ms);
        auto target = resolve_tcp_test_target(*node);
        if (!target) co_return std::nullopt;
        co_return co_await measure_tcp_latency(app, target->first, target->second, timings.tcp_latency_timeout);
    };

    json results = json::array();
    // At most five tests run at once, and a batch ends before the next starts: 12 ids run as 5, 5
    // and 2.
    for (std::size_t start = 0; start < ids.size(); start += 5) {
        const std::size_t end = std::min(ids.size(), start + 5);
        TaskGroup<std::optional<std::uint64_t>> group(co_await asio::this_coro::executor, end - start);
        for (std::size_t i = start; i < end; ++i) {
            auto it = nodes.find(ids[i]);
            // An id missing from the login data is still spawned, with no node. It finishes as
            // unmeasured and shows up with a null latency.
            group.spawn(measure(it == nodes.end() ? std::nullopt : std::optional<json>(it->second), ids[i]));
        }
        auto measured = co_await group.join_all();
        for (std::size_t i = start; i < end; ++i) {
            // Two levels of optional: the outer one is empty when the task failed, the inner one
            // when it finished without a figure. The second case still overwrites the cache entry
            // and is reported as null.
            const auto& m = measured[i - start];
            if (!m) continue;  // the task failed: no result for this node
            state.node_latency_cache.with([&](auto& cache) { cache[ids[i]] = *m; });
            results.push_back(json{{"nodeId", ids[i]}, {"latencyMs", shown_latency(*m)}});
        }
    }
    co_return json{{"mode", mode}, {"results", std::move(results)}};
}

// Tests the main selector, then the chain outbound if a chain is configured. With mode "none" a
// missing main figure is an error; with a chain, one figure is enough and the other is reported as
// null.
Task<Result<json>> test_proxy_chain_latency(App& app) {
    BridgeState& state = app.state();
    if (!state.vpn.runtime_connected())
        co_return fail("VPN_NOT_CONNECTED", "Connect the VPN before testing the proxy chain");
    auto settings = load_control_settings(app);
    if (!settings) co_return std::unexpected(settings.error());
    auto client = state.http_client;
    const std::string url = engine_control_endpoints().delay_test_url;
    const auto timeout = engine_control_timings().delay_test_timeout_ms;
    const std::string main_tag = "selectorMain";
    const std::string chain_tag = "proxy-chain-out";
    auto main = co_await test_outbound_delay(app, *client, main_tag, url, timeout);
    auto to_json = [](const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); };
    if (trim(settings->proxy_chain_mode) == "none") {
        if (!main)
            co_return fail("PROXY_CHAIN_LATENCY_UNAVAILABLE", "The active proxy outbounds did not return latency results");
        co_return json{{"mainLatencyMs", *main}, {"chainLatencyMs", nullptr}};
    }
    auto chain = co_await test_outbound_delay(app, *client, chain_tag, url, timeout);
    if (!main && !chain)
        co_return fail("PROXY_CHAIN_LATENCY_UNAVAILABLE", "The active proxy outbounds did not return latency results");
    co_return json{{"mainLatencyMs", to_json(main)}, {"chainLatencyMs", to_json(chain)}};
}

}  // namespace ravu2::runtime
