// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http/json_request.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "http/curl_library.hpp"

namespace ravu2::http {
namespace {

bool is_content_type(const std::string& name) {
    // The length must be checked first: std::equal reads as many characters of the literal as name
    // has, and would run past its end for a longer name.
    if (name.size() != 12) return false;
    return std::equal(name.begin(), name.end(), "content-type",
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// A header name is a token; a value holds no CR, LF or NUL.
bool header_ok(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        // Leaves the visible ASCII characters 33 to 126 without the colon. "X Id" fails on its
        // space (32), and bytes of non-ASCII text fail because they are read as unsigned.
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
    // before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

// Translates the request for HttpClient::send and the failure back into the caller's codes. A
// reply such as 404 or 500 is a success here, so callers must check the status themselves.
Result<HttpResponse> request_json_blocking(const HttpClient& client, const JsonRequest& request) {
    HttpRequest req;
    req.method = request.method;
    req.url = request.url;
    bool has_content_type = false;
    for (const auto& [k, v] : request.headers) {
        if (!header_ok(k, v)) {
            // A bad header ends the call before anything is sent. The reason names the header but
            // leaves out its value.
            return fail(request.unreachable_code, request.unreachable_message,
                        json{{"method", request.method}, {"url", request.url}, {"reason", "invalid header " + k}});
        }
        if (is_content_type(k)) has_content_type = true;
        req.headers.emplace_back(k, v);
    }
    if (request.body) {
        req.body = request.body->dump();
        if (!has_content_type) req.headers.emplace_back("Content-Type", "application/json");
    } else if (request.method == "POST") {
        // An empty body, unlike an absent one, makes set_method_and_body hand libcurl a body of
        // size 0, so the POST goes out with an explicit zero length.
        req.body = std::string();
        req.headers.emplace_back("Content-Length", "0");
    }
    // curl counts in long milliseconds; anything beyond that is "no limit" (0).
    constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    // A timeout_ms of 10000 passes through unchanged. A given 0 also means no limit, since libcurl
    // reads it that way.
    req.timeout = std::chrono::milliseconds(request.timeout_ms >= kMaxMs ? 0 : static_cast<long>(request.timeout_ms));
    req.proxy = request.proxy;
    req.follow_redirects = request.follow_redirects;
    req.max_body_bytes = request.max_body_bytes;
    req.discard_body = request.discard_body;
    auto resp = client.send(req);
    if (resp) return std::move(*resp);
    if (resp.error().kind == HttpErrorKind::Timeout) {
        return fail(request.timeout_code, request.timeout_message,
                    json{{"method", request.method}, {"url", request.url}, {"timeoutMs", request.timeout_ms}});
    }
    return fail(request.unreachable_code, request.unreachable_message,
                json{{"method", request.method}, {"url", request.url}, {"reason", resp.error().message}});
}

Result<std::string> validate_http_url(std::string_view text) {
    const std::string input = trim(text);
    auto invalid = [] { return fail("VALIDATION_ERROR", "Invalid URL format"); };
    if (input.empty()) return invalid();
    // Scheme: an ASCII letter, then letters, digits, "+", "-" or ".", then ":".
    auto colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return invalid();
    std::string scheme = input.substr(0, colon);
    for (char& c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return invalid();
        c = static_cast<char>(std::tolower(u));
    }
    // Text without a scheme can end here too: "localhost:3000" reads as scheme "localhost" and
    // gets this message, not the format one.
    if (scheme != "http" && scheme != "https") return fail("VALIDATION_ERROR", "Only HTTP(S) URLs are allowed");
    // Control characters never make it into an opened address.
    for (unsigned char c : input) {
        if (c < 0x20 || c == 0x7f) return invalid();
    }
    // Special schemes treat "\" like "/".
    std::string normal = input;
    std::replace(normal.begin(), normal.end(), '\\', '/');

    CurlUrl u = parse_curl_url(normal, CURLU_URLENCODE);
    if (!u) return invalid();
    auto h = curl_url_part(u.get(), CURLUPART_HOST);
    if (!h || h->empty()) return invalid();
    // Only the host is lower-cased, because case can matter in the path and query.
    curl_library().url_set(u.get(), CURLUPART_HOST, lower_ascii(*h).c_str(), 0);
    curl_library().url_set(u.get(), CURLUPART_SCHEME, scheme.c_str(), 0);
    auto result = curl_url_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!result) return invalid();
    return *result;
}

Result<json> fetch_json_document(const HttpClient& client, const HttpRequest& request,
                                 const JsonDocumentMessages& messages) {
    auto resp = client.send(request);
    // A reply whose status line arrived but whose body broke, stalled or
    // overflowed is a document that cannot be read.
    const long status = resp ? resp->status : resp.error().status;
    if (status == 0) return fail("API_NETWORK_ERROR", messages.unreachable, json{{"reason", resp.error().message}});
    if (status < 200 || status > 299) return fail("API_HTTP_ERROR", messages.http_error, json{{"status", status}});
    if (!resp) return fail("API_INVALID_RESPONSE", messages.invalid, json{{"reason", resp.error().message}});
    auto parsed = parse_json_bounded(resp->body);
    if (!parsed) return fail("API_INVALID_RESPONSE", messages.invalid, json{{"reason", parsed.error()}});
    return std::move(*parsed);
}

}  // namespace ravu2::http
