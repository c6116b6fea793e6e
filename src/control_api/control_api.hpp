#pragma once
// Client side of the engine's Clash-style control API: base address, the
// per-process bearer secret and its history, the one request operation, the
// reachability probes and the readiness wait after an engine start.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "http/http_client.hpp"

namespace ravu2::control_api {

// "http://127.0.0.1:16756" unless SINGBOX_CLASH_API_URL or
// SINGBOX_CLASH_API_EXTERNAL_CONTROLLER say otherwise; never ends in "/".
std::string control_endpoint();

// "Content-Type" (only with a body), then "Authorization: Bearer <secret>".
std::vector<std::pair<std::string, std::string>> control_headers(bool has_body, std::string_view secret);

// The process-wide secret (CONTROL_API_SECRET): created on first use, then fixed.
const std::string& control_api_secret();
// 32 random bytes as URL-safe base64 without padding (43 characters), or a
// 32-digit MD5 hex fallback when the random source fails.
std::string generate_control_api_secret();
// The current secret first, then the stored history's other entries in order.
std::vector<std::string> control_api_secret_probe_order(App& app);

// Query values: application/x-www-form-urlencoded (space becomes "+").
std::string form_urlencode(std::string_view text);
// Path segments: percent-encoding with only unreserved characters kept (space
// becomes "%20"); the engine decodes path segments without turning "+" into a space.
std::string encode_path_segment(std::string_view text);

struct ControlRequest {
    std::string path_or_url;  // "/version", or a complete URL with is_absolute_url
    std::string method = "GET";
    std::optional<json> body;
    std::uint64_t timeout_ms = 1500;
    bool is_absolute_url = false;
};

// One control-API request. Any response is returned whatever its status;
// failures are "SINGBOX_CONTROL_TIMEOUT" or "SINGBOX_CONTROL_UNREACHABLE".
//
// The awaitable operations here take their arguments by reference and copy them
// when they start; await them at once, with arguments that are named values
// (GCC 12 mishandles temporaries and by-value arguments inside co_await).
Task<Result<HttpResponse>> fetch_control_endpoint_with_secret(App& app, const HttpClient& client,
                                                              const ControlRequest& request, const std::string& secret);
Task<Result<HttpResponse>> fetch_control_endpoint(App& app, const HttpClient& client, const ControlRequest& request);
// With the shared HTTP client of the state.
Task<Result<HttpResponse>> fetch_control_endpoint(App& app, const ControlRequest& request);

// GET "/version" with the given secret answered 2xx.
Task<bool> control_api_version_reachable_with_secret(App& app, const HttpClient& client, const std::string& secret);

enum class SecretMatch { Current, Older, None };
// Tries the probe order until one secret is answered.
Task<SecretMatch> probe_control_api_secrets(App& app, const HttpClient& client);

// Liveness check of the engine child: none while it runs, else the error the
// wait ends with (for example the start's "engine exited" error).
using EngineLiveness = std::function<std::optional<AppError>()>;

// Waits until GET "/version" answers 2xx to the current secret: up to 200
// attempts 300 ms apart, ended at once with the liveness check's error when
// the engine has exited. An empty liveness check never ends the wait early.
Task<Status> wait_for_control_api_ready(App& app, const HttpClient& client, const EngineLiveness& engine_liveness);
Task<Status> wait_for_control_api_ready(App& app, const HttpClient& client);

// PUT "/proxies/<selector>" {"name": target}.
Task<Status> select_outbound(App& app, const HttpClient& client, const std::string& selector_tag,
                             const std::string& outbound_tag);

// "200 OK", "404 Not Found", "599 <unknown status code>".
std::string status_with_reason(long status);

}  // namespace ravu2::control_api
