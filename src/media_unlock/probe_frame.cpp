/*
 * Carries a probe from request to result row. ProbeClient::send is the one way out to the network:
 * get and fetch_trace_code both end there, so the limits, proxy and User-Agent are applied in one
 * place. The detail helpers then build an item, test the answer's text or status and write the
 * verdict into the item, which to_json turns into output. A client may serve several probe threads
 * because send is const and builds a new request for each call.
 */
#include <algorithm>
#include <cctype>

#include "core/build_config.hpp"
#include "media_unlock/media_unlock.hpp"
#include "media_unlock/probe_support.hpp"
#include "core/text.hpp"

namespace ravu2::media_unlock {

std::string_view status_text(MediaUnlockStatus s) {
    switch (s) {
        case MediaUnlockStatus::Unlocked: return "unlocked";
        case MediaUnlockStatus::OriginalsOnly: return "originals_only";
        case MediaUnlockStatus::Restricted: return "restricted";
        case MediaUnlockStatus::Blocked: return "blocked";
        case MediaUnlockStatus::Failed: return "failed";
        case MediaUnlockStatus::Pending: return "pending";
    }
    // Reached only by a value outside the enumerators.
    return "failed";
}

nlohmann::json to_json(const MediaUnlockItem& item) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = item.id;
    j["name"] = item.name;
    j["category"] = item.category;
    j["status"] = status_text(item.status);
    // An absent region or details is written as an explicit null, so the object has the same six
    // keys for each item.
    j["region"] = item.region ? nlohmann::json(*item.region) : nlohmann::json(nullptr);
    j["details"] = item.details ? nlohmann::json(*item.details) : nlohmann::json(nullptr);
    return j;
}

ProbeClient::ProbeClient(std::optional<std::uint16_t> port) {
    if (port && *port != 0) proxy_ = "http://127.0.0.1:" + std::to_string(*port);
}

ProbeResult ProbeClient::send(const ProbeRequest& r) const {
    HttpRequest req;
    req.method = r.method;
    req.url = r.url;
    req.body = r.body;
    req.timeout = std::chrono::milliseconds(6000);
    req.connect_timeout = std::chrono::milliseconds(3000);
    req.follow_redirects = true;
    req.proxy = proxy_;
    req.max_body_bytes = 8u * 1024 * 1024;
    // Names are compared in lower case, so "USER-AGENT" from a probe also counts. Without this
    // test such a request would carry two User-Agent entries.
    bool own_agent = false;
    for (const auto& [k, v] : r.headers) {
        if (detail::ascii_lower(k) == "user-agent") own_agent = true;
        req.headers.emplace_back(k, v);
    }
    if (!own_agent) req.headers.emplace_back("User-Agent", std::string(kBrowserUserAgent));
    auto resp = http_.send(req);
    // Only the message text of the client's error is kept. Statuses such as 403 or 404 are read by
    // the probes from the response itself.
    if (!resp) return std::unexpected(resp.error().message);
    return std::move(*resp);
}

ProbeClient build_probe_client(std::optional<std::uint16_t> port) { return ProbeClient(port); }

std::string format_region_label(std::string_view code) {
    const std::string c = to_upper_unicode(trim_view(code));
    if (c.empty()) return "";
    // Size 2 alone is not enough, since one accented letter can also take two UTF-8 bytes. isupper
    // depends on the locale, so the tests against 0x80 keep the flag arithmetic to A to Z.
    if (c.size() == 2 && std::isupper(static_cast<unsigned char>(c[0])) && std::isupper(static_cast<unsigned char>(c[1])) &&
        static_cast<unsigned char>(c[0]) < 0x80 && static_cast<unsigned char>(c[1]) < 0x80) {
        std::string out;
        // Moves A to Z onto Unicode's regional indicator letters: 'U' is 0x55, and 0x55 + 0x1F1A5
        // = 0x1F1FA. Two of them in a row display as a flag.
        append_utf8(out, static_cast<char32_t>(c[0]) + 0x1F1A5);
        append_utf8(out, static_cast<char32_t>(c[1]) + 0x1F1A5);
        out += ' ';
        out += c;
        return out;
    }
    return c;
}

std::optional<std::string_view> extract_between(std::string_view text, std::string_view start, std::string_view end) {
    auto s = text.find(start);
    if (s == std::string_view::npos) return std::nullopt;
    // The search for `end` starts behind the whole of `start`, so the two never overlap. Adjacent
    // markers give a present but empty view. The result points into `text` and must not outlive
    // it.
    s += start.size();
    auto e = text.find(end, s);
    if (e == std::string_view::npos) return std::nullopt;
    return text.substr(s, e - s);
}

std::optional<std::string> trace_loc_code(std::string_view body) {
    std::size_t pos = 0;
    // `<=` lets the text after a final newline, or an empty body, pass once as an empty line; the
    // break below ends the loop after the last line.
    while (pos <= body.size()) {
        auto nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trimming happens after the prefix test, so an indented "loc=" does not count.
        // "h=x\nloc=us\r\n" gives "US".
        if (line.size() >= 4 && line.starts_with("loc=")) return to_upper_unicode(trim_view(line.substr(4)));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

std::optional<std::string> fetch_trace_code(const ProbeClient& client, std::string_view host) {
    // The HTTP status is not looked at: an error page is searched for "loc=" like any other body.
    auto r = client.get(detail::https_url(host, "/cdn-cgi/trace"));
    if (!r) return std::nullopt;
    return trace_loc_code(r->body);
}

namespace detail {

MediaUnlockItem make_item(std::string_view id, std::string_view name, std::string_view category) {
    // status starts as Failed from the member default, so an item stays failed until a probe sets
    // a verdict.
    MediaUnlockItem item;
    item.id = id;
    item.name = name;
    item.category = category;
    return item;
}

std::string https_url(std::string_view host, std::string_view path) {
    std::string u = "https://";
    u += host;
    u += path;
    return u;
}

// Leaves region alone, so a probe may fill region before or after the verdict.
void set(MediaUnlockItem& item, MediaUnlockStatus status, std::string details) {
    item.status = status;
    item.details = std::move(details);
}

void request_failure(MediaUnlockItem& item, const std::string& error) { set(item, MediaUnlockStatus::Failed, error); }

void http_status_outcome(MediaUnlockItem& item, long status) {
    set(item, MediaUnlockStatus::Failed, "HTTP " + std::to_string(status));
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// For key K the marker is "K":" with no space after the colon, so only compactly written JSON
// matches.
std::string key_marker(std::string_view key) {
    std::string m = "\"";
    m += key;
    m += "\":\"";
    return m;
}

std::optional<std::string_view> quoted_value(std::string_view text, std::string_view key) {
    // The marker is a temporary, but the returned view points into `text`. No JSON unescaping is
    // done.
    return extract_between(text, key_marker(key), "\"");
}

bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Both bounds are included.
bool in_range(long status, long lo, long hi) { return status >= lo && status <= hi; }

}  // namespace detail
}  // namespace ravu2::media_unlock
