#pragma once
// The client of the service's one API endpoint: a POST to the same path on a
// primary and a backup base address, the operation named by the action
// header, credentials in further headers, a JSON reply whose "result" says
// whether the operation succeeded.

#include <chrono>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "http/http_client.hpp"

namespace ravu2::api {

struct ApiCall {
    std::string action;
    std::optional<std::string> email;
    std::optional<std::string> password;
    std::optional<std::string> redirect_path;
    std::optional<json> body;
};

// The time-out of one attempt for the action (exact match).
std::chrono::milliseconds action_timeout(std::string_view action);

// Primary first; on no response or a 5xx the backup once. Returns the whole
// reply object, its members in the order the service sent them, when "result"
// is "success", else the mapped AppError.
// Credentials or a redirect path holding CR, LF or NUL are refused with
// "VALIDATION_ERROR" before anything is sent; redirects are never followed.
Task<Result<ordered_json>> request(App& app, const HttpClient& client, ApiCall call);

// The same, with explicit endpoint URLs (blocking; used by `request`).
Result<ordered_json> request_blocking(const HttpClient& client, const ApiCall& call, const std::string& primary,
                              const std::string& backup);

// One attempt against one endpoint URL.
std::expected<HttpResponse, HttpError> send_single_request(const HttpClient& client, const std::string& endpoint,
                                                           const ApiCall& call);

// Service message -> error code by its first matching phrase.
std::string map_error_code(std::string_view message);

// A JSON text trimmed and non-blank, else none.
std::optional<std::string> string_value(const json* value);
std::optional<std::string> string_value(const ordered_json* value);

// Deepest nesting accepted in a service reply; deeper replies are invalid.
inline constexpr int kMaxReplyDepth = 128;

}  // namespace ravu2::api
