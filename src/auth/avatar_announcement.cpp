// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/avatar_announcement.hpp"
#include "core/json_values.hpp"
#include "core/atomic_file.hpp"
#include "core/base64.hpp"

#include <cmath>

#include <openssl/evp.h>

#include "api/endpoints.hpp"
#include "auth/account_store.hpp"
#include "auth/login_data.hpp"
#include "http/json_request.hpp"
#include "core/text.hpp"

namespace ravu2::auth {
namespace {

namespace fs = std::filesystem;

// A text shorter than the prefix compares unequal: substr(0, n) cuts off at the end and does not
// throw when the start is 0.
bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }


// Written through a temporary sibling, then renamed over the target.
void write_cache_file(const fs::path& target, const std::string& bytes) {
    (void)files::atomic_replace(target, bytes);
}

bool visible_ascii_or_tab(std::string_view s) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative. They
    // are refused here either way, but the upper bound reads correctly only for unsigned values.
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> normalize_avatar_email(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    // Trimming and lower-casing come before hashing, so " User@Host " and "user@host" share one
    // avatar address and one cache file.
    std::string e = to_lower_unicode(trim(value->get_ref<const std::string&>()));
    if (e.empty()) return std::nullopt;
    return e;
}

std::uint64_t normalize_avatar_size(const json* value) {
    // The fallback of 200 covers a missing size; get_avatar has already refused a size that is
    // present but not a number.
    if (value == nullptr || !value->is_number()) return 200;
    double v = std::floor(value->get<double>());
    // Written as a negated comparison so that NaN, which fails every ordering test, also lands on
    // 32. Values are rounded down and clamped: 48.7 gives 48, 10 gives 32 and 5000 gives 1024. The
    // final cast thus gets only values that fit.
    if (!(v >= 32)) return 32;
    if (v > 1024) return 1024;
    return static_cast<std::uint64_t>(v);
}

std::string avatar_hash(std::string_view email) { return md5_hex(email); }

std::string avatar_url(std::string_view email, std::uint64_t size) {
    // Trailing slashes are stripped so that the join below gives exactly one, whether or not the
    // configured base ends in a slash.
    std::string base = trim(api::account_endpoints().avatar_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + avatar_hash(email) + "?s=" + std::to_string(size);
}

// Prefers the declared type when it is an image type, and otherwise judges by the leading bytes.
// Cached files are stored without their type and so take the second way.
std::string data_url(std::string_view bytes, const std::optional<std::string>& content_type) {
    std::string type;
    if (content_type) {
        std::string t = trim(*content_type);
        // Parameters are cut off: "image/png; charset=x" becomes "image/png". The prefix test is
        // case-sensitive, and a type that fails it leaves the choice to the bytes.
        if (t.rfind("image/", 0) == 0) type = t.substr(0, t.find(';'));
    }
    if (type.empty()) {
        if (starts_with_bytes(bytes, "\x89PNG")) type = "image/png";
        else if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) type = "image/jpeg";
        else if (bytes.size() >= 6 && starts_with_bytes(bytes, "GIF8")) type = "image/gif";
        else if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") type = "image/webp";
        else type = "image/png";
    }
    return "data:" + type + ";base64," + base64_encode(bytes);
}

// Detects cache files that were cut short, by checking each known format for its ending, so
// get_avatar downloads them again. This looks at the ends only and does not decode the image.
bool cached_image_complete(std::string_view b) {
    if (b.empty()) return false;
    // A PNG ends with a chunk of 4 length bytes, the name IEND and 4 checksum bytes, so the name
    // starts 8 bytes before the end. The 12-byte minimum keeps the subtraction from wrapping
    // around.
    if (starts_with_bytes(b, "\x89PNG")) return b.size() >= 12 && b.substr(b.size() - 8, 4) == "IEND";
    if (starts_with_bytes(b, "\xFF\xD8\xFF")) return b.size() >= 4 && b.substr(b.size() - 2) == "\xFF\xD9";
    if (starts_with_bytes(b, "GIF8")) return b.back() == '\x3B';
    if (b.size() >= 12 && starts_with_bytes(b, "RIFF") && b.substr(8, 4) == "WEBP") {
        const auto* u = reinterpret_cast<const unsigned char*>(b.data());
        // The RIFF length is little-endian and leaves out the 8 bytes of tag and length field. A
        // stored length of 100 thus needs a file of at least 108 bytes. The top byte is widened
        // before the shift, because shifting 128 or more by 24 does not fit a 32-bit int.
        const std::uint64_t riff = u[4] | (u[5] << 8) | (u[6] << 16) | (static_cast<std::uint64_t>(u[7]) << 24);
        return riff + 8 <= b.size();
    }
    // Formats without a check above are accepted as long as they are not empty.
    return true;
}

// Serves the avatar from the disk cache when a complete copy exists, otherwise downloads and
// caches it. A failed download is not an error: the reply has a null dataUrl and still names the
// url.
Task<Result<json>> get_avatar(App& app, const json& payload) {
    if (!payload.is_object()) co_return fail("VALIDATION_ERROR", "payload is required");
    const json* email_v = json_member(payload, "email");
    if (email_v != nullptr && !email_v->is_null() && !email_v->is_string())
        co_return fail("VALIDATION_ERROR", "email must be a string or null");
    const json* size_v = json_member(payload, "size");
    if (size_v != nullptr && !size_v->is_number()) co_return fail("VALIDATION_ERROR", "size must be a finite number");
    auto email = normalize_avatar_email(email_v);
    // No usable e-mail means there is nothing to look up, so an empty successful reply goes back
    // without touching disk or network.
    if (!email) co_return json{{"dataUrl", nullptr}, {"url", ""}};
    const std::uint64_t size = normalize_avatar_size(size_v);
    const std::string url = avatar_url(*email, size);
    auto cache = account_store::app_cache_dir(app);
    if (!cache) co_return std::unexpected(cache.error());
    const fs::path dir = *cache / "avatars";
    // The size is part of the name because each size is a different image; 64 and 200 for one
    // e-mail are two files.
    const fs::path file = dir / (avatar_hash(*email) + "_" + std::to_string(size) + ".img");
    const auto timeout = api::account_timings().download_timeout;
    auto client = app.state().http_client;
    // The references point to locals of this coroutine, which stays suspended until the work ends.
    co_return co_await app.blocking([&dir, &file, &url, &timeout, &client]() -> Result<json> {
        (void)files::create_private_directories(dir);
        if (auto bytes = files::read_file_or_errno(file); bytes && cached_image_complete(*bytes))
            return json{{"dataUrl", data_url(*bytes, std::nullopt)}, {"url", url}};
        HttpRequest req;
        req.url = url;
        req.timeout = timeout;
        auto resp = client->send(req);
        if (!resp || resp->status < 200 || resp->status > 299 || resp->body.empty())
            return json{{"dataUrl", nullptr}, {"url", url}};
        std::optional<std::string> ct;
        // A header value with control or non-ASCII bytes is treated as absent, so it cannot get
        // into the data URL and the type is taken from the bytes.
        if (auto it = resp->headers.find("content-type"); it != resp->headers.end() && visible_ascii_or_tab(it->second))
            ct = it->second;
        write_cache_file(file, resp->body);
        return json{{"dataUrl", data_url(resp->body, ct)}, {"url", url}};
    });
}

Task<Result<json>> get_client_announcement(App& app) {
    const std::string url = api::account_endpoints().announcement_url;
    const auto timeout = api::account_timings().download_timeout;
    auto client = app.state().http_client;
    auto doc = co_await app.blocking([&url, &timeout, &client]() -> Result<json> {
        HttpRequest req;
        req.url = url;
        req.timeout = timeout;
        return http::fetch_json_document(*client, req,
                                         {"Failed to fetch client announcement data",
                                          "Server responded with error for announcement", "Invalid JSON in announcement data"});
    });
    if (!doc) co_return std::unexpected(doc.error());
    auto id = trimmed_string(json_member(*doc, "id"));
    if (!id) co_return fail("API_INVALID_RESPONSE", "Client announcement JSON is missing id");
    const json* msg = json_member(*doc, "message");
    if (msg == nullptr || !msg->is_object())
        co_return fail("API_INVALID_RESPONSE", "Client announcement JSON is missing message object");
    json message = json::object();
    bool any = false;
    // Each language is present in the reply, with null for a text that is missing, and one text
    // among the three is enough to accept the announcement.
    for (const char* lang : {"chinese", "english", "russian"}) {
        auto t = trimmed_string(json_member(*msg, lang));
        any = any || t.has_value();
        message[lang] = t ? json(*t) : json(nullptr);
    }
    if (!any) co_return fail("API_INVALID_RESPONSE", "Client announcement JSON does not include any message text");
    std::uint64_t notify = 0;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values are
    // capped first; the literal itself rounds to 2^64 as a double. 2.9 becomes 2, and a missing,
    // unreadable or negative value leaves 0.
    if (auto n = parse_number(json_member(*doc, "notify_times"), true); n && *n > 0)
        notify = *n >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(std::floor(*n));
    auto counts = co_await app.blocking([&app]() { return account_store::load_client_announcement_counts(app); });
    if (!counts) co_return std::unexpected(counts.error());
    // An id without a counter has been shown 0 times. The lookup uses find so that reading adds no
    // entry.
    std::uint64_t shown = 0;
    if (auto it = counts->find(*id); it != counts->end()) shown = it->second;
    co_return json{{"id", *id}, {"message", message}, {"notifyTimes", notify}, {"shownTimes", shown}};
}

Result<json> mark_client_announcement_shown(App& app, const json& payload) {
    if (!payload.is_object()) return fail("VALIDATION_ERROR", "payload is required");
    auto id = trimmed_string(json_member(payload, "id"));
    if (!id) return fail("VALIDATION_ERROR", "id must be a non-empty string");
    auto counts = account_store::load_client_announcement_counts(app);
    if (!counts) return std::unexpected(counts.error());
    // Indexing creates a counter of 0 for a new id, so its first mark gives 1. The id is trimmed
    // as in get_client_announcement, so both use the same key.
    auto& slot = (*counts)[*id];
    // Stays at the maximum instead of wrapping to 0, which would make the announcement look never
    // shown.
    const std::uint64_t next = slot == UINT64_MAX ? UINT64_MAX : slot + 1;
    slot = next;
    if (auto st = account_store::save_client_announcement_counts(app, *counts); !st) return std::unexpected(st.error());
    return json{{"id", *id}, {"shownTimes", next}};
}

}  // namespace ravu2::auth
