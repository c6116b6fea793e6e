#pragma once
// The core's one HTTP client: libcurl with TLS verification on, a total
// time-out per request, an optional proxy, streamed bodies and no connection
// reuse. Blocking: call it from the blocking pool.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravu2 {

struct HttpResponse {
    long status = 0;
    // Header names lower-cased; the last value of a repeated header wins.
    std::map<std::string, std::string> headers;
    // Every header line of the final response in arrival order (names
    // lower-cased), repeated headers included.
    std::vector<std::pair<std::string, std::string>> header_list;
    std::string body;
    std::string effective_url;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{30000};
    std::optional<std::chrono::milliseconds> connect_timeout;
    // "http://host:port" or "socks5h://host:port"; without it no proxy is used,
    // whatever the environment says.
    std::optional<std::string> proxy;
    bool follow_redirects = false;
    // Streaming: called for every chunk of the body; return false to abort.
    // When set, the response body is not collected.
    std::function<bool(std::string_view)> on_data;
    // Called once the status line and headers are in (for streamed downloads).
    std::function<void(long status, std::optional<long long> content_length)> on_headers;
    std::size_t max_body_bytes = 64u * 1024 * 1024;
    // Stop once the response head is in: the body is not read and the
    // response comes back with an empty body.
    bool discard_body = false;
    // Called once with the final response's status and headers (empty body),
    // before the first piece of the body or, for a bodiless answer, after the
    // transfer; return false to abort it.
    std::function<bool(const HttpResponse& head)> on_head;
    // Longest wait for the response head, and longest gap between two pieces of
    // the body once the head is in (a Timeout error either way; the total
    // `timeout` still applies unless it is 0).
    std::optional<std::chrono::milliseconds> head_timeout;
    std::optional<std::chrono::milliseconds> stall_timeout;
    // Refuse plain HTTP, redirects included.
    bool https_only = false;
};


enum class HttpErrorKind { Timeout, Connect, Tls, Aborted, TooLarge, InvalidUrl, Other };

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string message;
    // The response's status when its status line had arrived before the failure
    // (the body broke, stalled or was too large); 0 when no response came.
    long status = 0;
};

class HttpClient {
public:
    HttpClient();
    // Sends one request on its own connection.
    [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& req) const;

    // The CA bundle added to the system's trust store, if the build allows one (tests).
    const std::optional<std::string>& extra_ca_file() const { return ca_file_; }

    // libcurl connect-to entries ("host:port:connect-host:connect-port") taken
    // from the test overrides in builds that allow them; empty otherwise.
    const std::vector<std::string>& connect_to() const { return connect_to_; }

private:
    std::optional<std::string> ca_file_;
    std::vector<std::string> connect_to_;
};

std::string_view http_error_kind_name(HttpErrorKind k);

// The standard reason phrase of a status code; empty for a code without one here.
std::string_view http_reason_phrase(long status);

}  // namespace ravu2
