// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "control_api/control_api.hpp"


#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include <openssl/evp.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <unistd.h>

#include "control_api/engine_control_config.hpp"
#include "store/device_store.hpp"

namespace ravu2::control_api {

namespace {

constexpr std::string_view kDefaultController = "127.0.0.1:16756";

// Fills the whole buffer or returns false, so a caller must not use the bytes after a false.
// getrandom may deliver fewer bytes than asked for, hence the loop that advances by got.
bool fill_random(unsigned char* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything; ask again. Any other
            // error leaves the loop with got short of len, which leads to the device below.
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got == len) return true;
    // The random device where the call is unavailable.
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr) return false;
    // Starts again at the front of the buffer, overwriting whatever getrandom had already
    // delivered; a short read counts as failure.
    bool ok = std::fread(buf, 1, len, f) == len;
    std::fclose(f);
    return ok;
}

// Each group of three bytes becomes four characters of six bits each. For the 32-byte secret the
// loop runs ten times (40 characters) and leaves two bytes, which give three more: 43 in all.
std::string base64url_nopad(const unsigned char* data, std::size_t len) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < len; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // A single byte left over holds 8 bits, so two characters carry it, the second padded with
    // four zero bits. Two bytes left over need three characters. When nothing is left neither
    // branch runs, and no "=" is ever appended.
    if (len - i == 1) {
        unsigned v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (len - i == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// Two lowercase digits per digest byte, so the 16 bytes of MD5 give 32 characters. The three-byte
// buffer holds both digits and the terminator that snprintf writes.
std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// Shared by form_urlencode (form true) and encode_path_segment (form false), which differ in three
// characters. "a b~*" becomes "a+b%7E*" as a form value and "a%20b~%2A" as a path segment.
// Encoding works byte by byte, so a UTF-8 "é" becomes "%C3%A9".
std::string percent_encode(std::string_view text, bool form) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be negative
    // and c >> 4 would index outside the hex table.
    for (unsigned char c : text) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (form && c == '*') out += '*';
        else if (!form && c == '~') out += '~';
        else if (form && c == ' ') out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// A complete URL wins over the host-and-port variable, which is not even read in that case. The
// environment is consulted on each call, so the result is not fixed the way the secret is.
// Trailing slashes go because request paths such as "/version" bring their own.
std::string control_endpoint() {
    std::string base;
    if (auto url = env_non_empty("SINGBOX_CLASH_API_URL")) {
        base = *url;
    } else {
        auto controller = env_non_empty("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER");
        base = "http://" + controller.value_or(std::string(kDefaultController));
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::vector<std::pair<std::string, std::string>> control_headers(bool has_body, std::string_view secret) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (has_body) headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Authorization", "Bearer " + std::string(secret));
    return headers;
}

// Called once through control_api_secret; calling it directly yields a different value that the
// rest of the process does not use.
std::string generate_control_api_secret() {
    unsigned char bytes[32];
    if (fill_random(bytes, sizeof bytes)) return base64url_nopad(bytes, sizeof bytes);
    spdlog::warn("[sing-box] Failed to read system random for Control API secret; using fallback entropy");
    char name[32] = {0};
    std::string thread_name = "main";
    // The name stays "main" when the lookup fails or the thread has no name. It is one of three
    // parts hashed below, next to the clock and the process id.
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') thread_name = name;
    return md5_hex(std::to_string(now_ms_u64()) + ":" + std::to_string(getpid()) + ":" + thread_name);
}

// The static local is initialised exactly once even when several threads arrive together, so all
// requests of this process carry the same secret and the returned reference stays valid.
const std::string& control_api_secret() {
    static const std::string secret = generate_control_api_secret();
    return secret;
}

std::vector<std::string> control_api_secret_probe_order(App& app) {
    std::vector<std::string> order{control_api_secret()};
    auto history = store::load_control_api_secret_history(app);
    // An unreadable history is not fatal: the order then holds just the current secret, and the
    // probe can still find an engine that uses it.
    if (!history) {
        spdlog::warn("[sing-box] Failed to load Control API secret history: {}", to_debug_string(history.error()));
        return order;
    }
    for (auto& s : *history) {
        // Skips the current secret and repeats inside the history, so no secret is tried twice.
        // With A current and a history of B, A, B the order is A, B.
        if (std::find(order.begin(), order.end(), s) == order.end()) order.push_back(std::move(s));
    }
    return order;
}

std::string form_urlencode(std::string_view text) { return percent_encode(text, true); }
std::string encode_path_segment(std::string_view text) { return percent_encode(text, false); }

Task<Result<HttpResponse>> fetch_control_endpoint_with_secret(App& app, const HttpClient& client,
                                                              const ControlRequest& request_ref, const std::string& secret_ref) {
    // The copies live in the coroutine frame and so outlast the suspension below, whatever happens
    // to the caller's arguments. The client is not copied and must stay alive until the request
    // has ended.
    const ControlRequest request = request_ref;
    const std::string secret = secret_ref;
    HttpRequest req;
    req.method = request.method;
    req.url = request.is_absolute_url ? request.path_or_url : control_endpoint() + request.path_or_url;
    // The same has_value test decides both the Content-Type header and the dumped body, so the two
    // appear together or not at all.
    req.headers = control_headers(request.body.has_value(), secret);
    if (request.body) req.body = request.body->dump();
    req.timeout = std::chrono::milliseconds(request.timeout_ms);
    // The send runs through app.blocking rather than directly in the coroutine. The work captures
    // its own copy of req, which leaves this one available for the error details below.
    std::function<std::expected<HttpResponse, HttpError>()> work = [&client, req]() { return client.send(req); };
    auto op = app.blocking(std::move(work));
    auto outcome = co_await std::move(op);
    // An answer such as 401 or 503 also leaves here as a success; callers check the status
    // themselves.
    if (outcome) co_return std::move(*outcome);
    const auto& err = outcome.error();
    // Only a timeout gets its own code, with the limit that was applied. Every other transport
    // error is reported as unreachable, with the client's message as the reason.
    if (err.kind == HttpErrorKind::Timeout) {
        co_return std::unexpected(app_error("SINGBOX_CONTROL_TIMEOUT", "Timed out while talking to sing-box control API",
                                            json{{"method", req.method}, {"url", req.url}, {"timeoutMs", request.timeout_ms}}));
    }
    co_return std::unexpected(app_error("SINGBOX_CONTROL_UNREACHABLE", "Cannot reach sing-box control API",
                                        json{{"method", req.method}, {"url", req.url}, {"reason", err.message}}));
}

Task<Result<HttpResponse>> fetch_control_endpoint(App& app, const HttpClient& client, const ControlRequest& request_ref) {
    const ControlRequest request = request_ref;
    const std::string secret = control_api_secret();
    co_return co_await fetch_control_endpoint_with_secret(app, client, request, secret);
}

Task<Result<HttpResponse>> fetch_control_endpoint(App& app, const ControlRequest& request_ref) {
    const ControlRequest request = request_ref;
    const std::string secret = control_api_secret();
    const auto client = app.state().http_client;
    co_return co_await fetch_control_endpoint_with_secret(app, *client, request, secret);
}

Task<bool> control_api_version_reachable_with_secret(App& app, const HttpClient& client, const std::string& secret_ref) {
    const std::string secret = secret_ref;
    const ControlRequest req{.path_or_url = "/version", .timeout_ms = runtime::engine_control_timings().version_timeout_ms};
    auto r = co_await fetch_control_endpoint_with_secret(app, client, req, secret);
    // A transport error and a status outside 2xx both give false, so a caller cannot tell a silent
    // engine from one that rejects the secret.
    co_return r && r->status >= 200 && r->status <= 299;
}

Task<SecretMatch> probe_control_api_secrets(App& app, const HttpClient& client) {
    const std::string current = control_api_secret();
    const auto order = control_api_secret_probe_order(app);
    for (const auto& secret : order) {
        if (co_await control_api_version_reachable_with_secret(app, client, secret))
            co_return secret == current ? SecretMatch::Current : SecretMatch::Older;
    }
    co_return SecretMatch::None;
}

Task<Status> wait_for_control_api_ready(App& app, const HttpClient& client) {
    // An empty function tests false in the wait loop, which therefore skips the liveness check.
    const EngineLiveness none;
    co_return co_await wait_for_control_api_ready(app, client, none);
}

Task<Status> wait_for_control_api_ready(App& app, const HttpClient& client, const EngineLiveness& liveness_ref) {
    const EngineLiveness engine_liveness = liveness_ref;
    const auto& timings = runtime::engine_control_timings();
    // Read once, so the loop bound and the count in the final error agree even if the shared
    // timings change meanwhile. Zero attempts means an immediate failure without any request.
    const unsigned attempts = timings.readiness_attempts;
    const std::string secret = control_api_secret();
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        // Checked before each request, so an engine that has exited ends the wait with its own
        // error instead of a generic unreachable one.
        if (engine_liveness) {
            if (auto exited = engine_liveness()) co_return std::unexpected(std::move(*exited));
        }
        if (co_await control_api_version_reachable_with_secret(app, client, secret)) co_return Status{};
        // No pause follows the last attempt: 200 attempts have 199 pauses, about 59.7 seconds at
        // 300 ms, plus the time the requests themselves take.
        if (attempt < attempts) co_await sleep_for(timings.readiness_interval);
    }
    co_return fail("SINGBOX_CONTROL_UNREACHABLE", "Cannot reach sing-box control API after process start",
                   json{{"attempts", attempts}});
}

Task<Status> select_outbound(App& app, const HttpClient& client, const std::string& selector_ref,
                             const std::string& outbound_ref) {
    const std::string selector_tag = selector_ref;
    const std::string outbound_tag = outbound_ref;
    // The tag must stay one path segment, so a slash inside it is encoded: "a/b" gives
    // "/proxies/a%2Fb". The outbound tag travels in the JSON body and needs no such encoding.
    const ControlRequest req{.path_or_url = "/proxies/" + encode_path_segment(selector_tag),
                             .method = "PUT",
                             .body = json{{"name", outbound_tag}},
                             .timeout_ms = 2500};
    auto r = co_await fetch_control_endpoint(app, client, req);
    if (!r) {
        // Code and message of the transport error pass through unchanged; its details move one
        // level down under "details", or become null there, to make room for the two tags.
        json inner = r.error().details ? *r.error().details : json(nullptr);
        co_return fail(r.error().code, r.error().message,
                       json{{"selectorTag", selector_tag}, {"outboundTag", outbound_tag}, {"details", inner}});
    }
    if (r->status >= 200 && r->status <= 299) co_return Status{};
    // The engine did answer here, so the error carries its status and raw body rather than a
    // transport reason.
    co_return fail("SINGBOX_SELECTOR_RESPONSE_ERROR", "sing-box selector update failed",
                   json{{"selectorTag", selector_tag}, {"outboundTag", outbound_tag}, {"status", r->status}, {"body", r->body}});
}

std::string status_with_reason(long status) {
    static const std::map<long, std::string_view> reasons = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {413, "Payload Too Large"},
        {415, "Unsupported Media Type"}, {418, "I'm a teapot"}, {422, "Unprocessable Entity"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    // The number is printed even when the table has no reason phrase for it.
    auto it = reasons.find(status);
    return std::to_string(status) + " " + std::string(it == reasons.end() ? "<unknown status code>" : it->second);
}

}  // namespace ravu2::control_api
