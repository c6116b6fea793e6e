// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "checker/checker.hpp"
#include "core/json_strict.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <memory>

#include "core/build_config.hpp"
#include "http/curl_library.hpp"
#include "http/json_request.hpp"
#include "os_proxy/os_proxy.hpp"
#include "core/text.hpp"

namespace ravu2::checker {
namespace {

// The names config_url accepts. They are matched exactly, so a caller's text cannot add path
// segments to the address.
constexpr std::array<std::string_view, 3> kConfigNames = {"stun.json", "reachable.json", "split.json"};
// Given to each request separately, so a chain of redirects that fetch_blocking follows itself can
// take longer in total.
constexpr std::uint64_t kFetchTimeoutMs = 8000;
// Hops count from 0, so a chain may make eleven requests; a redirect in the eleventh answer is an
// error.
constexpr int kMaxRedirects = 10;

using http::CurlUrl;
using http::curl_url_part;

// The flag lets libcurl parse schemes it does not support, so that check_public_address can report
// the scheme instead of a malformed address.
CurlUrl parse_url(std::string_view url) { return http::parse_curl_url(std::string(url), CURLU_NON_SUPPORT_SCHEME); }

bool refused_v4(const unsigned char* a) {
    return a[0] == 0 || a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

bool refused_v6(const unsigned char* a) {
    static constexpr unsigned char kZero[16] = {};
    if (std::equal(a, a + 15, kZero) && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
    if ((a[0] & 0xfe) == 0xfc) return true;                                     // unique local
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;                    // link-local
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(a, a + 12, kMapped)) return refused_v4(a + 12);
    return false;
}

AppError refused_address(std::string_view url) {
    return app_error("VALIDATION_ERROR", "Connectivity tests only reach public HTTP(S) addresses",
                     json{{"url", std::string(url)}});
}

// Blocks for the whole exchange, so coroutines reach it through app.blocking. With public_only set
// it follows redirects itself, checking each address before requesting it; otherwise one request
// is made and the HTTP client follows them. An answer with an error status is still returned as a
// response, and the callers judge the status.
Result<HttpResponse> fetch_blocking(const NetworkPathClient& client, std::string url, const FetchOptions& options) {
    http::JsonRequest req;
    req.method = "GET";
    req.headers.emplace_back("Accept", options.accept);
    if (options.no_cache) {
        req.headers.emplace_back("Cache-Control", "no-store, no-cache, max-age=0, must-revalidate");
        req.headers.emplace_back("Pragma", "no-cache");
        req.headers.emplace_back("Expires", "0");
        req.headers.emplace_back("Connection", "close");
    }
    req.timeout_ms = kFetchTimeoutMs;
    req.timeout_code = "API_REQUEST_TIMEOUT";
    req.timeout_message = "Connectivity test request timed out";
    req.unreachable_code = "API_NETWORK_ERROR";
    req.unreachable_message = "Connectivity test request failed";
    req.proxy = client.proxy;
    req.max_body_bytes = options.max_body_bytes;
    req.discard_body = options.discard_body;
    // Build-configured addresses follow redirects as the library does; an
    // address from a remote document is checked again at every hop.
    req.follow_redirects = !options.public_only;
    for (int hop = 0;; ++hop) {
        // On later rounds this is the redirect target set at the end of the loop, so the check
        // below covers it before anything is sent.
        req.url = url;
        if (options.public_only) {
            if (auto ok = check_public_address(url); !ok) return std::unexpected(refused_address(url));
        }
        auto resp = http::request_json_blocking(*client.client, req);
        // Transport errors, answers outside 300..399 and every answer in the library-followed mode
        // end the loop here.
        if (!resp || !options.public_only || resp->status < 300 || resp->status > 399) return resp;
        auto loc = resp->headers.find("location");
        // A 3xx answer that names no target, such as 304, is handed back as it is; the callers
        // then report it as an HTTP error.
        if (loc == resp->headers.end() || loc->second.empty()) return resp;
        if (hop >= kMaxRedirects)
            return fail("API_NETWORK_ERROR", "Connectivity test request failed",
                        json{{"method", "GET"}, {"url", url}, {"reason", "too many redirects"}});
        auto base = parse_url(url);
        if (!base || http::curl_library().url_set(base.get(), CURLUPART_URL, loc->second.c_str(), CURLU_URLENCODE) != CURLUE_OK)
            return resp;
        auto next = curl_url_part(base.get(), CURLUPART_URL);
        if (!next) return resp;
        // Repeats the check the first address went through, so a redirect to another scheme is
        // refused and the loop continues with the normalised form.
        auto valid = http::validate_http_url(*next);
        if (!valid) return std::unexpected(refused_address(*next));
        url = *valid;
    }
}

// The client, address and options are taken by value because the lambda refers to them from
// another thread; they live in the coroutine frame, which stays alive until the awaited work is
// done.
Task<Result<HttpResponse>> fetch_on_pool(App& app, NetworkPathClient client, std::string url, FetchOptions options) {
    auto fn = [&]() { return fetch_blocking(client, url, options); };
    co_return co_await app.blocking(std::move(fn));
}

AppError http_error(std::string_view what, const std::string& url, long status) {
    return app_error("API_HTTP_ERROR", "Connectivity test " + std::string(what) + " response is not successful",
                     json{{"url", url}, {"status", status}});
}

AppError invalid_response(std::string_view message, const std::string& url, const std::string& reason) {
    return app_error("API_INVALID_RESPONSE", std::string(message), json{{"url", url}, {"reason", reason}});
}

bool success(long status) { return status >= 200 && status <= 299; }

// The parser's reason goes into the error details next to the address, while the caller supplies
// the message.
Result<json> parse_json_body(const HttpResponse& resp, std::string_view message, const std::string& url) {
    auto parsed = parse_json_bounded(resp.body);
    if (!parsed) return std::unexpected(invalid_response(message, url, parsed.error()));
    return std::move(*parsed);
}

// A payload's URL: a string, then the URL check, then the public-address check.
Result<std::string> payload_url(const json& payload) {
    // Reading the member only after both tests matters: operator[] on a const object requires the
    // key to exist.
    const json* v = payload.is_object() && payload.contains("url") ? &payload["url"] : nullptr;
    if (v == nullptr || !v->is_string()) return fail("VALIDATION_ERROR", "url must be a string");
    auto url = http::validate_http_url(v->get<std::string>());
    if (!url) return url;
    if (auto ok = check_public_address(*url); !ok) return std::unexpected(ok.error());
    return url;
}

// Holds a plain pointer to the client the state owns, so the state has to outlive any request made
// with it. No proxy is set on this path.
NetworkPathClient shared_client(App& app) { return NetworkPathClient{app.state().http_client.get(), std::nullopt}; }

// An absent value becomes empty text, so callers need only one test for both absent and blank.
std::string trimmed_build_value(std::string_view key) { return trim(build_value_with_override(key).value_or("")); }

}  // namespace

Result<std::string> config_url(std::string_view name) {
    if (std::find(kConfigNames.begin(), kConfigNames.end(), name) == kConfigNames.end())
        return fail("VALIDATION_ERROR", "Invalid connectivity test config filename");
    std::string base = trimmed_build_value("engineDownloadPrefix");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return fail("CHECKER_CONFIG_PREFIX_MISSING", "Connectivity test config prefix is not configured");
    return http::validate_http_url(base + "/json/" + std::string(name));
}

// Reads key=value lines and keeps "ip" and "loc", null when absent or empty; the whole text is
// returned as "raw". If a key repeats, its last non-empty value wins.
json parse_cloudflare_trace(std::string_view text) {
    json ip = nullptr, loc = nullptr;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Splits at the first equals sign, so a value may contain more of them; lines without one
        // are skipped.
        if (auto eq = line.find('='); eq != std::string_view::npos) {
            const std::string key = trim(line.substr(0, eq));
            const std::string value = trim(line.substr(eq + 1));
            if (key == "ip" && !value.empty()) ip = value;
            else if (key == "loc" && !value.empty()) loc = value;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // The body can hold any bytes, and JSON text must be valid UTF-8 to be serialised later.
    return json{{"ip", ip}, {"loc", loc}, {"raw", to_valid_utf8(text)}};
}

// Judges the host as it is written: the localhost names and literal addresses in the refused
// ranges fail, other hosts pass. Callers with a redirect to follow must call it again for the new
// address.
Status check_public_address(std::string_view url) {
    auto u = parse_url(url);
    if (!u) return fail("VALIDATION_ERROR", "Invalid URL format");
    auto scheme = curl_url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return fail("VALIDATION_ERROR", "Only HTTP(S) URLs are allowed");
    auto host = curl_url_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return fail("VALIDATION_ERROR", "Invalid URL format");
    // Case and trailing dots do not change which host is meant, so "LocalHost." has to compare
    // equal to "localhost".
    std::string h = lower_ascii(*host);
    while (!h.empty() && h.back() == '.') h.pop_back();
    if (h == "localhost" || h.ends_with(".localhost")) return std::unexpected(refused_address(url));
    // libcurl reports an IPv6 host with its brackets, which inet_pton does not accept, so they are
    // cut off first.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        std::string inner = h.substr(1, h.size() - 2);
        if (auto pct = inner.find('%'); pct != std::string::npos) inner.resize(pct);  // zone id
        unsigned char a6[16];
        if (inet_pton(AF_INET6, inner.c_str(), a6) == 1 && refused_v6(a6)) return std::unexpected(refused_address(url));
        return {};
    }
    unsigned char a4[4];
    // A host name is no dotted IPv4 literal, so inet_pton does not return 1 for it and the host
    // passes.
    if (inet_pton(AF_INET, h.c_str(), a4) == 1 && refused_v4(a4)) return std::unexpected(refused_address(url));
    return {};
}

// Without a detected proxy the client connects directly. The result keeps a pointer to `shared`,
// which must therefore outlive it.
Result<NetworkPathClient> client_for_proxy(const HttpClient& shared, const std::optional<std::string>& detected) {
    NetworkPathClient out{&shared, std::nullopt};
    if (!detected) return out;
    // Parsed only to reject an unusable proxy address early with its own error code; the detected
    // text itself is what gets passed on.
    if (auto parsed = http::parse_curl_url_or_code(*detected, CURLU_NON_SUPPORT_SCHEME); !parsed)
        return fail("CHECKER_PROXY_CONFIG_INVALID", "Failed to apply the detected system proxy to the connectivity test",
                    json{{"reason", http::curl_library().url_strerror(parsed.error())}});
    out.proxy = *detected;
    return out;
}

// Detection runs on the blocking pool to keep the event loop free, and runs anew on each call, so
// a proxy change is picked up by the next test.
Task<Result<NetworkPathClient>> client_for_active_network_path(App& app, const HttpClient& shared) {
    auto detect = []() { return os_proxy::detect_effective_proxy_url(); };
    auto detected = co_await app.blocking(std::move(detect));
    co_return client_for_proxy(shared, detected);
}

Task<Result<HttpResponse>> fetch_response(App& app, NetworkPathClient client, std::string url, FetchOptions options) {
    co_return co_await fetch_on_pool(app, std::move(client), std::move(url), std::move(options));
}

namespace {

// A JSON document from a build-configured address through the shared client:
// status 200..299, then the body as JSON; `what` names the test in the errors.
Task<Result<json>> fetch_shared_json(App& app, std::string url, std::string what, bool no_cache) {
    // Uses the shared client without proxy detection and leaves public_only off, unlike trace and
    // probe, whose addresses come from the payload.
    const NetworkPathClient shared = shared_client(app);
    FetchOptions options;
    options.accept = "application/json";
    options.no_cache = no_cache;
    auto resp = co_await fetch_on_pool(app, shared, url, options);
    if (!resp) co_return std::unexpected(resp.error());
    // Checked before parsing, so an HTML error page is reported by its status and not as invalid
    // JSON.
    if (!success(resp->status)) co_return std::unexpected(http_error(what, url, resp->status));
    co_return parse_json_body(*resp, "Connectivity test " + what + " response is not valid JSON", url);
}

}  // namespace

// The payload is read in full before the first suspension, and the file name must be one that
// config_url knows.
Task<Result<json>> get_config(App& app, const json& payload) {
    const json* v = payload.is_object() && payload.contains("filename") ? &payload["filename"] : nullptr;
    if (v == nullptr || !v->is_string()) co_return fail("VALIDATION_ERROR", "filename must be a string");
    auto url = config_url(v->get<std::string>());
    if (!url) co_return std::unexpected(url.error());
    const std::string what = "config";
    co_return co_await fetch_shared_json(app, *url, what, false);
}

// Validates the address first, so a bad payload fails before proxy detection starts. The request
// then takes the same network path the system's proxy settings give, with caching off so the
// answer describes the current path.
Task<Result<json>> trace(App& app, const json& payload) {
    auto url = payload_url(payload);
    if (!url) co_return std::unexpected(url.error());
    auto client = co_await client_for_active_network_path(app, *app.state().http_client);
    if (!client) co_return std::unexpected(client.error());
    FetchOptions options;
    options.accept = "text/plain";
    options.no_cache = true;
    options.public_only = true;
    // The body is returned to the caller as text, so its size is bounded.
    options.max_body_bytes = kTraceBodyLimit;
    auto resp = co_await fetch_on_pool(app, *client, *url, options);
    if (!resp) co_return std::unexpected(resp.error());
    if (!success(resp->status)) co_return std::unexpected(http_error("trace", *url, resp->status));
    co_return parse_cloudflare_trace(resp->body);
}

// Measures how long a successful GET takes, including any redirects; the body is discarded because
// only the status and the time are used.
Task<Result<json>> probe(App& app, const json& payload) {
    auto url = payload_url(payload);
    if (!url) co_return std::unexpected(url.error());
    auto client = co_await client_for_active_network_path(app, *app.state().http_client);
    if (!client) co_return std::unexpected(client.error());
    std::uint64_t elapsed_ms = 0;
    FetchOptions options;
    options.accept = "*/*";
    options.no_cache = true;
    options.public_only = true;
    options.discard_body = true;
    // The clock starts inside the pooled work, so time spent waiting for a free thread is not
    // counted. The references stay valid because this coroutine is suspended until the work ends.
    auto timed = [&]() {
        const auto start = std::chrono::steady_clock::now();
        auto r = fetch_blocking(*client, *url, options);
        elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        return r;
    };
    auto resp = co_await app.blocking(std::move(timed));
    if (!resp) co_return std::unexpected(resp.error());
    if (!success(resp->status)) co_return std::unexpected(http_error("probe", *url, resp->status));
    co_return json{{"durationMs", elapsed_ms}};
}

// Form encoding byte by byte: "a b/c" gives "a+b%2Fc", and a non-ASCII character becomes one
// escape for each of its UTF-8 bytes.
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned on purpose: a negative char would be undefined for isalnum and would index outside
    // the digit table.
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
        else if (c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// Maps lookup answers of differing layouts to one fixed set of members. Whatever is absent or of
// the wrong type becomes null, so even an answer that is no object gives a complete result.
json shape_ip_lookup(const json& answer) {
    const bool obj = answer.is_object();
    // Presence alone decides: the first key found is used even if its value turns out to be null
    // or not a text.
    auto first_present = [&](std::initializer_list<const char*> keys) -> const json* {
        if (!obj) return nullptr;
        for (const char* k : keys) {
            if (auto it = answer.find(k); it != answer.end()) return &*it;
        }
        return nullptr;
    };
    auto str_or_null = [](const json* v) -> json { return v && v->is_string() ? *v : json(nullptr); };
    auto pointer = [&](const char* ptr) -> const json* {
        if (!obj) return nullptr;
        const json::json_pointer p(ptr);
        return answer.contains(p) ? &answer.at(p) : nullptr;
    };

    // The flat "asn" member takes precedence over the nested {"as": {"number": ...}} form.
    const json* asn_src = first_present({"asn"});
    if (!asn_src) asn_src = pointer("/as/number");
    json asn = nullptr;
    if (asn_src) {
        std::optional<std::string> text;
        if (asn_src->is_string()) {
            auto t = trim(asn_src->get<std::string>());
            if (!t.empty()) text = t;
        } else if (asn_src->is_number_integer()) {
            text = asn_src->dump();
        } else if (asn_src->is_number_float()) {
            text = asn_src->dump();
        }
        if (text) {
            // The number 64500 and the text "64500" both become "AS64500", while "as64500" already
            // has the prefix in some letter case and is kept as written.
            const bool prefixed = text->size() >= 2 && std::toupper(static_cast<unsigned char>((*text)[0])) == 'A' &&
                                  std::toupper(static_cast<unsigned char>((*text)[1])) == 'S';
            asn = prefixed ? *text : "AS" + *text;
        }
    }
    const json* asn_org_src = first_present({"asn_organization"});
    if (!asn_org_src) asn_org_src = pointer("/as/organization");
    json asn_org = nullptr;
    if (asn_org_src && asn_org_src->is_string()) {
        auto t = trim(asn_org_src->get<std::string>());
        if (!t.empty()) asn_org = t;
    }
    return json{{"asn", asn},
                {"isp", str_or_null(first_present({"isp", "organization"}))},
                {"organization", str_or_null(first_present({"organization"}))},
                {"asnOrganization", asn_org},
                {"country", str_or_null(first_present({"country"}))},
                {"countryCode", str_or_null(first_present({"country_code", "countryCode"}))},
                {"region", str_or_null(first_present({"region", "region_name", "regionName"}))}};
}

// The address is trimmed, encoded and appended directly to the configured prefix, so the prefix
// must end where the value belongs: "2001:db8::1" is appended as "2001%3Adb8%3A%3A1".
Task<Result<json>> lookup_ip(App& app, const json& payload) {
    const json* v = payload.is_object() && payload.contains("ip") ? &payload["ip"] : nullptr;
    if (v == nullptr || !v->is_string() || is_blank(v->get<std::string>()))
        co_return fail("VALIDATION_ERROR", "ip must be a non-empty string");
    const std::string encoded = form_encode(trim(v->get<std::string>()));
    const std::string prefix = trimmed_build_value("ipLookupUrlPrefix");
    if (prefix.empty())
        co_return fail("CHECKER_IP_LOOKUP_URL_PREFIX_MISSING", "Connectivity test IP lookup URL prefix is not configured");
    auto url = http::validate_http_url(prefix + encoded);
    if (!url) co_return std::unexpected(url.error());
    const std::string what = "IP lookup";
    auto doc = co_await fetch_shared_json(app, *url, what, false);
    if (!doc) co_return std::unexpected(doc.error());
    co_return shape_ip_lookup(*doc);
}

// Caching is turned off here, unlike in lookup_ip, because the answer depends on the connection in
// use and not on the address requested.
Task<Result<json>> lookup_ipv6(App& app) {
    const std::string address = trimmed_build_value("ipv6LookupUrl");
    if (address.empty()) co_return fail("CHECKER_IPV6_LOOKUP_URL_MISSING", "Connectivity test IPv6 lookup URL is not configured");
    auto url = http::validate_http_url(address);
    if (!url) co_return std::unexpected(url.error());
    const std::string what = "IPv6 lookup";
    auto doc = co_await fetch_shared_json(app, *url, what, true);
    if (!doc) co_return std::unexpected(doc.error());
    json ip = nullptr;
    if (doc->is_object()) {
        if (auto it = doc->find("ip"); it != doc->end() && it->is_string()) {
            auto t = trim(it->get<std::string>());
            if (!t.empty() && t.find(':') != std::string::npos) ip = t;
        }
    }
    co_return json{{"ip", ip}};
}

}  // namespace ravu2::checker
