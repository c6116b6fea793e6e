// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "api/api_client.hpp"
#include "core/json_strict.hpp"

#include <memory>

#include <spdlog/spdlog.h>

#include "api/endpoints.hpp"
#include "core/text.hpp"

namespace ravu2::api {
namespace {

// Tells whether a value could break out of its header line: a CR or LF would start a new header,
// and a NUL could cut the value short.
bool has_forbidden_control(std::string_view s) {
    // The explicit length 3 keeps the NUL in the search set. Built from the pointer alone, the
    // view would end before it and a NUL would go unnoticed.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Looks at email, password and redirect path in that order, and the first bad one decides the
// error; absent values pass. request_blocking runs this once, ahead of both attempts, because
// send_single_request copies the values into headers without a check of its own.
Status check_header_values(const ApiCall& call) {
    if (call.email && has_forbidden_control(*call.email))
        return fail("VALIDATION_ERROR", "email must not contain line breaks or NUL characters");
    if (call.password && has_forbidden_control(*call.password))
        return fail("VALIDATION_ERROR", "password must not contain line breaks or NUL characters");
    if (call.redirect_path && has_forbidden_control(*call.redirect_path))
        return fail("VALIDATION_ERROR", "redirectPath must not contain line breaks or NUL characters");
    return {};
}

}  // namespace

std::chrono::milliseconds action_timeout(std::string_view action) {
    const auto t = api::account_timings();
    if (action == "login") return t.login_timeout;
    if (action == "getautoauth") return t.autoauth_timeout;
    if (action == "uploadnodelatency") return t.latency_upload_timeout;
    // Reached by every other action, including a different spelling such as "Login", since the
    // comparisons are case-sensitive.
    return t.default_api_timeout;
}

std::expected<HttpResponse, HttpError> send_single_request(const HttpClient& client, const std::string& endpoint,
                                                           const ApiCall& call) {
    HttpRequest req;
    req.method = "POST";
    req.url = endpoint;
    req.timeout = action_timeout(call.action);
    // A 3xx therefore comes back as it is, and the credential headers are not sent on to another
    // address. request_blocking reports it as API_HTTP_ERROR.
    req.follow_redirects = false;
    req.headers.emplace_back("User-Agent", std::string(api::kClientUserAgent));
    req.headers.emplace_back("X-User-Act", call.action);
    // A blank value counts as absent, so its header is left out; a non-blank one is sent
    // untrimmed. The password and redirect path follow the same rule.
    if (call.email && !is_blank(*call.email)) req.headers.emplace_back("X-User-Email", *call.email);
    if (call.password && !is_blank(*call.password)) req.headers.emplace_back("X-User-Password", *call.password);
    if (call.redirect_path && !is_blank(*call.redirect_path)) req.headers.emplace_back("X-Redirect-Path", *call.redirect_path);
    if (call.body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = call.body->dump();
    } else {
        req.body = std::string();  // an empty body, announced as Content-Length: 0
    }
    return client.send(req);
}

// Narrows the outcome step by step: failover, transport error, HTTP status, unreadable body, JSON
// shape, then the "result" field. Each step relies on the ones before it, so their order matters.
// It blocks for up to two time-outs, for example 12 s + 12 s for a login with the default timings.
Result<ordered_json> request_blocking(const HttpClient& client, const ApiCall& call, const std::string& primary,
                              const std::string& backup) {
    if (auto ok = check_header_values(call); !ok) return std::unexpected(ok.error());

    // A failure after the status line arrived is a reply whose body could not be
    // read: it is final (the service may already have acted on the request).
    auto status_of = [](const std::expected<HttpResponse, HttpError>& o) { return o ? o->status : o.error().status; };
    // Follows the address tried last, so that the error details name the server that gave the
    // final outcome.
    std::string endpoint = primary;
    auto outcome = send_single_request(client, primary, call);
    const long primary_status = status_of(outcome);
    // Status 0 means that no status line arrived. So 0 and 503 lead to the backup, while 302, 401
    // and 404 are final answers from a working service and are not repeated there.
    const bool failover = primary_status == 0 || (primary_status >= 500 && primary_status <= 599);
    if (failover) {
        spdlog::warn("[api] Primary endpoint [{}] failed. Trying backup endpoint [{}]...", primary, backup);
        endpoint = backup;
        // Replaces the primary's outcome. From here on the backup's answer alone decides, even if
        // it is worse than the first one.
        outcome = send_single_request(client, backup, call);
    }
    const long status = status_of(outcome);
    // Reading outcome.error() below depends on a received response having a non-zero status, so
    // that 0 can come from the error side alone.
    if (status == 0) {
        if (outcome.error().kind == HttpErrorKind::Timeout)
            return fail("API_REQUEST_TIMEOUT", "Remote API request timed out",
                        json{{"action", call.action}, {"endpoint", endpoint}});
        return fail("API_NETWORK_ERROR", "Failed to reach remote API",
                    json{{"action", call.action}, {"endpoint", endpoint}, {"reason", outcome.error().message}});
    }
    // Tested before the missing body: a 404 whose body could not be read is still reported with
    // its status, not as a parse failure.
    if (status < 200 || status > 299)
        return fail("API_HTTP_ERROR", "API responded with an HTTP error", json{{"status", status}, {"endpoint", endpoint}});
    // Here the status was 2xx but reading the body failed, so there is nothing to parse and
    // outcome->body must not be touched.
    if (!outcome)
        return fail("API_INVALID_RESPONSE", "Failed to parse API JSON response", json{{"reason", outcome.error().message}});

    // The depth limit makes a reply nested deeper than 128 levels end as API_INVALID_RESPONSE.
    auto parsed = parse_json_bounded<ordered_json>(outcome->body, kMaxReplyDepth);
    if (!parsed) return fail("API_INVALID_RESPONSE", "Failed to parse API JSON response", json{{"reason", parsed.error()}});
    ordered_json reply = std::move(*parsed);
    if (!reply.is_object()) return fail("API_INVALID_RESPONSE", "API returned non-object JSON");

    auto result = reply.find("result");
    if (result == reply.end() || !result->is_string())
        return fail("API_INVALID_RESPONSE", "API result field is invalid", json{{"action", call.action}});
    // Surrounding white space is tolerated but case is not: " success " is accepted, "Success"
    // ends as an invalid result field.
    const std::string r = trim(result->get_ref<const std::string&>());
    if (r == "success") return reply;
    if (r != "error") return fail("API_INVALID_RESPONSE", "API result field is invalid", json{{"action", call.action}});

    auto msg_it = reply.find("message");
    // A message that is missing, not a string or blank becomes "Unknown API error", which matches
    // no phrase in map_error_code and so gets AUTH_API_ERROR.
    std::string message =
        string_value(msg_it == reply.end() ? nullptr : &*msg_it).value_or("Unknown API error");
    // Worked out before the next statement moves the message away.
    std::string code = map_error_code(message);
    return fail(std::move(code), std::move(message), json{{"action", call.action}, {"apiResponse", json(reply)}});
}

// Takes the call by value so that it lives in the coroutine frame, as does the copy of the
// endpoints; the blocking work can then refer to both until it is awaited. The client is a
// reference, so the caller must keep it alive until the task has finished.
Task<Result<ordered_json>> request(App& app, const HttpClient& client, ApiCall call) {
    const auto ep = api::account_endpoints();
    // Blocking work captures frame locals by reference only (see run_blocking).
    auto send = [&client, &call, &ep]() { return request_blocking(client, call, ep.api_primary, ep.api_backup); };
    co_return co_await app.blocking(send);
}

// Searches for each phrase anywhere in the lower-cased message, so "Error: Invalid Action" gives
// AUTH_INVALID_ACTION. The phrases themselves must be written in lower case, and where a message
// holds two of them the earlier row wins.
std::string map_error_code(std::string_view message) {
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"email or password invalid", "AUTH_INVALID_CREDENTIALS"},
        {"email address already exists", "AUTH_EMAIL_ALREADY_EXISTS"},
        {"invalid email format", "AUTH_INVALID_EMAIL"},
        {"missing required fields", "AUTH_MISSING_REQUIRED_FIELDS"},
        {"client id not found", "AUTH_CLIENT_NOT_FOUND"},
        {"failed to create auto auth token", "AUTH_AUTOAUTH_CREATE_FAILED"},
        {"invalid action", "AUTH_INVALID_ACTION"},
    };
    const std::string lower = to_lower_unicode(message);
    for (const auto& [phrase, code] : kRows) {
        if (lower.find(phrase) != std::string::npos) return std::string(code);
    }
    return "AUTH_API_ERROR";
}

std::optional<std::string> string_value(const json* value) { return trimmed_string(value); }
std::optional<std::string> string_value(const ordered_json* value) { return trimmed_string(value); }

}  // namespace ravu2::api
