// ChatGPT (web and iOS), Claude, Gemini, DeepSeek, Grok, Copilot, Perplexity.
#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "media_unlock/hosts.hpp"
#include "core/json_strict.hpp"
#include "media_unlock/media_unlock.hpp"
#include "media_unlock/probe_support.hpp"
#include "core/text.hpp"

namespace ravu2::media_unlock {
using namespace detail;
using S = MediaUnlockStatus;

namespace {

// Codes are upper case to match what fetch_trace_code returns; in_set compares exactly and does
// not fold case.
constexpr std::array<std::string_view, 10> kClaudeRefused = {"AF", "BY", "CN", "CU", "HK", "IR", "KP", "MO", "RU", "SY"};
constexpr std::array<std::string_view, 6> kGrokPerplexityRefused = {"CN", "HK", "MO", "RU", "IR", "KP"};
// Three-letter codes, because check_gemini reads a three-letter code from the page rather than a
// trace code.
constexpr std::array<std::string_view, 9> kGeminiRefused = {"CHN", "RUS", "BLR", "CUB", "IRN", "PRK", "SYR", "HKG", "MAC"};

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view code) {
    for (auto c : set)
        if (c == code) return true;
    return false;
}

// Every key=value line of a trace page; later keys replace earlier ones.
std::map<std::string, std::string> trace_map(std::string_view body) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos <= body.size()) {
        auto nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Splits at the first '=', so "k=a=b" stores "a=b" under "k". Lines without '=' are
        // skipped. Unlike trace_loc_code, values keep their case here.
        if (auto eq = line.find('='); eq != std::string_view::npos)
            out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Shared shape of Grok and Perplexity: a trace code decides; without one the site is asked.
MediaUnlockItem trace_or_site(MediaUnlockItem item, const ProbeClient& c, std::string_view host,
                              std::string_view ready, std::string_view blocked, std::string_view reachable) {
    auto code = fetch_trace_code(c, host);
    // An empty code counts as no code, so the site is asked instead of an empty region passing the
    // refusal test.
    if (code && !code->empty()) {
        item.region = format_region_label(*code);
        // The plain code is compared, not the label, which has a flag in front. "RU" ends as
        // restricted without a request to the site itself, yet still shows its region.
        if (in_set(kGrokPerplexityRefused, *code)) set(item, S::Restricted, "Region Restricted");
        else set(item, S::Unlocked, std::string(ready));
        return item;
    }
    // Second request, made only without a usable code; region stays empty on this path. 403 must
    // be tested before the general range test, which would report it as a plain "HTTP 403".
    auto r = c.get(https_url(host, "/"));
    if (!r) request_failure(item, r.error());
    else if (r->status == 403) set(item, S::Blocked, std::string(blocked));
    else if (!in_range(r->status, 200, 299)) http_status_outcome(item, r->status);
    else set(item, S::Unlocked, std::string(reachable));
    return item;
}

}  // namespace

std::pair<MediaUnlockStatus, std::string> parse_chatgpt_web_response(std::uint16_t status, bool success,
                                                                     std::string_view body) {
    // Text markers are searched before most status tests because they say more than the number: a
    // 403 whose body holds "unsupported_country" is restricted, not blocked. Lower case makes the
    // search independent of spelling.
    const std::string lower = ascii_lower(body);
    if (contains(lower, "unsupported_country")) return {S::Restricted, "Unsupported Country"};
    if (contains(lower, "sorry, you have been blocked")) return {S::Blocked, "Blocked by Cloudflare"};
    // Has to precede the success test, which would otherwise report "HTTP 429".
    if (status == 429) return {S::Failed, "Rate Limited"};
    if (status == 403 && contains(lower, "cloudflare")) return {S::Blocked, "Blocked by Cloudflare"};
    if (status >= 500) return {S::Failed, "Server Error " + std::to_string(status)};
    if (!success) return {S::Failed, "HTTP " + std::to_string(status)};
    // A success status is not enough: the body must also parse as JSON and contain no HTML marker
    // anywhere. A 200 with an HTML page therefore ends as "Invalid Response".
    if (!contains(lower, "<html") && !contains(lower, "<!doctype") &&
        !parse_json_or_discarded(body).is_discarded())
        return {S::Unlocked, "Web & API Ready"};
    return {S::Failed, "Invalid Response"};
}

std::pair<MediaUnlockItem, MediaUnlockItem> check_chatgpt_combined(const ProbeClient& c) {
    auto web = make_item("chatgpt_web", "ChatGPT Web", "ai");
    auto ios = make_item("chatgpt_ios", "ChatGPT iOS", "ai");
    std::optional<std::string> region;
    // Makes three requests one after another; this first one supplies the region for both items.
    // If it fails, region stays empty and neither verdict changes.
    if (auto t = c.get(https_url(hosts::kChatgptWeb, "/cdn-cgi/trace"))) {
        auto m = trace_map(t->body);
        if (auto it = m.find("loc"); it != m.end() && !it->second.empty()) region = format_region_label(it->second);
    }

    if (auto r = c.get(https_url(hosts::kChatgptIos, "/")); !r) {
        request_failure(ios, r.error());
    } else {
        const std::string lower = ascii_lower(r->body);
        const long st = r->status;
        // Order matters because the tests overlap. The ISP refusal goes first, so a page that also
        // contains "token" is still restricted. The expected API wording then wins over any
        // status: a 403 with "request is not allowed" means the service was reached and counts as
        // unlocked.
        if (contains(lower, "you may be connected to a disallowed isp")) set(ios, S::Restricted, "Disallowed ISP");
        else if (contains(lower, "request is not allowed") || contains(lower, "token")) set(ios, S::Unlocked, "Ready (iOS API)");
        else if (contains(lower, "sorry, you have been blocked")) set(ios, S::Blocked, "Blocked by Cloudflare");
        else if (st == 403 && contains(lower, "cloudflare")) set(ios, S::Blocked, "Blocked by Cloudflare");
        else if (st >= 500) set(ios, S::Failed, "Server Error " + std::to_string(st));
        else if (in_range(st, 200, 299) || st == 400) set(ios, S::Unlocked, "Ready (iOS API)");
        else http_status_outcome(ios, st);
    }

    if (auto r = c.get(https_url(hosts::kOpenaiApi, "/compliance/cookie_requirements")); !r) {
        request_failure(web, r.error());
    } else {
        // The success flag is worked out from the full status before the narrowing cast matters,
        // and covers 200 to 299.
        auto [st, details] = parse_chatgpt_web_response(static_cast<std::uint16_t>(r->status), in_range(r->status, 200, 299), r->body);
        set(web, st, std::move(details));
    }
    // set and request_failure do not touch region, so both items show it even when their own
    // request failed.
    web.region = region;
    ios.region = region;
    return {std::move(web), std::move(ios)};
}

MediaUnlockItem check_claude(const ProbeClient& c) {
    auto item = make_item("claude", "Claude", "ai");
    auto code = fetch_trace_code(c, hosts::kClaude);
    // A failed request and a page without a "loc=" line look the same here, since fetch_trace_code
    // drops the client's error text. The site itself is not asked as a fallback.
    if (!code) {
        set(item, S::Failed, "Trace Failed");
        return item;
    }
    item.region = format_region_label(*code);
    if (in_set(kClaudeRefused, *code)) set(item, S::Restricted, "Region Not Supported");
    else set(item, S::Unlocked, "Fully Supported");
    return item;
}

MediaUnlockItem check_gemini(const ProbeClient& c) {
    auto item = make_item("gemini", "Gemini", "ai");
    auto r = c.get(https_url(hosts::kGemini, ""));
    if (!r) {
        request_failure(item, r.error());
        return item;
    }
    // A view into the response held by `r`, which lives until the function returns. The verdict
    // rests on this text alone; the status is not consulted.
    const std::string_view body = r->body;
    static constexpr std::string_view kMarker = ",2,1,200,\"";
    if (auto at = body.find(kMarker); at != std::string_view::npos) {
        // substr stops at the end of the body, so a page cut off after the marker gives fewer than
        // 3 characters and the size test rejects it. The marker followed by USA gives "USA" and
        // unlocked; HKG gives restricted.
        auto code = body.substr(at + kMarker.size(), 3);
        if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
            // Stored as it stands, without format_region_label, which adds a flag only to
            // two-letter codes.
            item.region = std::string(code);
            if (in_set(kGeminiRefused, code)) set(item, S::Restricted, "Region Restricted");
            else set(item, S::Unlocked, "Fully Supported");
            return item;
        }
    }
    // Reached when the marker is absent or no three capitals follow it. The match is
    // case-sensitive, and a page without the word counts as restricted whatever its status.
    if (contains(body, "Gemini")) set(item, S::Unlocked, "Web Interface Reachable");
    else set(item, S::Restricted, "Region Restricted");
    return item;
}

MediaUnlockItem check_deepseek(const ProbeClient& c) {
    auto item = make_item("deepseek", "DeepSeek", "ai");
    // The region is for display only: a missing trace code neither stops the check nor changes the
    // verdict below.
    if (auto code = fetch_trace_code(c, hosts::kDeepseekChat); code && !code->empty())
        item.region = format_region_label(*code);
    auto r = c.get(https_url(hosts::kDeepseekChat, "/"));
    // 451 and 403 get their own verdicts before the range test; a 302 counts as ready along with
    // 200 to 299.
    if (!r) request_failure(item, r.error());
    else if (r->status == 451) set(item, S::Restricted, "Unavailable For Legal Reasons");
    else if (r->status == 403) set(item, S::Blocked, "IP Blocked / WAF");
    else if (in_range(r->status, 200, 299) || r->status == 302) set(item, S::Unlocked, "DeepSeek AI Ready");
    else http_status_outcome(item, r->status);
    return item;
}

MediaUnlockItem check_grok(const ProbeClient& c) {
    // Sends one request when the trace page gives a code and two when it does not. The last three
    // texts are for an accepted region, a 403 and a reachable site.
    return trace_or_site(make_item("grok", "xAI Grok", "ai"), c, hosts::kGrok, "xAI Grok Ready", "IP Blocked", "Reachable");
}

MediaUnlockItem check_copilot(const ProbeClient& c) {
    auto item = make_item("copilot", "Microsoft Copilot", "ai");
    auto r = c.get(https_url(hosts::kCopilot, "/c/api/user?api-version=2"));
    // A 403 means restricted here, while DeepSeek and the shared Grok and Perplexity path report
    // it as blocked.
    if (!r) request_failure(item, r.error());
    else if (r->status == 302) set(item, S::Blocked, "Redirected / Blocked");
    else if (r->status == 403) set(item, S::Restricted, "Region Restricted");
    else if (!in_range(r->status, 200, 299)) http_status_outcome(item, r->status);
    else {
        // From here on the item is unlocked whatever the body holds; the JSON only chooses the
        // details text and may supply a region. A regionCode that is missing or not a string ends
        // as "Copilot Ready".
        auto doc = parse_json_or_discarded(r->body);
        if (doc.is_discarded()) {
            set(item, S::Unlocked, "Copilot Reachable");
        } else if (auto it = doc.is_object() ? doc.find("regionCode") : doc.end(); doc.is_object() && it != doc.end() && it->is_string()) {
            item.region = format_region_label(it->get<std::string>());
            set(item, S::Unlocked, "Copilot API Verified");
        } else {
            set(item, S::Unlocked, "Copilot Ready");
        }
    }
    return item;
}

MediaUnlockItem check_perplexity(const ProbeClient& c) {
    // Shares the refusal list and the order of requests with Grok; only the host and the texts
    // differ.
    return trace_or_site(make_item("perplexity", "Perplexity AI", "ai"), c, hosts::kPerplexity, "Perplexity AI Ready",
                         "Blocked by Cloudflare", "Web Interface Ready");
}

}  // namespace ravu2::media_unlock
