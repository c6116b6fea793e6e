#pragma once
// The media-unlock check: which outside services answer usefully from the
// current exit, and where they place it. One probe client per run, 25 probes
// side by side, 26 result rows in a fixed order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_client.hpp"

namespace ravu2::media_unlock {

enum class MediaUnlockStatus { Unlocked, OriginalsOnly, Restricted, Blocked, Failed, Pending };

std::string_view status_text(MediaUnlockStatus s);

struct MediaUnlockItem {
    std::string id;
    std::string name;
    std::string category;
    MediaUnlockStatus status = MediaUnlockStatus::Failed;
    std::optional<std::string> region;
    std::optional<std::string> details;
};

nlohmann::json to_json(const MediaUnlockItem& item);

// A finished request as the probes see it: the final response after
// redirects, or the client's error text.
using ProbeResult = std::expected<HttpResponse, std::string>;

struct ProbeRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // replace defaults of the same name
    std::optional<std::string> body;
};

// The client every probe of one run shares: browser User-Agent, 6 s per
// request, 3 s to connect, redirects followed, and the engine's local port as
// proxy for every scheme when a non-zero port is given.
class ProbeClient {
public:
    explicit ProbeClient(std::optional<std::uint16_t> port);
    ProbeResult send(const ProbeRequest& req) const;
    ProbeResult get(std::string url) const { return send(ProbeRequest{.url = std::move(url)}); }
    // True when every request of this client goes through the engine's local port.
    bool proxied() const { return proxy_.has_value(); }

private:
    HttpClient http_;
    std::optional<std::string> proxy_;
};

ProbeClient build_probe_client(std::optional<std::uint16_t> port);

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

// "us" -> flag pair, space, "US"; other codes trimmed and upper-cased, no flag.
std::string format_region_label(std::string_view code);
// The text between the first `start` and the first `end` after it.
std::optional<std::string_view> extract_between(std::string_view text, std::string_view start, std::string_view end);

// The "loc=" line of a trace page: the first line of at least 4 bytes that
// begins with "loc=", its rest trimmed and upper-cased (possibly empty); none
// without such a line.
std::optional<std::string> trace_loc_code(std::string_view body);
// Fetches "https://{host}/cdn-cgi/trace" and applies trace_loc_code; none when
// the request fails.
std::optional<std::string> fetch_trace_code(const ProbeClient& client, std::string_view host);

// Verdict of the ChatGPT web API answer.
std::pair<MediaUnlockStatus, std::string> parse_chatgpt_web_response(std::uint16_t status, bool success,
                                                                     std::string_view body);

// The probes, in run order. Each returns its item(s) and never fails.
std::pair<MediaUnlockItem, MediaUnlockItem> check_chatgpt_combined(const ProbeClient& c);
MediaUnlockItem check_claude(const ProbeClient& c);
MediaUnlockItem check_gemini(const ProbeClient& c);
MediaUnlockItem check_deepseek(const ProbeClient& c);
MediaUnlockItem check_grok(const ProbeClient& c);
MediaUnlockItem check_copilot(const ProbeClient& c);
MediaUnlockItem check_perplexity(const ProbeClient& c);
MediaUnlockItem check_google_search(const ProbeClient& c);
MediaUnlockItem check_twitter(const ProbeClient& c);
MediaUnlockItem check_telegram(const ProbeClient& c);
MediaUnlockItem check_discord(const ProbeClient& c);
MediaUnlockItem check_apple(const ProbeClient& c);
MediaUnlockItem check_github(const ProbeClient& c);
MediaUnlockItem check_wikipedia(const ProbeClient& c);
MediaUnlockItem check_youtube(const ProbeClient& c);
MediaUnlockItem check_netflix(const ProbeClient& c);
MediaUnlockItem check_disney(const ProbeClient& c);
MediaUnlockItem check_max(const ProbeClient& c);
MediaUnlockItem check_prime_video(const ProbeClient& c);
MediaUnlockItem check_spotify(const ProbeClient& c);
MediaUnlockItem check_tiktok(const ProbeClient& c);
MediaUnlockItem check_steam(const ProbeClient& c);
MediaUnlockItem check_bahamut(const ProbeClient& c);
MediaUnlockItem check_bilibili_cn(const ProbeClient& c);
MediaUnlockItem check_bilibili_hkmotw(const ProbeClient& c);

inline constexpr std::size_t kProbeCount = 25;
inline constexpr std::size_t kItemCount = 26;

// Runs the 25 probes at once with the given client and returns the 26 items
// in table order. Blocking: call it from the blocking pool.
std::vector<MediaUnlockItem> run_all_probes(const ProbeClient& client);

struct MediaUnlockRun {
    std::vector<MediaUnlockItem> items;
    bool proxied = false;  // every request went through the engine's local port
};
// Builds the client for `port` and runs every probe with it.
MediaUnlockRun check_all_media_unlock(std::optional<std::uint16_t> port);

}  // namespace ravu2::media_unlock
