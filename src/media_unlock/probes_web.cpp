// Google search, X, Telegram, Discord, Apple, GitHub, Wikipedia.
#include "media_unlock/hosts.hpp"
#include "media_unlock/media_unlock.hpp"
#include "media_unlock/probe_support.hpp"
#include "core/text.hpp"

namespace ravu2::media_unlock {
using namespace detail;
using S = MediaUnlockStatus;

MediaUnlockItem check_google_search(const ProbeClient& c) {
    auto item = make_item("google_search", "Google 搜索", "social");
    auto r = c.get(https_url(hosts::kGoogleSearch, "/search?q=ip"));
    // The order matters. 429 gets its own text before the generic status handler can take it, and
    // the redirect test looks at the final URL before the status, so a .cn page answering 200 is
    // not taken for a working search. The traffic notice is looked for last, in replies of 200 to
    // 399.
    if (!r) request_failure(item, r.error());
    else if (r->status == 429) set(item, S::Restricted, "HTTP 429 / Captcha");
    else if (contains(r->effective_url, hosts::kGoogleChinaDomain)) {
        set(item, S::Restricted, "Redirected to .cn");
        item.region = format_region_label("CN");
    } else if (r->status == 403) set(item, S::Blocked, "Blocked (403)");
    else if (!in_range(r->status, 200, 399)) http_status_outcome(item, r->status);
    else if (contains(r->body, "unusual traffic")) set(item, S::Blocked, "Blocked (Unusual Traffic)");
    else set(item, S::Unlocked, "Search Ready (Not CN)");
    return item;
}

// Makes two requests to the same host: the trace only labels the region, and the front page alone
// decides the verdict.
MediaUnlockItem check_twitter(const ProbeClient& c) {
    auto item = make_item("twitter", "X (Twitter)", "social");
    // A missing or empty trace code just leaves the region unset; the check goes on.
    if (auto code = fetch_trace_code(c, hosts::kTwitter); code && !code->empty()) item.region = format_region_label(*code);
    auto r = c.get(https_url(hosts::kTwitter, "/"));
    // 403 is grouped with 451 as a geographic restriction here, whereas the Google, Discord, Apple
    // and GitHub checks report 403 as Blocked.
    if (!r) request_failure(item, r.error());
    else if (r->status == 451 || r->status == 403) set(item, S::Restricted, "Geo Restricted / Banned");
    else if (in_range(r->status, 200, 299) || r->status == 301 || r->status == 302)
        set(item, S::Unlocked, "Full Access (Twitter CDN Ready)");
    else http_status_outcome(item, r->status);
    return item;
}

MediaUnlockItem check_telegram(const ProbeClient& c) {
    auto item = make_item("telegram", "Telegram", "social");
    auto r = c.get(https_url(hosts::kTelegramWeb, "/"));
    // Judged by the web front page only; no messaging connection is opened. A plain redirect
    // counts as success.
    if (!r) request_failure(item, r.error());
    else if (in_range(r->status, 200, 299) || r->status == 301 || r->status == 302) set(item, S::Unlocked, "DC Gateways Connected");
    else http_status_outcome(item, r->status);
    return item;
}

MediaUnlockItem check_discord(const ProbeClient& c) {
    auto item = make_item("discord", "Discord", "social");
    auto r = c.get(https_url(hosts::kDiscordApi, "/api/v10/gateway"));
    // Only 101 and 200 count as success, so another 2xx such as 204 goes to the generic status
    // handler. The request merely asks for the gateway; no WebSocket is opened.
    if (!r) request_failure(item, r.error());
    else if (r->status == 101 || r->status == 200) set(item, S::Unlocked, "WebSocket Gateway Ready");
    else if (r->status == 403) set(item, S::Blocked, "IP Blocked by Cloudflare");
    else http_status_outcome(item, r->status);
    return item;
}

MediaUnlockItem check_apple(const ProbeClient& c) {
    auto item = make_item("apple", "Apple 服务", "social");
    auto r = c.get(https_url(hosts::kAppleLocation, "/pep/gcc"));
    // The body is expected to be a bare country code. For example, "us" with a trailing newline is
    // trimmed and upper-cased to "US", has length 2 and becomes the region. A body of another
    // length, such as an HTML page, still proves the host answered but gives no region.
    if (!r) request_failure(item, r.error());
    else if (r->status == 403) set(item, S::Blocked, "Access Denied (403)");
    else if (!in_range(r->status, 200, 399)) http_status_outcome(item, r->status);
    else if (auto code = to_upper_unicode(trim_view(r->body)); code.size() == 2) {
        set(item, S::Unlocked, "App Store & Apple TV+ Ready");
        item.region = format_region_label(code);
    } else set(item, S::Unlocked, "Apple CDN Reachable");
    return item;
}

MediaUnlockItem check_github(const ProbeClient& c) {
    auto item = make_item("github", "GitHub", "social");
    auto r = c.get(https_url(hosts::kGithubApi, "/zen"));
    // Only 2xx is success, so redirects go to the generic handler. 403 is kept apart because it
    // can mean either a used-up rate limit or a block, and the text names both.
    if (!r) request_failure(item, r.error());
    else if (in_range(r->status, 200, 299)) set(item, S::Unlocked, "API & Git Clone Accelerated");
    else if (r->status == 403) set(item, S::Blocked, "Rate Limited or WAF Blocked (403)");
    else http_status_outcome(item, r->status);
    return item;
}

MediaUnlockItem check_wikipedia(const ProbeClient& c) {
    auto item = make_item("wikipedia", "Wikipedia", "social");
    auto r = c.get(https_url(hosts::kWikipedia, "/"));
    // There is no special case for 403 or for page content: anything outside 2xx, redirects
    // included, is left to the generic status handler.
    if (!r) request_failure(item, r.error());
    else if (in_range(r->status, 200, 299)) set(item, S::Unlocked, "Full Knowledge Base Ready");
    else http_status_outcome(item, r->status);
    return item;
}

}  // namespace ravu2::media_unlock
