/*
 * Supplies a usable WARP account, taken from the cache file when that holds a valid one and
 * otherwise registered over HTTP with a new key pair. Control starts in
 * get_or_register_warp_account: it reads and parses the cache, tests the account offline, and on
 * failure registers a new one, puts it through the same test and writes it back. The parsers for
 * numbers, addresses and endpoints serve both the cached and the fresh account. The service
 * address and time limit sit in one process-wide settings object built on first use.
 */
#include "warp/warp_account.hpp"

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/json_strict.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"

namespace ravu2::warp {

namespace {
// An absent build key gives an empty api_base. register_timeout keeps the default from its
// declaration, since nothing here sets it.
WarpSettings warp_settings_from_build_config() {
    WarpSettings s;
    s.api_base = build_config_optional_string("warpApiBase").value_or("");
    return s;
}
}  // namespace

// Hands out a mutable reference to one shared object. A change made through it lasts until the
// reset, and the next registration sees it because the time limit is read when the request is
// made.
WarpSettings& warp_settings() {
    static WarpSettings s = warp_settings_from_build_config();
    return s;
}

// Assigns into the existing object, so references taken earlier stay valid and see the restored
// values, the default time limit included.
void reset_warp_settings() { warp_settings() = warp_settings_from_build_config(); }

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxQuotedBody = 512;

// Reads a whole string as a decimal number no greater than max. One leading plus is dropped, so
// "+53" gives 53, while "", "+", "++5" and "-1" give none. With max 65535, "65536" is refused.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone do not guarantee a value: a number too large for 64 bits comes back as an error
    // code instead of wrapping round.
    if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

// inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
// output is written only on success, so a caller's variable is unchanged after a failure.
bool parse_ipv4(std::string_view s, in_addr* out = nullptr) {
    in_addr a{};
    if (inet_pton(AF_INET, std::string(s).c_str(), &a) != 1) return false;
    if (out) *out = a;
    return true;
}

bool parse_ipv6(std::string_view s, in6_addr* out = nullptr) {
    in6_addr a{};
    if (inet_pton(AF_INET6, std::string(s).c_str(), &a) != 1) return false;
    if (out) *out = a;
    return true;
}

bool is_ip(std::string_view s) { return parse_ipv4(s) || parse_ipv6(s); }

// A literal socket address: "a.b.c.d:port" or "[v6]:port". Port none when it is not one.
std::optional<std::optional<std::uint64_t>> literal_socket_port(std::string_view s) {
    std::string_view host, port;
    if (!s.empty() && s.front() == '[') {
        // The bracket and colon must be adjacent. In "[::1]:53" the match is at index 4, so the
        // host is the 3 characters from index 1 and the port starts at index 6.
        auto close = s.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        if (!parse_ipv6(host)) return std::nullopt;
    } else {
        auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (!parse_ipv4(host)) return std::nullopt;
    }
    if (port.empty() || port.front() == '+') return std::nullopt;
    auto p = parse_decimal_u64(port, 65535);
    if (!p) return std::nullopt;
    // The inner optional is filled on success, so a port of 0 stays distinct from text that is no
    // literal address.
    return std::optional<std::uint64_t>(*p);
}

// Accepts an address or a host name with a port from 1 to 65535. A literal address is settled at
// once; other text is split at the last colon and checked by hand. "host:2408" passes, while
// "host:0", "host" and ":2408" do not.
bool endpoint_usable(std::string_view endpoint) {
    if (auto literal = literal_socket_port(endpoint)) return literal->value_or(0) != 0;
    auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string host = trim(endpoint.substr(0, colon));
    std::string_view port = endpoint.substr(colon + 1);
    // Brackets come off here. A bare host that still holds a colon is refused, because in "::1:53"
    // the address and the port cannot be told apart.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;
    }
    if (host.empty()) return false;
    auto p = parse_decimal_u64(port, 65535);
    if (!p || *p == 0) return false;
    if (is_ip(host)) return true;
    // From here on the host is not an address, so it is judged as a name, by spelling alone and
    // without a lookup.
    if (host.find(':') != std::string::npos || host.front() == '.' || host.back() == '.') return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Splits the millisecond count: 1234567 ms gives 1234 whole seconds for the UTC calendar part and
// 567 for the fraction. The fraction is padded to three digits, so 7 ms prints as ".007Z".
std::string rfc3339_millis_now() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
    return out;
}

std::string reason_phrase(long status) {
    const auto phrase = http_reason_phrase(status);
    return phrase.empty() ? std::string("<unknown status code>") : std::string(phrase);
}

// At most the first 512 bytes of a reply body, cut on a character boundary.
std::string quoted_body(const std::string& body) {
    if (body.size() <= kMaxQuotedBody) return to_valid_utf8(body);
    // Steps back while the byte at the cut continues a UTF-8 character. If a three-byte character
    // starts at index 511, index 512 lies inside it, so the cut moves to 511 and the whole
    // character is left out.
    std::size_t cut = kMaxQuotedBody;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    return to_valid_utf8(body.substr(0, cut)) + "…";
}

// Gives null as soon as a level is not an object or lacks the key. The result points into root, so
// it is valid only while root lives unchanged. The type of the last value is left to the caller to
// check.
const json* member_path(const json& root, std::initializer_list<const char*> keys) {
    const json* cur = &root;
    for (const char* k : keys) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(k);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// Takes the result of member_path directly, null included, so a missing field, a wrong type and an
// empty string all end as none.
std::optional<std::string> non_empty_string(const json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    auto s = v->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

std::optional<std::string> decode_base64_standard(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return base64_decode(text);
}

// The key names have to match those read by warp_account_from_json_text. ordered_json keeps
// insertion order, so the order of these statements is the order in the file.
ordered_json warp_account_to_json(const WarpAccount& a) {
    ordered_json j;
    j["id"] = a.id;
    j["token"] = a.token;
    j["privateKey"] = a.private_key;
    j["publicKey"] = a.public_key;
    j["localIpv4"] = a.local_ipv4;
    j["localIpv6"] = a.local_ipv6;
    j["peerPublicKey"] = a.peer_public_key;
    j["endpoint"] = a.endpoint;
    if (a.reserved) {
        j["reserved"] = ordered_json::array({(*a.reserved)[0], (*a.reserved)[1], (*a.reserved)[2]});
    } else {
        // An unset value is written as null, not left out; the reader accepts both.
        j["reserved"] = nullptr;
    }
    j["createdAtMs"] = a.created_at_ms;
    return j;
}

// Checks form only: the eight strings must be present but may be empty, and unknown keys are
// ignored. Whether the values can be used is decided by is_registered_warp_account.
std::optional<WarpAccount> warp_account_from_json_text(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    json j = parse_json_or_discarded(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    WarpAccount a;
    auto str = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!str("id", a.id) || !str("token", a.token) || !str("privateKey", a.private_key) ||
        !str("publicKey", a.public_key) || !str("localIpv4", a.local_ipv4) || !str("localIpv6", a.local_ipv6) ||
        !str("peerPublicKey", a.peer_public_key) || !str("endpoint", a.endpoint))
        return std::nullopt;
    auto created = j.find("createdAtMs");
    // The sign is tested before the unsigned read below, where -1 would turn into a huge number.
    // Fractions and quoted numbers are refused too.
    if (created == j.end() || !(created->is_number_unsigned() || (created->is_number_integer() && created->get<std::int64_t>() >= 0)))
        return std::nullopt;
    a.created_at_ms = created->get<std::uint64_t>();
    // Absent and null both mean no value. Otherwise three integers from 0 to 255 are required; [1,
    // 2] or [1, 2, 256] makes the whole account unreadable, not just this field.
    if (auto r = j.find("reserved"); r != j.end() && !r->is_null()) {
        if (!r->is_array() || r->size() != 3) return std::nullopt;
        std::array<std::uint8_t, 3> bytes{};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& v = (*r)[i];
            if (!v.is_number_integer()) return std::nullopt;
            auto n = v.get<std::int64_t>();
            if (n < 0 || n > 255) return std::nullopt;
            bytes[i] = static_cast<std::uint8_t>(n);
        }
        a.reserved = bytes;
    }
    return a;
}

fs::path warp_account_path(const fs::path& app_data_dir) { return app_data_dir / "sing-box" / "warp_account.json"; }

// Any 32 random bytes serve as an X25519 private key, because the algorithm fixes the required
// bits itself when the key is used. OpenSSL derives the public half, and each half is returned as
// 44 base64 characters. A failure ends the process, so callers have no error to handle.
std::pair<std::string, std::string> generate_keypair() {
    unsigned char priv[32];
    if (RAND_bytes(priv, sizeof priv) != 1) std::abort();  // the system's random source is gone
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
    unsigned char pub[32];
    // Goes in as the buffer size and comes back as the length written, which is then compared with
    // 32.
    std::size_t pub_len = sizeof pub;
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pub, &pub_len) != 1 || pub_len != 32) std::abort();
    EVP_PKEY_free(key);
    auto out = std::make_pair(base64_encode(std::string_view(reinterpret_cast<const char*>(priv), 32)),
                              base64_encode(std::string_view(reinterpret_cast<const char*>(pub), 32)));
    // A plain memset of a buffer about to go out of scope could be optimised away; this call is
    // not. The encoded private key lives on in the result.
    OPENSSL_cleanse(priv, sizeof priv);
    return out;
}

// The text is complete before the target is touched, so an account that cannot be serialised
// leaves an earlier cache as it was. dump throws on a string that is not valid UTF-8, and the
// catch turns that into a Status.
Status save_warp_account(const fs::path& app_data_dir, const WarpAccount& account) {
    const fs::path path = warp_account_path(app_data_dir);
    (void)files::create_private_directories(path.parent_path());
    std::string text;
    try {
        text = warp_account_to_json(account).dump(2);
    } catch (const std::exception& e) {
        return fail("WARP_SERIALIZE_ERROR", e.what());
    }
    // Owner-only from the first byte: a fresh sibling created 0600, then renamed over the target.
    if (auto err = files::atomic_replace(path, text, 0600)) return fail("WARP_WRITE_ERROR", *err);
    return {};
}

// A missing, unreadable or malformed file gives none in each case, so the caller treats them alike
// and registers anew.
std::optional<WarpAccount> load_cached_warp_account(const fs::path& app_data_dir) {
    const fs::path path = warp_account_path(app_data_dir);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto text = files::read_file_or_errno(path);
    if (!text) return std::nullopt;
    return warp_account_from_json_text(*text);
}

std::string normalize_warp_cidr(std::string_view text, bool want_ipv6) {
    std::string t = trim(text);
    if (t.empty()) return "";
    std::string addr_part = t;
    if (auto slash = t.find('/'); slash != std::string::npos) {
        addr_part = trim(std::string_view(t).substr(0, slash));
        std::string prefix = trim(std::string_view(t).substr(slash + 1));
        auto p = parse_decimal_u64(prefix, 255);
        if (!p || *p > (want_ipv6 ? 128u : 32u)) return "";
    }
    char buf[INET6_ADDRSTRLEN];
    if (want_ipv6) {
        in6_addr a{};
        if (!parse_ipv6(addr_part, &a) || inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return "";
        return std::string(buf) + "/128";
    }
    in_addr a{};
    if (!parse_ipv4(addr_part, &a) || inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return "";
    return std::string(buf) + "/32";
}

// Judges the account by its fields alone, without asking the service, so the same test fits the
// cache and a fresh reply.
bool is_registered_warp_account(const WarpAccount& a) {
    // rfind from position 0 looks at the start of the id only, so the marker further inside it
    // does not count.
    if (a.id.empty() || a.id.rfind("local-fallback-", 0) == 0) return false;
    if (a.private_key.empty() || a.peer_public_key.empty() || a.endpoint.empty()) return false;
    const std::string endpoint = trim(a.endpoint);
    if (endpoint.empty() || endpoint.ends_with(":0")) return false;
    if (!endpoint_usable(endpoint)) return false;
    if (normalize_warp_cidr(a.local_ipv4, false).empty() || normalize_warp_cidr(a.local_ipv6, true).empty()) return false;
    // Decoding proves the form and the size check proves the length: a key that decodes to 31 or
    // 33 bytes is refused.
    auto priv = decode_base64_standard(a.private_key);
    if (!priv || priv->size() != 32) return false;
    auto peer = decode_base64_standard(a.peer_public_key);
    return peer && peer->size() == 32;
}

// Strips every such ending before adding the port, so "host:0:0" becomes "host" and then
// "host:2408". Other endpoints pass unchanged. A lone ":0" ends as ":2408", which endpoint_usable
// refuses for its empty host.
std::string repair_endpoint_port(std::string endpoint) {
    if (endpoint.size() < 2 || !endpoint.ends_with(":0")) return endpoint;
    while (endpoint.ends_with(":0")) endpoint.resize(endpoint.size() - 2);
    return endpoint + ":2408";
}

// Makes a new key pair on each call and sends only the public half; the private half is joined to
// the reply's data locally. The lambda runs once and gathers the early exits, so failure and
// success are each logged in one place below.
Result<WarpAccount> register_warp_account(const HttpClient& client, const std::string& api_base) {
    auto [private_key, public_key] = generate_keypair();
    json body = {{"fcm_token", ""},  {"install_id", ""}, {"key", public_key},
                 {"locale", "zh_CN"}, {"model", "PC"},    {"serial_number", ""},
                 {"tos", rfc3339_millis_now()}};
    // Trailing slashes go because the path added below begins with one; "base//" and "base" give
    // the same URL.
    std::string base = trim(api_base);
    while (!base.empty() && base.back() == '/') base.pop_back();

    auto attempt = [&]() -> Result<WarpAccount> {
        HttpRequest req;
        req.method = "POST";
        req.url = base + "/v0a2158/reg";
        req.headers = {{"User-Agent", "okhttp/3.12.1"}, {"Content-Type", "application/json; charset=UTF-8"}};
        req.body = body.dump();
        // The whole exchange is bounded so a silent server cannot hold the caller's permit.
        req.timeout = warp_settings().register_timeout;
        auto resp = client.send(req);
        if (!resp) return fail("WARP_REGISTER_FAILED", "Failed to connect to Cloudflare Warp API: " + resp.error().message);
        if (resp->status < 200 || resp->status > 299)
            return fail("WARP_REGISTER_REJECTED", "Cloudflare Warp API returned HTTP " + std::to_string(resp->status) +
                                                      " " + reason_phrase(resp->status) + ": " + quoted_body(resp->body));
        auto parsed = parse_json_bounded(resp->body);
        if (!parsed) return fail("WARP_RESPONSE_INVALID", "Invalid Warp response: " + parsed.error());
        // member_path returns pointers into this object, so it has to outlive the lookups below.
        const json doc = std::move(*parsed);
        WarpAccount a;
        auto id = non_empty_string(member_path(doc, {"id"}));
        if (!id) return fail("WARP_RESPONSE_INVALID", "Missing account id in WARP registration response");
        auto token = non_empty_string(member_path(doc, {"token"}));
        if (!token) return fail("WARP_RESPONSE_INVALID", "Missing account token in WARP registration response");
        const json* peers = member_path(doc, {"config", "peers"});
        // Only the first peer is used. A missing or empty list leaves null, which is then reported
        // as a missing public key, so the endpoint lookup further down can rely on first being
        // set.
        const json* first = (peers && peers->is_array() && !peers->empty()) ? &(*peers)[0] : nullptr;
        auto peer_key = first ? non_empty_string(member_path(*first, {"public_key"})) : std::nullopt;
        if (!peer_key) return fail("WARP_RESPONSE_INVALID", "Missing peer public_key in WARP registration response");
        auto peer_endpoint = non_empty_string(member_path(*first, {"endpoint", "v4"}));
        if (!peer_endpoint) return fail("WARP_RESPONSE_INVALID", "Missing peer endpoint in WARP registration response");
        auto v4 = non_empty_string(member_path(doc, {"config", "interface", "addresses", "v4"}));
        if (!v4) return fail("WARP_RESPONSE_INVALID", "Missing local IPv4 in WARP registration response");
        auto v6 = non_empty_string(member_path(doc, {"config", "interface", "addresses", "v6"}));
        if (!v6) return fail("WARP_RESPONSE_INVALID", "Missing local IPv6 in WARP registration response");
        a.id = *id;
        a.token = *token;
        a.private_key = private_key;
        a.public_key = public_key;
        a.peer_public_key = *peer_key;
        a.endpoint = repair_endpoint_port(*peer_endpoint);
        // An address that does not parse becomes "" here without an error;
        // get_or_register_warp_account finds it through is_registered_warp_account before saving.
        a.local_ipv4 = normalize_warp_cidr(*v4, false);
        a.local_ipv6 = normalize_warp_cidr(*v6, true);
        a.created_at_ms = now_ms_u64();
        return a;
    };
    auto out = attempt();
    if (!out) {
        spdlog::error("[warp] Failed to register Cloudflare WARP account: {}", out.error().message);
        return out;
    }
    spdlog::info("[warp] Successfully registered new WARP account id={} endpoint={} ipv4={}", out->id, out->endpoint,
                 out->local_ipv4);
    return out;
}

// The path is taken by value so that it lives in the coroutine frame; the lambda refers to it
// while this coroutine waits. File access and the HTTP exchange both block, so they run together
// on the blocking pool.
Task<Result<WarpAccount>> get_or_register_warp_account(App& app, fs::path app_data_dir) {
    const fs::path& dir = app_data_dir;
    auto outcome = co_await app.blocking([&]() -> Result<WarpAccount> {
        auto cached = load_cached_warp_account(dir);
        if (cached && is_registered_warp_account(*cached)) {
            spdlog::info("[warp] Loaded valid cached WARP account id={} endpoint={}", cached->id, cached->endpoint);
            return *cached;
        }
        // Logged when the file parsed but failed the validity test; a missing or unparsable file
        // goes on to register without this warning.
        if (cached) spdlog::warn("[warp] Cached WARP account was corrupted or invalid; re-registering");
        spdlog::info("[warp] Registering new Cloudflare WARP account online");
        auto fresh = register_warp_account(*app.state().http_client, warp_settings().api_base);
        if (!fresh) return fresh;
        // Tested before saving, because an account that fails here would be rejected again on the
        // next load and registered anew each time.
        if (!is_registered_warp_account(*fresh)) {
            spdlog::error("[warp] WARP registration returned invalid account data (id={}, endpoint={})", fresh->id,
                          fresh->endpoint);
            // The details carry the id, the endpoint and the addresses, but not the token or the
            // keys.
            return fail("WARP_RESPONSE_INVALID", "Cloudflare WARP registration returned invalid or incomplete account data",
                        json{{"endpoint", fresh->endpoint},
                             {"id", fresh->id},
                             {"localIpv4", fresh->local_ipv4},
                             {"localIpv6", fresh->local_ipv6}});
        }
        // A failed save fails the whole call, so a returned account has either been read from the
        // cache or written to it.
        if (auto saved = save_warp_account(dir, *fresh); !saved) return std::unexpected(saved.error());
        return *fresh;
    });
    co_return outcome;
}

}  // namespace ravu2::warp
