#pragma once
// The connectivity tests behind the checker channels: the maker's test
// configuration documents, trace pages, timed probes and address look-ups.

#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "http/http_client.hpp"

namespace ravu2::checker {

// "{engine download prefix}/json/{name}" for the three known documents.
Result<std::string> config_url(std::string_view name);
// {"ip", "loc", "raw"} of a key=value trace page.
json parse_cloudflare_trace(std::string_view text);

// The way out the desktop's other programs take: the shared client, with the
// desktop's proxy when one is applied.
struct NetworkPathClient {
    const HttpClient* client = nullptr;
    std::optional<std::string> proxy;
};
// `detected` is the desktop's proxy address as os_proxy reports it.
Result<NetworkPathClient> client_for_proxy(const HttpClient& shared, const std::optional<std::string>& detected);
Task<Result<NetworkPathClient>> client_for_active_network_path(App& app, const HttpClient& shared);

// Addresses a trace or probe may fetch: never "localhost" or an address
// literal of the loopback, private, link-local or unspecified ranges.
Status check_public_address(std::string_view url);

struct FetchOptions {
    std::string accept;
    bool no_cache = false;
    // Only public addresses, checked again at every redirect (addresses from remote documents).
    bool public_only = false;
    bool discard_body = false;
    std::size_t max_body_bytes = 64u * 1024 * 1024;
};
// One GET under the 8000 ms limit with the connectivity-test error wording;
// any status comes back.
Task<Result<HttpResponse>> fetch_response(App& app, NetworkPathClient client, std::string url, FetchOptions options);

// Channel bodies: the payload is the request's JSON payload.
Task<Result<json>> get_config(App& app, const json& payload);
Task<Result<json>> trace(App& app, const json& payload);
Task<Result<json>> probe(App& app, const json& payload);
Task<Result<json>> lookup_ip(App& app, const json& payload);
Task<Result<json>> lookup_ipv6(App& app);

// The look-up answer shaped into the seven result keys.
json shape_ip_lookup(const json& answer);
// application/x-www-form-urlencoded bytes of the text.
std::string form_encode(std::string_view text);

// The largest trace page read.
inline constexpr std::size_t kTraceBodyLimit = 64u * 1024;

}  // namespace ravu2::checker
