#pragma once
// Two shared operations of the HTTP layer: one JSON request under a hard
// time-out with caller-chosen error codes, and the check that turns a URL text
// from a page or a remote document into its normalised http(s) form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "http/http_client.hpp"

namespace ravu2::http {

struct JsonRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<json> body;
    std::uint64_t timeout_ms = 10000;  // a value too large to represent means no limit
    std::string timeout_code;
    std::string timeout_message;
    std::string unreachable_code;
    std::string unreachable_message;
    // "http://host:port" or "socks5h://host:port"; none: no proxy.
    std::optional<std::string> proxy;
    bool follow_redirects = false;
    std::size_t max_body_bytes = 64u * 1024 * 1024;
    // Return once the response head is in; the body is not read.
    bool discard_body = false;
};

// Sends the request and returns the response whatever its status; a time-out
// or a failed send become the caller's codes with details
// {"method","url","timeoutMs"} / {"method","url","reason"}. Blocking: callers
// run it on the blocking pool.
Result<HttpResponse> request_json_blocking(const HttpClient& client, const JsonRequest& request);

// The words of the three ways fetching a JSON document fails.
struct JsonDocumentMessages {
    std::string unreachable;  // no status line arrived
    std::string http_error;   // a status outside 2xx
    std::string invalid;      // the body broke, stalled, overflowed or is not JSON
};

// Sends `request` and parses the body as JSON (nesting bounded). Failures are
// "API_NETWORK_ERROR" {"reason"}, "API_HTTP_ERROR" {"status"} and
// "API_INVALID_RESPONSE" {"reason"}, worded by `messages`. Blocking.
Result<json> fetch_json_document(const HttpClient& client, const HttpRequest& request,
                                 const JsonDocumentMessages& messages);

// Trims, parses as an absolute URL, requires http or https and returns the
// serialised form (lower-case scheme and host, default port dropped, empty
// path "/"). "VALIDATION_ERROR" "Invalid URL format" or "Only HTTP(S) URLs are allowed".
Result<std::string> validate_http_url(std::string_view text);

}  // namespace ravu2::http
